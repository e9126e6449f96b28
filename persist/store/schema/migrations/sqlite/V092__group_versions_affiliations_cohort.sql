-- Affiliations groups keep their superseded versions too. SQLite cannot change a CHECK in place,
-- so the history table is rebuilt with the wider check and every row copied over.
CREATE TABLE federation_group_versions_widened (
    cohort               TEXT NOT NULL CHECK (cohort IN ('family', 'community', 'affiliations')),
    group_key_id         TEXT NOT NULL,
    version              INTEGER NOT NULL,
    snapshot             TEXT NOT NULL CHECK (json_valid(snapshot)),
    change_authorization TEXT CHECK (change_authorization IS NULL OR json_valid(change_authorization)),
    superseded_at        TEXT NOT NULL,
    persist_row_hash     TEXT NOT NULL,
    PRIMARY KEY (cohort, group_key_id, version)
);

INSERT INTO federation_group_versions_widened
    (cohort, group_key_id, version, snapshot, change_authorization, superseded_at, persist_row_hash)
SELECT cohort, group_key_id, version, snapshot, change_authorization, superseded_at, persist_row_hash
FROM federation_group_versions;

DROP TABLE federation_group_versions;
ALTER TABLE federation_group_versions_widened RENAME TO federation_group_versions;

CREATE INDEX IF NOT EXISTS federation_group_versions_by_group ON federation_group_versions (cohort, group_key_id);
