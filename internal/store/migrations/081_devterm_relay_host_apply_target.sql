-- The target bound at an apply click ('{}' = no click in flight).
ALTER TABLE devterm_relay_hosts ADD COLUMN apply_target_json TEXT NOT NULL DEFAULT '{}';
