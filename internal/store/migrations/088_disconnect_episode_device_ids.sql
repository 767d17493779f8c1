-- An episode id is the agent's own: it names an episode of the reporting
-- device only. Two devices that pick the same id keep two rows, so no
-- device can claim (and so silently drop) another device's episode.
CREATE TABLE disconnect_episodes_new (
    id                 TEXT NOT NULL,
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
    reported_at        TEXT NOT NULL,
    PRIMARY KEY (reporter_device_id, id)
);
INSERT INTO disconnect_episodes_new SELECT id, account_id, reporter_device_id, peer_device_id, subject, started_at,
    ended_at, duration_sec, recovered, "trigger", recovery_note, samples, reported_at FROM disconnect_episodes;
DROP TABLE disconnect_episodes;
ALTER TABLE disconnect_episodes_new RENAME TO disconnect_episodes;
CREATE INDEX idx_disconnect_account_started ON disconnect_episodes(account_id, started_at DESC);
CREATE INDEX idx_disconnect_id ON disconnect_episodes(id);
CREATE INDEX idx_disconnect_account_list ON disconnect_episodes(account_id, (ended_at IS NULL) DESC, started_at DESC, id);
CREATE INDEX idx_disconnect_list ON disconnect_episodes((ended_at IS NULL) DESC, started_at DESC, id);
