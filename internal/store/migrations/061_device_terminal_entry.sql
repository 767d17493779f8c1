-- The relay entry of a device's terminal binding ('' = direct).
ALTER TABLE device_terminal_host ADD COLUMN entry_id TEXT NOT NULL DEFAULT '';
