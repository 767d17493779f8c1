-- The address the agent reports having configured. Existing devices are
-- taken to have applied their current address.
ALTER TABLE devices ADD COLUMN applied_vip TEXT;
UPDATE devices SET applied_vip = virtual_ip;
