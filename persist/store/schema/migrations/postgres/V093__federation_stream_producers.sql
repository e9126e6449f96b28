-- The producer each stream belongs to: bound by the stream's first append (or first tree head)
-- and never changed, so only that key appends chunks and publishes heads.
CREATE TABLE IF NOT EXISTS morvalens.federation_stream_producers (
    stream_id       TEXT PRIMARY KEY,
    producer_key_id TEXT NOT NULL,
    bound_at        TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

-- TIMESTAMPTZ keeps microseconds; a signed head's time is kept whole by storing the nanoseconds
-- of its second beside it (NULL on rows written before this column existed).
ALTER TABLE morvalens.federation_stream_sth ADD COLUMN IF NOT EXISTS signed_at_nanos BIGINT;
