-- Freed virtual IPs waiting to be handed out again.
CREATE TABLE reclaimable_vips (
    virtual_ip   TEXT PRIMARY KEY,
    virtual_ipv6 TEXT,
    hostname     TEXT,
    source       TEXT NOT NULL,
    freed_at     TEXT NOT NULL
);
