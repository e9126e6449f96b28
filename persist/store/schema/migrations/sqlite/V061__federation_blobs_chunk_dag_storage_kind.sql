-- The chunk_dag storage kind: the row holds the manifest of a chunked body. SQLite cannot change
-- a table CHECK in place, so the table is rebuilt with every row and its three indexes.
PRAGMA defer_foreign_keys = ON;

CREATE TABLE federation_blobs_new (
    sha256           BLOB PRIMARY KEY CHECK (length(sha256) = 32),
    storage_kind     TEXT NOT NULL CHECK (storage_kind IN ('inline', 's3', 'external_url', 'chunk_dag')),
    bytes_inline     BLOB,
    external_ref     TEXT,
    size_bytes       INTEGER NOT NULL CHECK (size_bytes >= 0),
    media_type       TEXT,
    first_seen_at    TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    regions_held     TEXT NOT NULL DEFAULT '[]',
    last_accessed_at TEXT NOT NULL DEFAULT '1970-01-01T00:00:00.000Z',
    access_count     INTEGER NOT NULL DEFAULT 0,
    CHECK ((storage_kind IN ('inline', 'chunk_dag') AND bytes_inline IS NOT NULL AND external_ref IS NULL)
        OR (storage_kind IN ('s3', 'external_url') AND bytes_inline IS NULL AND external_ref IS NOT NULL))
);

INSERT INTO federation_blobs_new (sha256, storage_kind, bytes_inline, external_ref, size_bytes, media_type,
                                  first_seen_at, regions_held, last_accessed_at, access_count)
SELECT sha256, storage_kind, bytes_inline, external_ref, size_bytes, media_type,
       first_seen_at, regions_held, last_accessed_at, access_count
FROM federation_blobs;

DROP TABLE federation_blobs;
ALTER TABLE federation_blobs_new RENAME TO federation_blobs;

CREATE INDEX IF NOT EXISTS federation_blobs_size_bytes ON federation_blobs (size_bytes);
CREATE INDEX IF NOT EXISTS federation_blobs_first_seen_at ON federation_blobs (first_seen_at DESC);
CREATE INDEX IF NOT EXISTS federation_blobs_eviction_score ON federation_blobs (last_accessed_at ASC, access_count ASC);
