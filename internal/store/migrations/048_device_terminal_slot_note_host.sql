-- Slot notes are kept per terminal gateway host: host_id joins the key.
-- Existing notes belong to the coordinator's own host ('local'). A table
-- rebuild, run outside a transaction so the pragma takes effect.
PRAGMA foreign_keys = OFF;

CREATE TABLE device_terminal_slot_note_new (
    host_id    TEXT NOT NULL DEFAULT 'local',
    device_id  TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
    slot       INTEGER NOT NULL,
    note       TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (host_id, device_id, slot)
);

INSERT INTO device_terminal_slot_note_new (host_id, device_id, slot, note, updated_at)
    SELECT 'local', device_id, slot, note, updated_at FROM device_terminal_slot_note;

DROP TABLE device_terminal_slot_note;
ALTER TABLE device_terminal_slot_note_new RENAME TO device_terminal_slot_note;

PRAGMA foreign_keys = ON;
