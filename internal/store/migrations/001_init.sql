-- Accounts and their devices.
CREATE TABLE accounts (
    id            TEXT PRIMARY KEY,
    email         TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    created_at    TEXT NOT NULL
);

CREATE TABLE devices (
    id                     TEXT PRIMARY KEY,
    account_id             TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    hostname               TEXT NOT NULL,
    os                     TEXT NOT NULL,
    public_key             TEXT NOT NULL UNIQUE,
    virtual_ip             TEXT NOT NULL UNIQUE,
    created_at             TEXT NOT NULL,
    last_seen_at           TEXT,
    is_exit_node_candidate INTEGER NOT NULL DEFAULT 0,
    revoked_at             TEXT
);

CREATE INDEX idx_devices_account_id ON devices(account_id);
CREATE INDEX idx_devices_public_key ON devices(public_key);
