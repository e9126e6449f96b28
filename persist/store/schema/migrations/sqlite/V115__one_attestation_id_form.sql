-- Every attestation id in the one text form a store keeps (lower-case, hyphenated). An earlier
-- build kept a relay's spelling (upper case, braces, urn:uuid:, no hyphens), and the same claim
-- put again in the one form made a second row. A row whose id is free in that form is renamed;
-- one whose form a row of the same signed record holds is merged into it (the rows that name it
-- then name the kept one); one whose form another record holds keeps its spelling (a row of the
-- other tier is another record: a local row never takes a federation row's place).
-- A merged row's place goes to the row it is merged into: where either stood for its record
-- (duplicate_of NULL), the kept row does. The kept row keeps the earliest receipt of the two and
-- an expiry only the merged one had. Every lookup goes through an index: one pass over the rows.
CREATE TEMP TABLE attestation_id_forms (written TEXT PRIMARY KEY, canon TEXT NOT NULL);
INSERT INTO attestation_id_forms (written, canon)
SELECT written, canon FROM (
    SELECT written, CASE
        WHEN length(bare) = 32 AND bare NOT GLOB '*[^0-9a-f]*'
            THEN substr(bare, 1, 8) || '-' || substr(bare, 9, 4) || '-' || substr(bare, 13, 4) || '-' ||
                 substr(bare, 17, 4) || '-' || substr(bare, 21, 12)
        WHEN bare GLOB '[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]-[0-9a-f][0-9a-f][0-9a-f][0-9a-f]-[0-9a-f][0-9a-f][0-9a-f][0-9a-f]-[0-9a-f][0-9a-f][0-9a-f][0-9a-f]-[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]' THEN bare
        ELSE written END AS canon
    FROM (SELECT attestation_id AS written,
                 replace(replace(replace(lower(attestation_id), 'urn:uuid:', ''), '{', ''), '}', '') AS bare
          FROM federation_attestations))
WHERE canon <> written;

UPDATE OR IGNORE federation_attestations
SET attestation_id = (SELECT canon FROM attestation_id_forms WHERE written = federation_attestations.attestation_id)
WHERE attestation_id IN (SELECT written FROM attestation_id_forms);

CREATE TEMP TABLE attestation_id_merges (
    written TEXT PRIMARY KEY, kept TEXT NOT NULL, duplicate_of TEXT, asserted_at TEXT, scrub_timestamp TEXT,
    expires_at TEXT);
INSERT INTO attestation_id_merges
SELECT a.attestation_id, kept.attestation_id, a.duplicate_of, a.asserted_at, a.scrub_timestamp, a.expires_at
FROM attestation_id_forms f
JOIN federation_attestations a ON a.attestation_id = f.written
JOIN federation_attestations kept ON kept.attestation_id = f.canon
WHERE kept.attesting_key_id = a.attesting_key_id AND kept.attestation_type = a.attestation_type
  AND kept.original_content_hash IS a.original_content_hash AND kept.tier = a.tier;
CREATE INDEX temp.attestation_id_merges_kept ON attestation_id_merges (kept);

-- Gone first: a merged row that stood for its record holds the place the kept row takes.
DELETE FROM federation_attestations WHERE attestation_id IN (SELECT written FROM attestation_id_merges);
UPDATE federation_attestations
SET duplicate_of = CASE
        WHEN duplicate_of IS NULL THEN NULL
        WHEN EXISTS (SELECT 1 FROM attestation_id_merges m
                     WHERE m.kept = federation_attestations.attestation_id AND m.duplicate_of IS NULL) THEN NULL
        WHEN EXISTS (SELECT 1 FROM attestation_id_merges m
                     WHERE m.kept = federation_attestations.attestation_id
                       AND m.written = federation_attestations.duplicate_of)
            THEN (SELECT m.duplicate_of FROM attestation_id_merges m WHERE m.written = federation_attestations.duplicate_of)
        ELSE duplicate_of END,
    scrub_timestamp = (SELECT t FROM (SELECT federation_attestations.scrub_timestamp AS t
                                      UNION ALL SELECT m.scrub_timestamp FROM attestation_id_merges m
                                      WHERE m.kept = federation_attestations.attestation_id)
                       ORDER BY julianday(t) IS NULL, julianday(t) LIMIT 1),
    asserted_at = CASE WHEN substr(attestation_type, 1, 12) <> 'holds_bytes:' THEN asserted_at
        ELSE (SELECT t FROM (SELECT federation_attestations.asserted_at AS t
                             UNION ALL SELECT m.asserted_at FROM attestation_id_merges m
                             WHERE m.kept = federation_attestations.attestation_id)
              ORDER BY julianday(t) IS NULL, julianday(t) LIMIT 1) END,
    expires_at = coalesce(expires_at, (SELECT m.expires_at FROM attestation_id_merges m
                                       WHERE m.kept = federation_attestations.attestation_id
                                         AND m.expires_at IS NOT NULL
                                       ORDER BY julianday(m.expires_at) LIMIT 1))
WHERE attestation_id IN (SELECT kept FROM attestation_id_merges);

-- The ids that are gone (renamed or merged) in the rows that name them; no row names itself.
DELETE FROM attestation_id_forms WHERE written IN (SELECT attestation_id FROM federation_attestations);
UPDATE federation_attestations SET duplicate_of = (SELECT canon FROM attestation_id_forms WHERE written = duplicate_of)
WHERE duplicate_of IN (SELECT written FROM attestation_id_forms);
UPDATE federation_attestations SET duplicate_of = NULL WHERE duplicate_of = attestation_id;
UPDATE identity_canonical_binding
SET binding_attestation_id = (SELECT canon FROM attestation_id_forms WHERE written = binding_attestation_id)
WHERE binding_attestation_id IN (SELECT written FROM attestation_id_forms);
DROP TABLE attestation_id_merges;
DROP TABLE attestation_id_forms;
