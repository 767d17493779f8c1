-- Disconnect episodes shipped by agents. No foreign keys.
CREATE TABLE disconnect_episodes (
    id                 TEXT PRIMARY KEY,
    account_id         TEXT NOT NULL,
    reporter_device_id TEXT NOT NULL,
    peer_device_id     TEXT,
    subject            TEXT NOT NULL,
    started_at         TEXT NOT NULL,
    ended_at           TEXT,
    duration_sec       INTEGER NOT NULL DEFAULT 0,
    recovered          INTEGER NOT NULL DEFAULT 0,
    "trigger"          TEXT NOT NULL DEFAULT '',
    recovery_note      TEXT NOT NULL DEFAULT '',
    samples            TEXT NOT NULL DEFAULT '[]',
    reported_at        TEXT NOT NULL
);

CREATE INDEX idx_disconnect_account_started ON disconnect_episodes(account_id, started_at DESC);
CREATE INDEX idx_disconnect_reporter ON disconnect_episodes(reporter_device_id);
