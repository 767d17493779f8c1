-- Terminal relays and the one-time join tokens that enrol them. No foreign
-- keys: deleting a relay clears its dependants itself.
CREATE TABLE IF NOT EXISTS devterm_relays (
    relay_id        TEXT PRIMARY KEY,
    name            TEXT NOT NULL,
    entry_origin    TEXT NOT NULL UNIQUE,
    is_default      INTEGER NOT NULL DEFAULT 0 CHECK (is_default IN (0, 1)),
    state           TEXT NOT NULL CHECK (state IN ('pending', 'active', 'disabled')),
    wg_public_key   TEXT UNIQUE,
    virtual_ip      TEXT UNIQUE,
    static_endpoint TEXT NOT NULL DEFAULT '',
    home_region_id  TEXT NOT NULL DEFAULT '',
    cert_serial     TEXT NOT NULL DEFAULT '',
    cert_expires_at TEXT,
    created_at      TEXT NOT NULL,
    updated_at      TEXT NOT NULL,
    last_seen_at    TEXT
);

CREATE UNIQUE INDEX IF NOT EXISTS devterm_relays_one_default ON devterm_relays(is_default)
    WHERE is_default = 1;

CREATE TABLE IF NOT EXISTS devterm_relay_join_tokens (
    token_hash TEXT PRIMARY KEY,
    relay_id   TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    used_at    TEXT
);

CREATE INDEX IF NOT EXISTS devterm_relay_join_tokens_relay ON devterm_relay_join_tokens(relay_id);
