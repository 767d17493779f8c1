-- The public endpoint last reported by the agent.
ALTER TABLE devices ADD COLUMN last_endpoint TEXT;
