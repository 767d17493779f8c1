-- Administrator controls: device suspension and per-pair link policies.
CREATE TABLE device_status (
    device_id              TEXT NOT NULL PRIMARY KEY REFERENCES devices(id) ON DELETE CASCADE,
    suspended              INTEGER NOT NULL DEFAULT 0 CHECK (suspended IN (0, 1)),
    updated_at             TEXT NOT NULL,
    updated_by_admin_email TEXT NOT NULL
);

CREATE INDEX idx_device_status_suspended ON device_status(suspended) WHERE suspended = 1;

CREATE TABLE pair_link_policy (
    device_a               TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
    device_b               TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
    policy                 TEXT NOT NULL CHECK (policy IN ('relay-only', 'direct-only', 'blocked')),
    updated_at             TEXT NOT NULL,
    updated_by_admin_email TEXT NOT NULL,
    PRIMARY KEY (device_a, device_b),
    CHECK (device_a < device_b)
);
