-- Removals of an occurrence from an identity and of a member from a family or community. The
-- admission rows stay; a removal supersedes the binding from effective_at on. A removal is keyed
-- with its effective time, so a party re-admitted after a removal can be removed again.
CREATE TABLE federation_identity_occurrence_revocations (
    identity_key_id          TEXT NOT NULL REFERENCES federation_keys (key_id),
    occurrence_key_id        TEXT NOT NULL REFERENCES federation_keys (key_id),
    revoked_at               TEXT NOT NULL,
    effective_at             TEXT NOT NULL,
    reason                   TEXT,
    witness_set              TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(witness_set) AND json_type(witness_set) = 'array'),
    persist_row_hash         TEXT NOT NULL,
    PRIMARY KEY (identity_key_id, occurrence_key_id, effective_at)
);

CREATE INDEX federation_identity_occurrence_revocations_effective ON federation_identity_occurrence_revocations (effective_at);
CREATE INDEX federation_identity_occurrence_revocations_by_occurrence ON federation_identity_occurrence_revocations (occurrence_key_id);

CREATE TABLE federation_family_membership_revocations (
    family_key_id            TEXT NOT NULL REFERENCES federation_keys (key_id),
    removed_identity_key_id  TEXT NOT NULL REFERENCES federation_keys (key_id),
    removed_at               TEXT NOT NULL,
    effective_at             TEXT NOT NULL,
    reason                   TEXT,
    witness_set              TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(witness_set) AND json_type(witness_set) = 'array'),
    persist_row_hash         TEXT NOT NULL,
    PRIMARY KEY (family_key_id, removed_identity_key_id, effective_at)
);

CREATE INDEX federation_family_membership_revocations_effective ON federation_family_membership_revocations (effective_at);
CREATE INDEX federation_family_membership_revocations_by_member ON federation_family_membership_revocations (removed_identity_key_id);

CREATE TABLE federation_community_membership_revocations (
    community_key_id         TEXT NOT NULL REFERENCES federation_keys (key_id),
    removed_identity_key_id  TEXT NOT NULL REFERENCES federation_keys (key_id),
    removed_at               TEXT NOT NULL,
    effective_at             TEXT NOT NULL,
    reason                   TEXT,
    witness_set              TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(witness_set) AND json_type(witness_set) = 'array'),
    persist_row_hash         TEXT NOT NULL,
    PRIMARY KEY (community_key_id, removed_identity_key_id, effective_at)
);

CREATE INDEX federation_community_membership_revocations_effective ON federation_community_membership_revocations (effective_at);
CREATE INDEX federation_community_membership_revocations_by_member ON federation_community_membership_revocations (removed_identity_key_id);
