-- Registered terminal gateway hosts with their sealed token secrets.
CREATE TABLE IF NOT EXISTS termgw_hosts (
    host_id    TEXT PRIMARY KEY,
    name       TEXT NOT NULL,
    url        TEXT NOT NULL,
    secret_enc BLOB NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
