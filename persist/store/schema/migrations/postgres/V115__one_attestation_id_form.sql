-- Every attestation id in the one text form a store keeps: here the column is a UUID, which
-- Postgres keeps in that form whatever spelling it was given, so there is nothing to bring to it.
-- (SQLite's counterpart renames and merges what an earlier build kept as a relay spelled it.)
SELECT 1;
