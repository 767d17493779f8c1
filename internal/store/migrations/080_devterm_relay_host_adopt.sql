-- In-place adoption of manually deployed relays and the apply click.
-- Defaults make older rows read as never adopted.
ALTER TABLE devterm_relay_hosts ADD COLUMN adopt_state TEXT NOT NULL DEFAULT ''
    CHECK (adopt_state IN ('', 'adopted', 'releasing', 'released'));
ALTER TABLE devterm_relay_hosts ADD COLUMN adopt_gen INTEGER NOT NULL DEFAULT 0;
ALTER TABLE devterm_relay_hosts ADD COLUMN apply_gen INTEGER NOT NULL DEFAULT 0;
ALTER TABLE devterm_relay_hosts ADD COLUMN applied_gen INTEGER NOT NULL DEFAULT 0;
ALTER TABLE devterm_relay_hosts ADD COLUMN apply_clicked_at TEXT;
ALTER TABLE devterm_relay_hosts ADD COLUMN front_door_mode TEXT NOT NULL DEFAULT ''
    CHECK (front_door_mode IN ('', 'external'));
