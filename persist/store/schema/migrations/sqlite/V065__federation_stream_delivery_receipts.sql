-- Subscriber-signed proofs of delivery of a stream chunk, each bound to a published tree head.
CREATE TABLE IF NOT EXISTS federation_stream_delivery_receipts (
    stream_id         TEXT NOT NULL,
    subscriber_key_id TEXT NOT NULL,
    epoch             INTEGER NOT NULL DEFAULT 0,
    k                 INTEGER NOT NULL,
    chunk_root        BLOB NOT NULL CHECK (length(chunk_root) = 32),
    signature_blob    BLOB NOT NULL,
    received_at       TEXT NOT NULL,
    PRIMARY KEY (stream_id, subscriber_key_id, k)
);

CREATE INDEX IF NOT EXISTS federation_stream_delivery_receipts_stream_k
    ON federation_stream_delivery_receipts (stream_id, k);
