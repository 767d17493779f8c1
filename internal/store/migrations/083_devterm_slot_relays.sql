-- The relay the last session of each window slot went through.
CREATE TABLE IF NOT EXISTS devterm_slot_relays (
    device_id         TEXT NOT NULL,
    viewer_account_id TEXT NOT NULL,
    slot              INTEGER NOT NULL CHECK (slot BETWEEN 1 AND 5),
    sid               TEXT NOT NULL CHECK (sid <> ''),
    relay_id          TEXT NOT NULL CHECK (relay_id <> ''),
    seen_at           TEXT NOT NULL,
    PRIMARY KEY (device_id, viewer_account_id, slot)
);
