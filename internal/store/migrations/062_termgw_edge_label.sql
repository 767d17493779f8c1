-- A host's label in the front-door DNS ('' = none yet). Hosts whose public
-- entry is https://<label>.… with a DNS-safe label of 1 to 32 characters
-- ([a-z0-9], then [a-z0-9-], not ending in '-') get that label, and their
-- updated_at moves to now (fixed width) so cached fingerprints change.
ALTER TABLE termgw_hosts ADD COLUMN edge_label TEXT NOT NULL DEFAULT '';

UPDATE termgw_hosts
   SET edge_label = c.cand,
       updated_at = strftime('%Y-%m-%dT%H:%M:%f', 'now') || '000000Z'
  FROM (SELECT host_id AS hid,
               CASE WHEN instr(substr(public_entry, 9), '.') > 0
                    THEN substr(public_entry, 9, instr(substr(public_entry, 9), '.') - 1)
                    ELSE substr(public_entry, 9)
               END AS cand
          FROM termgw_hosts
         WHERE edge_label = '' AND substr(public_entry, 1, 8) = 'https://') AS c
 WHERE termgw_hosts.host_id = c.hid
   AND length(c.cand) BETWEEN 1 AND 32
   AND c.cand GLOB '[a-z0-9]*'
   AND c.cand NOT GLOB '*[^a-z0-9-]*'
   AND c.cand NOT GLOB '*-';
