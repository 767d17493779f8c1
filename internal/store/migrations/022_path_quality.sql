-- Relay round-trip time, loss and jitter.
ALTER TABLE link_status ADD COLUMN relay_rtt_ms INTEGER NOT NULL DEFAULT 0;
ALTER TABLE link_status ADD COLUMN loss_pct INTEGER NOT NULL DEFAULT 0;
ALTER TABLE link_status ADD COLUMN relay_loss_pct INTEGER NOT NULL DEFAULT 0;
ALTER TABLE link_status ADD COLUMN direct_jitter_ms INTEGER NOT NULL DEFAULT 0;
ALTER TABLE link_status ADD COLUMN relay_jitter_ms INTEGER NOT NULL DEFAULT 0;
