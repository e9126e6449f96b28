-- Access counters that the eviction sweeper ranks by; existing rows count as untouched since
-- their insert.
ALTER TABLE morvalens.federation_blobs
    ADD COLUMN IF NOT EXISTS last_accessed_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    ADD COLUMN IF NOT EXISTS access_count BIGINT NOT NULL DEFAULT 0;

UPDATE morvalens.federation_blobs SET last_accessed_at = first_seen_at WHERE last_accessed_at >= first_seen_at;

CREATE INDEX IF NOT EXISTS federation_blobs_eviction_score
    ON morvalens.federation_blobs (last_accessed_at ASC, access_count ASC);
COMMENT ON COLUMN morvalens.federation_blobs.last_accessed_at IS 'Latest read or existence check that found the row.';
COMMENT ON COLUMN morvalens.federation_blobs.access_count IS 'Hits since the insert; monotonic.';
