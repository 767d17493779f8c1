-- Messages posted on the help page.
CREATE TABLE IF NOT EXISTS help_messages (
    id                TEXT PRIMARY KEY,
    author_account_id TEXT NOT NULL,
    author_email      TEXT NOT NULL,
    body              TEXT NOT NULL,
    created_at        TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_help_msg_created ON help_messages(created_at DESC);
