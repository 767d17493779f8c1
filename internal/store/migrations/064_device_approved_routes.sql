-- Routes an operator approved for publication. Routes declared so far
-- count as approved.
ALTER TABLE devices ADD COLUMN approved_routes TEXT NOT NULL DEFAULT '[]';
UPDATE devices SET approved_routes = advertised_routes
 WHERE advertised_routes IS NOT NULL AND advertised_routes <> '' AND advertised_routes <> '[]';
