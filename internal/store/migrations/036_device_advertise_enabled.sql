-- Whether the device's routes are published. Devices that already declare
-- routes keep publishing them.
ALTER TABLE devices ADD COLUMN advertise_enabled INTEGER NOT NULL DEFAULT 0;
UPDATE devices SET advertise_enabled = 1
 WHERE advertised_routes IS NOT NULL AND advertised_routes <> '' AND advertised_routes <> '[]';
