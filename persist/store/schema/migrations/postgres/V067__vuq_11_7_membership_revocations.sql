-- Removals of an occurrence from an identity and of a member from a family or community. The
-- admission rows stay; a removal supersedes the binding from effective_at on. A removal is keyed
-- with its effective time, so a party re-admitted after a removal can be removed again.
CREATE TABLE IF NOT EXISTS morvalens.federation_identity_occurrence_revocations (
    identity_key_id          TEXT NOT NULL REFERENCES morvalens.federation_keys (key_id),
    occurrence_key_id        TEXT NOT NULL REFERENCES morvalens.federation_keys (key_id),
    revoked_at               TIMESTAMPTZ NOT NULL,
    effective_at             TIMESTAMPTZ NOT NULL,
    reason                   TEXT,
    witness_set              JSONB NOT NULL DEFAULT '[]'::jsonb CHECK (jsonb_typeof(witness_set) = 'array'),
    persist_row_hash         TEXT NOT NULL,
    PRIMARY KEY (identity_key_id, occurrence_key_id, effective_at)
);

CREATE INDEX IF NOT EXISTS federation_identity_occurrence_revocations_effective ON morvalens.federation_identity_occurrence_revocations (effective_at);
CREATE INDEX IF NOT EXISTS federation_identity_occurrence_revocations_by_occurrence ON morvalens.federation_identity_occurrence_revocations (occurrence_key_id);

CREATE TABLE IF NOT EXISTS morvalens.federation_family_membership_revocations (
    family_key_id            TEXT NOT NULL REFERENCES morvalens.federation_keys (key_id),
    removed_identity_key_id  TEXT NOT NULL REFERENCES morvalens.federation_keys (key_id),
    removed_at               TIMESTAMPTZ NOT NULL,
    effective_at             TIMESTAMPTZ NOT NULL,
    reason                   TEXT,
    witness_set              JSONB NOT NULL DEFAULT '[]'::jsonb CHECK (jsonb_typeof(witness_set) = 'array'),
    persist_row_hash         TEXT NOT NULL,
    PRIMARY KEY (family_key_id, removed_identity_key_id, effective_at)
);

CREATE INDEX IF NOT EXISTS federation_family_membership_revocations_effective ON morvalens.federation_family_membership_revocations (effective_at);
CREATE INDEX IF NOT EXISTS federation_family_membership_revocations_by_member ON morvalens.federation_family_membership_revocations (removed_identity_key_id);

CREATE TABLE IF NOT EXISTS morvalens.federation_community_membership_revocations (
    community_key_id         TEXT NOT NULL REFERENCES morvalens.federation_keys (key_id),
    removed_identity_key_id  TEXT NOT NULL REFERENCES morvalens.federation_keys (key_id),
    removed_at               TIMESTAMPTZ NOT NULL,
    effective_at             TIMESTAMPTZ NOT NULL,
    reason                   TEXT,
    witness_set              JSONB NOT NULL DEFAULT '[]'::jsonb CHECK (jsonb_typeof(witness_set) = 'array'),
    persist_row_hash         TEXT NOT NULL,
    PRIMARY KEY (community_key_id, removed_identity_key_id, effective_at)
);

CREATE INDEX IF NOT EXISTS federation_community_membership_revocations_effective ON morvalens.federation_community_membership_revocations (effective_at);
CREATE INDEX IF NOT EXISTS federation_community_membership_revocations_by_member ON morvalens.federation_community_membership_revocations (removed_identity_key_id);
