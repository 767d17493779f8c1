-- Adoption of terminal gateway hosts running on devices: the owner's wish,
-- the apply click and the host's last report.
CREATE TABLE IF NOT EXISTS termgw_host_adopt (
    device_id         TEXT PRIMARY KEY,
    host_id           TEXT UNIQUE,
    desired           TEXT NOT NULL DEFAULT 'none' CHECK (desired IN ('none', 'adopt')),
    adopt_gen         INTEGER NOT NULL DEFAULT 0,
    apply_gen         INTEGER NOT NULL DEFAULT 0,
    apply_clicked_at  TEXT,
    apply_target_json TEXT NOT NULL DEFAULT '{}',
    applied_gen       INTEGER NOT NULL DEFAULT 0,
    phase             TEXT NOT NULL DEFAULT '',
    reason            TEXT NOT NULL DEFAULT '',
    facts_json        TEXT NOT NULL DEFAULT '{}',
    reported_at       TEXT,
    confirmed_at      TEXT,
    confirmed_by      TEXT NOT NULL DEFAULT '',
    legacy_cleaned_at TEXT,
    created_at        TEXT NOT NULL,
    updated_at        TEXT NOT NULL
);
