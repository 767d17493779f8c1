-- Managed relay hosts: the owner's wish, the host's last report and the
-- host-token budget. Relays remember where they enrolled from.
CREATE TABLE IF NOT EXISTS devterm_relay_hosts (
    device_id               TEXT PRIMARY KEY,
    relay_id                TEXT UNIQUE,
    desired                 TEXT NOT NULL DEFAULT 'off' CHECK (desired IN ('on', 'off')),
    generation              INTEGER NOT NULL DEFAULT 0,
    make_default            INTEGER NOT NULL DEFAULT 0 CHECK (make_default IN (0, 1)),
    confirmed_at            TEXT,
    confirmed_by            TEXT NOT NULL DEFAULT '',
    front_door_confirmed_at TEXT,
    phase                   TEXT NOT NULL DEFAULT '',
    reason                  TEXT NOT NULL DEFAULT '',
    facts_json              TEXT NOT NULL DEFAULT '{}',
    report_remote           TEXT NOT NULL DEFAULT '',
    reported_at             TEXT,
    token_gen               INTEGER NOT NULL DEFAULT 0,
    token_count             INTEGER NOT NULL DEFAULT 0,
    token_issued_at         TEXT,
    created_at              TEXT NOT NULL,
    updated_at              TEXT NOT NULL
);

ALTER TABLE devterm_relays ADD COLUMN enroll_remote TEXT NOT NULL DEFAULT '';
