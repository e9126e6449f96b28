-- Access counters that the eviction sweeper ranks by. An added column takes a constant default
-- only, hence the epoch marker; existing rows then count as untouched since their insert.
ALTER TABLE federation_blobs ADD COLUMN last_accessed_at TEXT NOT NULL DEFAULT '1970-01-01T00:00:00.000Z';
ALTER TABLE federation_blobs ADD COLUMN access_count INTEGER NOT NULL DEFAULT 0;

UPDATE federation_blobs SET last_accessed_at = first_seen_at WHERE last_accessed_at = '1970-01-01T00:00:00.000Z';

CREATE INDEX IF NOT EXISTS federation_blobs_eviction_score ON federation_blobs (last_accessed_at ASC, access_count ASC);
