-- The position index of live-appended streams; a chunk's bytes are a federation_blobs row.
CREATE TABLE IF NOT EXISTS morvalens.federation_stream_chunks (
    stream_id  TEXT NOT NULL,
    seq        BIGINT NOT NULL,
    chunk_sha  BYTEA NOT NULL CHECK (octet_length(chunk_sha) = 32),
    epoch      BIGINT NOT NULL DEFAULT 0,
    size_bytes BIGINT NOT NULL CHECK (size_bytes >= 0),
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    sealed_at  TIMESTAMPTZ,
    PRIMARY KEY (stream_id, seq)
);

CREATE INDEX IF NOT EXISTS federation_stream_chunks_stream_epoch ON morvalens.federation_stream_chunks (stream_id, epoch);
COMMENT ON TABLE morvalens.federation_stream_chunks IS 'Position index of live-appended streams.';
COMMENT ON COLUMN morvalens.federation_stream_chunks.seq IS 'Monotonic per-stream sequence number.';
COMMENT ON COLUMN morvalens.federation_stream_chunks.epoch IS 'Key-rotation epoch the chunk was sealed under.';
