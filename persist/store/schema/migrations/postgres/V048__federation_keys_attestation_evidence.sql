-- Hardware evidence of keys; accord-holder keys must carry it.
ALTER TABLE morvalens.federation_keys ADD COLUMN IF NOT EXISTS attestation_evidence JSONB;

ALTER TABLE morvalens.federation_keys ADD CONSTRAINT federation_keys_accord_holder_requires_attestation
    CHECK (identity_type <> 'accord_holder' OR attestation_evidence IS NOT NULL);

CREATE INDEX IF NOT EXISTS federation_keys_accord_holder_evidence ON morvalens.federation_keys (key_id)
    WHERE identity_type = 'accord_holder';

COMMENT ON COLUMN morvalens.federation_keys.attestation_evidence IS
    'Evidence that the key lives on hardware, captured when it was bound; required on accord_holder rows.';
COMMENT ON CONSTRAINT federation_keys_accord_holder_requires_attestation ON morvalens.federation_keys IS
    'An accord_holder key must carry attestation evidence.';
