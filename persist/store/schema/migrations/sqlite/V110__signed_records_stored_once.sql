-- A signed key record whose registration envelope does not sign its key_id, and a federation
-- attestation whose envelope does not sign its attestation_id, are stored under one id only: a
-- unique index decides when two puts (two connections, replication and a local put) race. A key
-- an operator added as a peer carries no signature and is no such record; a blob's holds_bytes
-- row is this node's announcement, written again by each put of the blob.
-- Rows stored before by builds that did not check keep being read; of those that share one
-- signed record the earliest signed (then the smallest id) keeps its place in the index, and each
-- other is marked with that row's id in duplicate_of, which takes it out of the index. Nothing is
-- deleted: other rows refer to these by id.
-- An envelope that is not JSON reads as no record and takes no place in the index.
ALTER TABLE federation_keys ADD COLUMN duplicate_of TEXT;
ALTER TABLE federation_attestations ADD COLUMN duplicate_of TEXT;

WITH unsigned_id AS (
    SELECT key_id, first_value(key_id) OVER (
        PARTITION BY pubkey_ed25519_base64 ORDER BY julianday(scrub_timestamp) IS NULL,
        julianday(scrub_timestamp), key_id) AS kept
    FROM federation_keys
    WHERE scrub_signature_classical <> '' AND CASE WHEN json_valid(registration_envelope)
        THEN json_type(registration_envelope, '$.key_id') IS NULL ELSE 0 END
)
UPDATE federation_keys SET duplicate_of = (SELECT kept FROM unsigned_id WHERE unsigned_id.key_id = federation_keys.key_id)
WHERE key_id IN (SELECT key_id FROM unsigned_id WHERE key_id <> kept);

WITH unsigned_id AS (
    SELECT attestation_id, first_value(attestation_id) OVER (
        PARTITION BY attesting_key_id, original_content_hash ORDER BY julianday(scrub_timestamp) IS NULL,
        julianday(scrub_timestamp), attestation_id) AS kept
    FROM federation_attestations
    WHERE tier = 'federation' AND substr(attestation_type, 1, 12) <> 'holds_bytes:'
      AND CASE WHEN json_valid(attestation_envelope)
          THEN json_type(attestation_envelope, '$.attestation_id') IS NULL ELSE 0 END
)
UPDATE federation_attestations
SET duplicate_of = (SELECT kept FROM unsigned_id WHERE unsigned_id.attestation_id = federation_attestations.attestation_id)
WHERE attestation_id IN (SELECT attestation_id FROM unsigned_id WHERE attestation_id <> kept);

CREATE UNIQUE INDEX federation_keys_signed_once ON federation_keys (pubkey_ed25519_base64)
    WHERE duplicate_of IS NULL AND scrub_signature_classical <> ''
      AND CASE WHEN json_valid(registration_envelope)
          THEN json_type(registration_envelope, '$.key_id') IS NULL ELSE 0 END;
CREATE UNIQUE INDEX federation_attestations_signed_once
    ON federation_attestations (attesting_key_id, original_content_hash)
    WHERE duplicate_of IS NULL AND tier = 'federation' AND substr(attestation_type, 1, 12) <> 'holds_bytes:'
      AND CASE WHEN json_valid(attestation_envelope)
          THEN json_type(attestation_envelope, '$.attestation_id') IS NULL ELSE 0 END;
