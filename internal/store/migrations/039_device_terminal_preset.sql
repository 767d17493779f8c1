-- A preset command run when a terminal of the device opens.
CREATE TABLE IF NOT EXISTS device_terminal_preset (
    device_id  TEXT PRIMARY KEY REFERENCES devices(id) ON DELETE CASCADE,
    preset     TEXT NOT NULL,
    enabled    INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);
