-- Capability strings move from single words ("device.view") to act@scope
-- ("device.view@self"). One old string may map to several new ones.
CREATE TEMP TABLE capability_rename (
    old_name TEXT NOT NULL,
    new_name TEXT NOT NULL,
    PRIMARY KEY (old_name, new_name)
);

INSERT INTO temp.capability_rename (old_name, new_name) VALUES
    ('device.view', 'device.view@self'),
    ('device.view', 'device.endpoint_history@self'),
    ('device.rename', 'device.rename@self'),
    ('device.delete', 'device.delete@self'),
    ('device.exit_node', 'device.exit_node@self'),
    ('device.longlived', 'device.longlived@self'),
    ('topology.view', 'topology.view@self'),
    ('topology.traceroute', 'topology.trace@self'),
    ('disconnect.view', 'disconnect.view@self'),
    ('disconnect.manage', 'disconnect.manage@self'),
    ('diag.view', 'diag.view@self'),
    ('diag.run', 'diag.run@self'),
    ('authkey.create', 'authkey.create@self'),
    ('authkey.revoke', 'authkey.revoke@self'),
    ('terminal.use', 'terminal.use@self'),
    ('terminal.config', 'terminal.config@self'),
    ('terminal.general', 'terminal.general@self'),
    ('admin.device_control', 'device.control@all'),
    ('admin.device_force', 'device.force@all'),
    ('admin.device_force', 'device.delete@all'),
    ('admin.device_force', 'device.endpoint@all'),
    ('admin.device_force', 'device.longlived@all'),
    ('admin.device_force', 'disconnect.manage@all'),
    ('admin.exit_governance', 'device.exit_node@all'),
    ('admin.exit_governance', 'exitnode.govern@global'),
    ('admin.routes_governance', 'device.routes@all'),
    ('admin.routes_governance', 'route.govern@global'),
    ('admin.terminals_admin', 'terminal.use@all'),
    ('admin.terminals_admin', 'terminal.config@all'),
    ('admin.terminals_admin', 'terminal.general@self'),
    ('admin.member_config', 'account.caps@global'),
    ('admin.fleet_view', 'device.view@all'),
    ('admin.fleet_view', 'device.rename@all'),
    ('admin.fleet_view', 'device.dial_override@all'),
    ('admin.fleet_view', 'device.endpoint_history@all'),
    ('admin.fleet_view', 'topology.view@all'),
    ('admin.fleet_view', 'disconnect.view@all'),
    ('admin.fleet_view', 'help.delete@all'),
    ('admin.fleet_view', 'pairpolicy.manage@all'),
    ('admin.fleet_view', 'topology.trace@all'),
    ('admin.authkey_admin', 'authkey.create@all'),
    ('admin.authkey_admin', 'authkey.revoke@all'),
    ('admin.authkey_admin', 'authkey.view@all'),
    ('admin.gateway_admin', 'gateway.manage@self'),
    ('admin.gateway_fleet', 'gateway.manage@all'),
    ('owner.account_manage', 'account.manage@global'),
    ('owner.vip_reclaim', 'vip.reclaim@global'),
    ('owner.pair_policy', 'pairpolicy.manage@self'),
    ('owner.pair_policy', 'device.dial_override@self'),
    ('owner.server_settings', 'server.settings@global'),
    ('owner.upgrade_pause', 'upgrade.pause@global');

-- Retired without a successor.
CREATE TEMP TABLE capability_retired (name TEXT PRIMARY KEY);
INSERT INTO temp.capability_retired (name) VALUES ('admin.diag_ops');

-- Grants: add the new strings (two old strings share a successor), then
-- drop the old and retired ones. Unknown strings stay.
INSERT OR IGNORE INTO account_capabilities (account_id, capability)
SELECT ac.account_id, m.new_name
  FROM account_capabilities ac
  JOIN temp.capability_rename m ON m.old_name = ac.capability;

DELETE FROM account_capabilities
 WHERE capability IN (SELECT old_name FROM temp.capability_rename)
    OR capability IN (SELECT name FROM temp.capability_retired);

-- The member capability pool: only a JSON array of strings is rewritten,
-- into the sorted distinct new strings; anything else is left as it is.
UPDATE coord_settings
   SET value = (
       SELECT json_group_array(v) FROM (
           SELECT DISTINCT v FROM (
               SELECT COALESCE(m.new_name, e.value) AS v
                 FROM json_each(coord_settings.value) e
                 LEFT JOIN temp.capability_rename m ON m.old_name = e.value
                WHERE e.value NOT IN (SELECT name FROM temp.capability_retired)
           )
           ORDER BY v
       )
   )
 WHERE key = 'member_capability_pool'
   AND CASE WHEN json_valid(value) THEN
           json_type(value) = 'array'
           AND NOT EXISTS (SELECT 1 FROM json_each(coord_settings.value) WHERE type <> 'text')
       ELSE 0 END;

DROP TABLE temp.capability_rename;
DROP TABLE temp.capability_retired;
