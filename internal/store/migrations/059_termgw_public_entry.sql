-- A host's public entry URL ('' = through the coordinator's reverse proxy)
-- and the sealed previous secret while a rotation is under way.
ALTER TABLE termgw_hosts ADD COLUMN public_entry TEXT NOT NULL DEFAULT '';
ALTER TABLE termgw_hosts ADD COLUMN secret_enc_prev BLOB;
