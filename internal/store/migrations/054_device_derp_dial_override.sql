-- Per-device, per-region relay dial address overrides.
CREATE TABLE device_derp_dial_override (
    device_id              TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
    region_id              TEXT NOT NULL,
    dial_host              TEXT NOT NULL,
    dial_port              INTEGER NOT NULL,
    updated_at             TEXT NOT NULL,
    updated_by_admin_email TEXT NOT NULL,
    PRIMARY KEY (device_id, region_id)
);
