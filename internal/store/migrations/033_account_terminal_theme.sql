-- Per-account colour overrides of the web terminal.
CREATE TABLE IF NOT EXISTS account_terminal_theme (
    account_id TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
    colors     TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
