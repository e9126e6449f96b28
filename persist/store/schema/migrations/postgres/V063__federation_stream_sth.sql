-- Producer-signed tree heads of each stream's own transparency log.
CREATE TABLE IF NOT EXISTS morvalens.federation_stream_sth (
    stream_id          TEXT NOT NULL,
    tree_size          BIGINT NOT NULL,
    epoch              BIGINT NOT NULL DEFAULT 0,
    root_hash          BYTEA NOT NULL CHECK (octet_length(root_hash) = 32),
    signed_at          TIMESTAMPTZ NOT NULL,
    producer_key_id    TEXT NOT NULL,
    signature_blob     BYTEA NOT NULL,
    witness_signatures JSONB NOT NULL DEFAULT '[]'::jsonb,
    PRIMARY KEY (stream_id, tree_size)
);

CREATE INDEX IF NOT EXISTS federation_stream_sth_stream_size ON morvalens.federation_stream_sth (stream_id, tree_size DESC);
COMMENT ON TABLE morvalens.federation_stream_sth IS 'Signed tree heads of stream transparency logs.';
COMMENT ON COLUMN morvalens.federation_stream_sth.tree_size IS 'Number of leading chunks the head covers.';
COMMENT ON COLUMN morvalens.federation_stream_sth.root_hash IS 'Merkle root of tree_size leaves, 32 bytes.';
COMMENT ON COLUMN morvalens.federation_stream_sth.signature_blob IS 'Hybrid signature, JSON text stored as bytes.';
