-- Latest link report per (reporter, peer). No foreign keys: reports may
-- name peers the reporter's account cannot see.
CREATE TABLE link_status (
    reporter_device_id TEXT NOT NULL,
    peer_device_id     TEXT NOT NULL,
    mode               TEXT NOT NULL,
    last_handshake     TEXT,
    rx_bytes           INTEGER NOT NULL DEFAULT 0,
    tx_bytes           INTEGER NOT NULL DEFAULT 0,
    endpoint           TEXT NOT NULL DEFAULT '',
    reported_at        TEXT NOT NULL,
    PRIMARY KEY (reporter_device_id, peer_device_id)
);
