-- Direct round-trip time and the byte rates computed by the store.
ALTER TABLE link_status ADD COLUMN direct_rtt_ms INTEGER NOT NULL DEFAULT 0;
ALTER TABLE link_status ADD COLUMN rx_rate_bps INTEGER NOT NULL DEFAULT 0;
ALTER TABLE link_status ADD COLUMN tx_rate_bps INTEGER NOT NULL DEFAULT 0;
