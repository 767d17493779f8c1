-- The host a slot note was filed under before the host-key maintenance
-- command moved it; NULL for notes it never moved.
ALTER TABLE device_terminal_slot_note ADD COLUMN host_legacy TEXT;
