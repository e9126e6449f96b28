-- A signed key record whose registration envelope does not sign its key_id, and a federation
-- attestation whose envelope does not sign its attestation_id, are stored under one id only: a
-- unique index decides when two puts (two connections, replication and a local put) race. A key
-- an operator added as a peer carries no signature and is no such record; a blob's holds_bytes
-- row is this node's announcement, written again by each put of the blob.
-- Rows stored before by builds that did not check keep being read; of those that share one
-- signed record the earliest signed (then the smallest id) keeps its place in the index, and each
-- other is marked with that row's id in duplicate_of, which takes it out of the index. Nothing is
-- deleted: other rows refer to these by id.
ALTER TABLE morvalens.federation_keys ADD COLUMN IF NOT EXISTS duplicate_of TEXT;
ALTER TABLE morvalens.federation_attestations ADD COLUMN IF NOT EXISTS duplicate_of UUID;

UPDATE morvalens.federation_keys k SET duplicate_of = ranked.kept
FROM (
    SELECT key_id, first_value(key_id) OVER (
        PARTITION BY pubkey_ed25519_base64 ORDER BY scrub_timestamp, key_id) AS kept
    FROM morvalens.federation_keys
    WHERE scrub_signature_classical <> '' AND (registration_envelope -> 'key_id') IS NULL
) ranked
WHERE k.key_id = ranked.key_id AND ranked.key_id <> ranked.kept;

UPDATE morvalens.federation_attestations a SET duplicate_of = ranked.kept
FROM (
    SELECT attestation_id, first_value(attestation_id) OVER (
        PARTITION BY attesting_key_id, original_content_hash ORDER BY scrub_timestamp, attestation_id) AS kept
    FROM morvalens.federation_attestations
    WHERE tier = 'federation' AND left(attestation_type, 12) <> 'holds_bytes:' AND (attestation_envelope -> 'attestation_id') IS NULL
) ranked
WHERE a.attestation_id = ranked.attestation_id AND ranked.attestation_id <> ranked.kept;

CREATE UNIQUE INDEX IF NOT EXISTS federation_keys_signed_once
    ON morvalens.federation_keys (pubkey_ed25519_base64)
    WHERE duplicate_of IS NULL AND scrub_signature_classical <> '' AND (registration_envelope -> 'key_id') IS NULL;
CREATE UNIQUE INDEX IF NOT EXISTS federation_attestations_signed_once
    ON morvalens.federation_attestations (attesting_key_id, original_content_hash)
    WHERE duplicate_of IS NULL AND tier = 'federation' AND left(attestation_type, 12) <> 'holds_bytes:' AND (attestation_envelope -> 'attestation_id') IS NULL;
