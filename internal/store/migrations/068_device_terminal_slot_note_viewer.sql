-- Slot notes are kept per viewer: viewer_account_id joins the key.
-- Existing rows become the device owner's; rows of devices that are gone
-- are dropped by the join. Run outside a transaction.
PRAGMA foreign_keys = OFF;

CREATE TABLE device_terminal_slot_note_new (
    host_id           TEXT NOT NULL DEFAULT 'local',
    device_id         TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
    viewer_account_id TEXT NOT NULL,
    slot              INTEGER NOT NULL,
    note              TEXT NOT NULL,
    updated_at        TEXT NOT NULL,
    host_legacy       TEXT,
    PRIMARY KEY (host_id, device_id, viewer_account_id, slot)
);

INSERT INTO device_terminal_slot_note_new
        (host_id, device_id, viewer_account_id, slot, note, updated_at, host_legacy)
    SELECT n.host_id, n.device_id, d.account_id, n.slot, n.note, n.updated_at, n.host_legacy
      FROM device_terminal_slot_note n JOIN devices d ON d.id = n.device_id;

DROP TABLE device_terminal_slot_note;
ALTER TABLE device_terminal_slot_note_new RENAME TO device_terminal_slot_note;

PRAGMA foreign_keys = ON;
