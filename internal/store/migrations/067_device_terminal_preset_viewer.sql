-- Presets are kept per viewer: viewer_account_id joins the key. Existing
-- rows become the device owner's; rows of devices that are gone are
-- dropped by the join. Run outside a transaction.
PRAGMA foreign_keys = OFF;

CREATE TABLE device_terminal_preset_new (
    device_id         TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
    viewer_account_id TEXT NOT NULL,
    preset            TEXT NOT NULL,
    enabled           INTEGER NOT NULL DEFAULT 0,
    updated_at        TEXT NOT NULL,
    PRIMARY KEY (device_id, viewer_account_id)
);

INSERT INTO device_terminal_preset_new (device_id, viewer_account_id, preset, enabled, updated_at)
    SELECT p.device_id, d.account_id, p.preset, p.enabled, p.updated_at
      FROM device_terminal_preset p JOIN devices d ON d.id = p.device_id;

DROP TABLE device_terminal_preset;
ALTER TABLE device_terminal_preset_new RENAME TO device_terminal_preset;

PRAGMA foreign_keys = ON;
