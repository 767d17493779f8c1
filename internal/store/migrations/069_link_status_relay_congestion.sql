-- Relay congestion; NULL means not measured (distinct from "not congested").
ALTER TABLE link_status ADD COLUMN relay_congested INTEGER;
ALTER TABLE link_status ADD COLUMN relay_busy_episodes INTEGER;
