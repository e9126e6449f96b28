-- An earlier form of the one-id-form upgrade, on a record stored as a standing row in another
-- spelling and a copy in the one form naming it, deleted the standing row and left the copy
-- naming itself, which took the record out of every listing. Such a row stands for its record
-- again, or names the row that stands for it where one does.
UPDATE federation_attestations
SET duplicate_of = (
    SELECT other.attestation_id FROM federation_attestations other
    WHERE other.attesting_key_id = federation_attestations.attesting_key_id
      AND other.original_content_hash = federation_attestations.original_content_hash
      AND other.attestation_id <> federation_attestations.attestation_id
      AND other.duplicate_of IS NULL AND other.tier = 'federation'
      AND substr(other.attestation_type, 1, 12) <> 'holds_bytes:'
      AND CASE WHEN json_valid(other.attestation_envelope)
          THEN json_type(other.attestation_envelope, '$.attestation_id') IS NULL ELSE 0 END)
WHERE duplicate_of = attestation_id;
