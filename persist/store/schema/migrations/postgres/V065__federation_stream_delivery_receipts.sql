-- Subscriber-signed proofs of delivery of a stream chunk, each bound to a published tree head.
CREATE TABLE IF NOT EXISTS morvalens.federation_stream_delivery_receipts (
    stream_id         TEXT NOT NULL,
    subscriber_key_id TEXT NOT NULL,
    epoch             BIGINT NOT NULL DEFAULT 0,
    k                 BIGINT NOT NULL,
    chunk_root        BYTEA NOT NULL CHECK (octet_length(chunk_root) = 32),
    signature_blob    BYTEA NOT NULL,
    received_at       TIMESTAMPTZ NOT NULL,
    PRIMARY KEY (stream_id, subscriber_key_id, k)
);

CREATE INDEX IF NOT EXISTS federation_stream_delivery_receipts_stream_k
    ON morvalens.federation_stream_delivery_receipts (stream_id, k);
COMMENT ON TABLE morvalens.federation_stream_delivery_receipts IS 'Subscriber-signed proofs of chunk delivery.';
COMMENT ON COLUMN morvalens.federation_stream_delivery_receipts.k IS 'Index of the acknowledged chunk.';
COMMENT ON COLUMN morvalens.federation_stream_delivery_receipts.chunk_root IS 'The tree-head root the subscriber saw.';
COMMENT ON COLUMN morvalens.federation_stream_delivery_receipts.signature_blob IS
    'Hybrid signature, JSON text stored as bytes.';
