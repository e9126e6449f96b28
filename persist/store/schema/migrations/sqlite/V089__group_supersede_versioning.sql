-- Versions of families and communities: the live row holds the current version, superseded
-- versions are kept append-only.
ALTER TABLE federation_families ADD COLUMN version INTEGER NOT NULL DEFAULT 1;
ALTER TABLE federation_communities ADD COLUMN version INTEGER NOT NULL DEFAULT 1;

CREATE TABLE IF NOT EXISTS federation_group_versions (
    cohort               TEXT NOT NULL CHECK (cohort IN ('family', 'community')),
    group_key_id         TEXT NOT NULL,
    version              INTEGER NOT NULL,
    snapshot             TEXT NOT NULL CHECK (json_valid(snapshot)),
    change_authorization TEXT CHECK (change_authorization IS NULL OR json_valid(change_authorization)),
    superseded_at        TEXT NOT NULL,
    persist_row_hash     TEXT NOT NULL,
    PRIMARY KEY (cohort, group_key_id, version)
);

CREATE INDEX IF NOT EXISTS federation_group_versions_by_group ON federation_group_versions (cohort, group_key_id);
