-- The fleet-wide upgrade reads and writes (the orchestrator's open rows,
-- the stop, the pause's cancellation) pick rows by action and lifecycle:
-- from an index instead of a scan of every command ever recorded.
CREATE INDEX idx_cmdstatus_action ON command_status(action, lifecycle);
