-- The newest upgrade-watcher result per device.
CREATE TABLE device_upgrade_result (
    device_id   TEXT PRIMARY KEY,
    target      TEXT NOT NULL,
    state       TEXT NOT NULL,
    error       TEXT NOT NULL DEFAULT '',
    started_at  TEXT NOT NULL,
    finished_at TEXT NOT NULL DEFAULT '',
    reported_at TEXT NOT NULL
);
