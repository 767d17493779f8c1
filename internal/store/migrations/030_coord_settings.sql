-- Coordinator settings by key.
CREATE TABLE coord_settings (
    key        TEXT PRIMARY KEY,
    value      TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
