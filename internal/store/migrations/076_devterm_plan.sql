-- Per-viewer relay choices and relay leases, per-device terminal settings,
-- the agents' last terminal status and the per-device plans. No foreign
-- keys: device and account deletion clear these rows themselves.
CREATE TABLE IF NOT EXISTS devterm_relay_choice (
    device_id         TEXT NOT NULL,
    viewer_account_id TEXT NOT NULL,
    relay_id          TEXT NOT NULL,
    updated_at        TEXT NOT NULL,
    PRIMARY KEY (device_id, viewer_account_id)
);

CREATE TABLE IF NOT EXISTS devterm_relay_leases (
    device_id         TEXT NOT NULL,
    viewer_account_id TEXT NOT NULL,
    relay_id          TEXT NOT NULL,
    expires_at        TEXT NOT NULL,
    PRIMARY KEY (device_id, viewer_account_id, relay_id)
);

CREATE TABLE IF NOT EXISTS devterm_device_settings (
    device_id  TEXT PRIMARY KEY,
    owner_user TEXT NOT NULL DEFAULT '',
    guest_user TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL,
    updated_by TEXT NOT NULL DEFAULT ''
);

CREATE TABLE IF NOT EXISTS devterm_status (
    device_id    TEXT PRIMARY KEY,
    reported_at  TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    body         TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS devterm_peer_plan (
    device_id   TEXT PRIMARY KEY,
    enabled     INTEGER NOT NULL CHECK (enabled IN (0, 1)),
    oacct       TEXT NOT NULL,
    viewers     TEXT NOT NULL,
    relay_ids   TEXT NOT NULL,
    computed_at TEXT NOT NULL,
    plan_hash   TEXT NOT NULL
);
