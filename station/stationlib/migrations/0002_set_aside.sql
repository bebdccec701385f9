-- The events of a run the database refused (set aside, kept in the run's
-- OUT/station.db-unwritten.jsonl); NULL for runs of older stations.
ALTER TABLE runs ADD COLUMN set_aside INTEGER;

-- What a board printed is kept with a NUL as \x00 and a backslash before
-- an x as \x5c (both databases): the rows written before read the same.
UPDATE keys SET details = replace(details, '\x', '\x5cx');
UPDATE parts SET details = replace(details, '\x', '\x5cx');
UPDATE boards SET status = replace(status, '\x', '\x5cx');
