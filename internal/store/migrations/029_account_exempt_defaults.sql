-- Per-account default exit-node exemptions.
CREATE TABLE account_exempt_defaults (
    account_id TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
    entries    TEXT NOT NULL DEFAULT '[]',
    version    INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);
