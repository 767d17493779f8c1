-- Counters of direct probe answers by observed source address.
ALTER TABLE link_status ADD COLUMN raddr_match_total INTEGER NOT NULL DEFAULT 0;
ALTER TABLE link_status ADD COLUMN raddr_mismatch_total INTEGER NOT NULL DEFAULT 0;
