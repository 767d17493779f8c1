-- The terminal host and connection mode an account last chose. No foreign
-- key: account deletion removes the row itself.
CREATE TABLE account_terminal_connect (
    account_id TEXT PRIMARY KEY,
    host       TEXT NOT NULL DEFAULT 'local',
    mode       TEXT NOT NULL DEFAULT 'proxy'
);
