-- The consent holders of attested content, and the admission rule of a withdrawal.
ALTER TABLE morvalens.federation_attestations
    ADD COLUMN IF NOT EXISTS subject_key_ids JSONB NOT NULL DEFAULT '[]'::jsonb,
    ADD COLUMN IF NOT EXISTS withdraws_admission_rule SMALLINT;

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint
                   WHERE conname = 'federation_attestations_withdraws_admission_rule_range' AND conrelid = 'morvalens.federation_attestations'::regclass) THEN
        ALTER TABLE morvalens.federation_attestations ADD CONSTRAINT federation_attestations_withdraws_admission_rule_range
            CHECK (withdraws_admission_rule IS NULL OR withdraws_admission_rule BETWEEN 1 AND 4);
    END IF;
END
$$;

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint
                   WHERE conname = 'federation_attestations_subject_key_ids_is_array' AND conrelid = 'morvalens.federation_attestations'::regclass) THEN
        ALTER TABLE morvalens.federation_attestations ADD CONSTRAINT federation_attestations_subject_key_ids_is_array
            CHECK (jsonb_typeof(subject_key_ids) = 'array');
    END IF;
END
$$;

CREATE INDEX IF NOT EXISTS federation_attestations_subject_key_ids_gin
    ON morvalens.federation_attestations USING GIN (subject_key_ids);
CREATE INDEX IF NOT EXISTS federation_attestations_withdraws_admission_rule_idx
    ON morvalens.federation_attestations (withdraws_admission_rule) WHERE withdraws_admission_rule IS NOT NULL;
COMMENT ON COLUMN morvalens.federation_attestations.subject_key_ids IS
    'Consent holders of the attested content: key ids or canonical-hash identifiers; empty means the producer alone.';
COMMENT ON COLUMN morvalens.federation_attestations.withdraws_admission_rule IS
    'On a withdrawal, the admission rule that admitted it (1 to 4); NULL otherwise.';
