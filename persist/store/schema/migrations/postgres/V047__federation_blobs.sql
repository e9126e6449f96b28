-- Content-addressed byte storage: the body is held in the row or named by an external reference.
CREATE TABLE IF NOT EXISTS morvalens.federation_blobs (
    sha256        BYTEA PRIMARY KEY CHECK (octet_length(sha256) = 32),
    storage_kind  TEXT NOT NULL,
    bytes_inline  BYTEA,
    external_ref  TEXT,
    size_bytes    BIGINT NOT NULL CHECK (size_bytes >= 0),
    media_type    TEXT,
    first_seen_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    regions_held  TEXT[] NOT NULL DEFAULT '{}',
    CONSTRAINT federation_blobs_storage_kind_check CHECK (storage_kind IN ('inline', 's3', 'external_url')),
    CONSTRAINT federation_blobs_storage_kind_columns_match
        CHECK ((storage_kind = 'inline' AND bytes_inline IS NOT NULL AND external_ref IS NULL)
            OR (storage_kind IN ('s3', 'external_url') AND bytes_inline IS NULL AND external_ref IS NOT NULL))
);

CREATE INDEX IF NOT EXISTS federation_blobs_size_bytes ON morvalens.federation_blobs (size_bytes);
CREATE INDEX IF NOT EXISTS federation_blobs_first_seen_at ON morvalens.federation_blobs (first_seen_at DESC);
COMMENT ON TABLE morvalens.federation_blobs IS 'Content-addressed byte storage keyed by SHA-256.';
COMMENT ON COLUMN morvalens.federation_blobs.sha256 IS 'SHA-256 of the body bytes, 32 raw bytes.';
COMMENT ON COLUMN morvalens.federation_blobs.storage_kind IS 'inline, s3 or external_url.';
