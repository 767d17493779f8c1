-- A viewer's remark on one window slot of a device (no row = no remark).
CREATE TABLE IF NOT EXISTS devterm_slot_remarks (
    device_id         TEXT NOT NULL,
    viewer_account_id TEXT NOT NULL,
    slot              INTEGER NOT NULL CHECK (slot BETWEEN 1 AND 5),
    remark            TEXT NOT NULL CHECK (remark <> ''),
    updated_at        TEXT NOT NULL,
    updated_by        TEXT NOT NULL,
    PRIMARY KEY (device_id, viewer_account_id, slot)
);
