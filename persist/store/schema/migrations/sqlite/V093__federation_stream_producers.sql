-- The producer each stream belongs to: bound by the stream's first append (or first tree head)
-- and never changed, so only that key appends chunks and publishes heads.
CREATE TABLE IF NOT EXISTS federation_stream_producers (
    stream_id       TEXT PRIMARY KEY,
    producer_key_id TEXT NOT NULL,
    bound_at        TEXT NOT NULL
);
