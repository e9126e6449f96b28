-- The consent holders of attested content, and the admission rule of a withdrawal.
ALTER TABLE federation_attestations ADD COLUMN subject_key_ids TEXT NOT NULL DEFAULT '[]'
    CHECK (json_valid(subject_key_ids) AND json_type(subject_key_ids) = 'array');
ALTER TABLE federation_attestations ADD COLUMN withdraws_admission_rule INTEGER
    CHECK (withdraws_admission_rule IS NULL OR withdraws_admission_rule BETWEEN 1 AND 4);

CREATE INDEX IF NOT EXISTS federation_attestations_withdraws_admission_rule_idx
    ON federation_attestations (withdraws_admission_rule) WHERE withdraws_admission_rule IS NOT NULL;
