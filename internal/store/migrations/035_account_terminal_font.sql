-- Per-account font override of the web terminal.
CREATE TABLE IF NOT EXISTS account_terminal_font (
    account_id  TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
    font_size   INTEGER NOT NULL,
    font_family TEXT NOT NULL,
    updated_at  TEXT NOT NULL
);
