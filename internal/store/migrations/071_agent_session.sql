-- The agent process session id, on the device and taken at upgrade dispatch.
ALTER TABLE devices ADD COLUMN agent_session_id TEXT;
ALTER TABLE command_status ADD COLUMN baseline_session_id TEXT;
