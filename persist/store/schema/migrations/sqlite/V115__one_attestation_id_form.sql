-- Every attestation id in the one text form a store keeps (lower-case, hyphenated). An earlier
-- build kept a relay's spelling (upper case, braces, urn:uuid:, no hyphens), and the same claim
-- put again in the one form made a second row. A row whose id is free in that form is renamed;
-- one whose form a row of the same signed record holds is merged into it (the rows that name it
-- then name the kept one); one whose form another record holds keeps its spelling.
CREATE TEMP TABLE attestation_id_forms AS
SELECT written, CASE
    WHEN length(bare) = 32 AND bare NOT GLOB '*[^0-9a-f]*'
        THEN substr(bare, 1, 8) || '-' || substr(bare, 9, 4) || '-' || substr(bare, 13, 4) || '-' ||
             substr(bare, 17, 4) || '-' || substr(bare, 21, 12)
    WHEN bare GLOB '[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]-[0-9a-f][0-9a-f][0-9a-f][0-9a-f]-[0-9a-f][0-9a-f][0-9a-f][0-9a-f]-[0-9a-f][0-9a-f][0-9a-f][0-9a-f]-[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]' THEN bare
    ELSE written END AS canon
FROM (SELECT attestation_id AS written,
             replace(replace(replace(lower(attestation_id), 'urn:uuid:', ''), '{', ''), '}', '') AS bare
      FROM federation_attestations);
DELETE FROM attestation_id_forms WHERE canon = written;

UPDATE OR IGNORE federation_attestations
SET attestation_id = (SELECT canon FROM attestation_id_forms WHERE written = federation_attestations.attestation_id)
WHERE attestation_id IN (SELECT written FROM attestation_id_forms);

DELETE FROM federation_attestations
WHERE attestation_id IN (SELECT written FROM attestation_id_forms)
  AND EXISTS (SELECT 1 FROM attestation_id_forms f JOIN federation_attestations kept ON kept.attestation_id = f.canon
              WHERE f.written = federation_attestations.attestation_id
                AND kept.attesting_key_id = federation_attestations.attesting_key_id
                AND kept.attestation_type = federation_attestations.attestation_type
                AND kept.original_content_hash IS federation_attestations.original_content_hash);

-- The ids that are gone (renamed or merged) in the rows that name them.
DELETE FROM attestation_id_forms WHERE written IN (SELECT attestation_id FROM federation_attestations);
UPDATE federation_attestations SET duplicate_of = (SELECT canon FROM attestation_id_forms WHERE written = duplicate_of)
WHERE duplicate_of IN (SELECT written FROM attestation_id_forms);
UPDATE identity_canonical_binding
SET binding_attestation_id = (SELECT canon FROM attestation_id_forms WHERE written = binding_attestation_id)
WHERE binding_attestation_id IN (SELECT written FROM attestation_id_forms);
DROP TABLE attestation_id_forms;
