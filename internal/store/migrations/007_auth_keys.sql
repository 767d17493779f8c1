-- Enrollment keys. Times are Unix seconds. The account reference has no
-- delete action: an account with keys cannot be deleted.
CREATE TABLE auth_keys (
    key_id            TEXT PRIMARY KEY,
    account_id        TEXT NOT NULL REFERENCES accounts(id),
    secret_hash       TEXT NOT NULL,
    reusable          INTEGER NOT NULL DEFAULT 0,
    tags              TEXT NOT NULL DEFAULT '[]',
    expires_at        INTEGER NOT NULL,
    created_at        INTEGER NOT NULL,
    used_at           INTEGER,
    used_by_device_id TEXT,
    revoked_at        INTEGER
);

CREATE INDEX idx_auth_keys_account ON auth_keys(account_id);
