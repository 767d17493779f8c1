-- The terminal gateway host a device's terminals run on. No foreign key.
CREATE TABLE device_terminal_host (
    device_id TEXT PRIMARY KEY,
    host      TEXT NOT NULL DEFAULT 'local'
);
