-- Versions of families and communities: the live row holds the current version, superseded
-- versions are kept append-only.
ALTER TABLE morvalens.federation_families ADD COLUMN IF NOT EXISTS version INTEGER NOT NULL DEFAULT 1;
ALTER TABLE morvalens.federation_communities ADD COLUMN IF NOT EXISTS version INTEGER NOT NULL DEFAULT 1;

CREATE TABLE IF NOT EXISTS morvalens.federation_group_versions (
    cohort               TEXT NOT NULL CHECK (cohort IN ('family', 'community')),
    group_key_id         TEXT NOT NULL,
    version              INTEGER NOT NULL,
    snapshot             JSONB NOT NULL,
    change_authorization JSONB,
    superseded_at        TIMESTAMPTZ NOT NULL,
    persist_row_hash     TEXT NOT NULL,
    PRIMARY KEY (cohort, group_key_id, version)
);

CREATE INDEX IF NOT EXISTS federation_group_versions_by_group ON morvalens.federation_group_versions (cohort, group_key_id);
