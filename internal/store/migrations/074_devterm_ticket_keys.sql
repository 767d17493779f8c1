-- Ed25519 signing keys of device-terminal tickets, the private half sealed.
-- At most one key is active; retired keys stay as history.
CREATE TABLE IF NOT EXISTS devterm_ticket_keys (
    kid          TEXT PRIMARY KEY,
    public_key   BLOB NOT NULL,
    private_enc  BLOB NOT NULL,
    state        TEXT NOT NULL CHECK (state IN ('verify', 'active', 'retired')),
    created_at   TEXT NOT NULL,
    activated_at TEXT,
    retired_at   TEXT
);

CREATE UNIQUE INDEX IF NOT EXISTS devterm_ticket_keys_one_active ON devterm_ticket_keys(state)
    WHERE state = 'active';
