-- The console theme chosen by an account.
CREATE TABLE IF NOT EXISTS account_system_theme (
    account_id TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
    theme      TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
