-- Terminal bindings are kept per viewer: viewer_account_id joins the key.
-- Existing rows become the device owner's; rows of devices that are gone
-- are dropped by the join. Still no foreign key (one would make this
-- rebuild a silent cascade). Run outside a transaction.
PRAGMA foreign_keys = OFF;

CREATE TABLE device_terminal_host_new (
    device_id         TEXT NOT NULL,
    viewer_account_id TEXT NOT NULL,
    host              TEXT NOT NULL DEFAULT 'local',
    entry_id          TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (device_id, viewer_account_id)
);

INSERT INTO device_terminal_host_new (device_id, viewer_account_id, host, entry_id)
    SELECT h.device_id, d.account_id, h.host, h.entry_id
      FROM device_terminal_host h JOIN devices d ON d.id = h.device_id;

DROP TABLE device_terminal_host;
ALTER TABLE device_terminal_host_new RENAME TO device_terminal_host;

PRAGMA foreign_keys = ON;
