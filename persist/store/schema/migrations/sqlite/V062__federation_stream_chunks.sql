-- The position index of live-appended streams; a chunk's bytes are a federation_blobs row.
CREATE TABLE IF NOT EXISTS federation_stream_chunks (
    stream_id  TEXT NOT NULL,
    seq        INTEGER NOT NULL,
    chunk_sha  BLOB NOT NULL CHECK (length(chunk_sha) = 32),
    epoch      INTEGER NOT NULL DEFAULT 0,
    size_bytes INTEGER NOT NULL CHECK (size_bytes >= 0),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    sealed_at  TEXT,
    PRIMARY KEY (stream_id, seq)
);

CREATE INDEX IF NOT EXISTS federation_stream_chunks_stream_epoch ON federation_stream_chunks (stream_id, epoch);
