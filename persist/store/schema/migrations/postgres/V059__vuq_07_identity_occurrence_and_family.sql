-- The occurrences of an identity (its devices and agents), and families: small rostered groups
-- of identities with their consensus protocol.
CREATE TABLE IF NOT EXISTS morvalens.federation_identity_occurrences (
    identity_key_id      TEXT NOT NULL REFERENCES morvalens.federation_keys (key_id),
    occurrence_key_id    TEXT NOT NULL REFERENCES morvalens.federation_keys (key_id),
    device_class         TEXT NOT NULL CHECK (device_class IN ('phone', 'laptop', 'server', 'embedded', 'agent', 'service')),
    hardware_attestation TEXT,
    asserted_at          TIMESTAMPTZ NOT NULL,
    valid_until          TIMESTAMPTZ,
    persist_row_hash     TEXT NOT NULL,
    PRIMARY KEY (identity_key_id, occurrence_key_id)
);

CREATE INDEX IF NOT EXISTS federation_identity_occurrences_by_identity
    ON morvalens.federation_identity_occurrences (identity_key_id);
CREATE INDEX IF NOT EXISTS federation_identity_occurrences_by_occurrence_live
    ON morvalens.federation_identity_occurrences (occurrence_key_id) WHERE valid_until IS NULL;
CREATE INDEX IF NOT EXISTS federation_identity_occurrences_by_occurrence_all
    ON morvalens.federation_identity_occurrences (occurrence_key_id);

CREATE TABLE IF NOT EXISTS morvalens.federation_families (
    family_key_id                 TEXT PRIMARY KEY REFERENCES morvalens.federation_keys (key_id),
    family_name                   TEXT NOT NULL,
    members                       JSONB NOT NULL DEFAULT '[]'::jsonb CHECK (jsonb_typeof(members) = 'array'),
    founded_at                    TIMESTAMPTZ NOT NULL,
    consensus_protocol            TEXT NOT NULL,
    consensus_protocol_entrenched BOOLEAN NOT NULL DEFAULT FALSE,
    persist_row_hash              TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS federation_families_members_gin
    ON morvalens.federation_families USING GIN (members jsonb_path_ops);
CREATE INDEX IF NOT EXISTS federation_families_entrenched ON morvalens.federation_families (family_key_id)
    WHERE consensus_protocol_entrenched = TRUE;
