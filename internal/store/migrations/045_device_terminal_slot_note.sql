-- A label per terminal slot of a device.
CREATE TABLE IF NOT EXISTS device_terminal_slot_note (
    device_id  TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
    slot       INTEGER NOT NULL,
    note       TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (device_id, slot)
);
