-- Public addresses a device has been seen from.
CREATE TABLE device_endpoint_history (
    device_id      TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
    ip             TEXT NOT NULL,
    first_seen     TEXT NOT NULL,
    last_seen      TEXT NOT NULL,
    active_seconds INTEGER NOT NULL DEFAULT 0,
    open_since     TEXT,
    sessions       INTEGER NOT NULL DEFAULT 1,
    geo            TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (device_id, ip)
);
