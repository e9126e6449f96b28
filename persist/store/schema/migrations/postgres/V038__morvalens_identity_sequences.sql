-- Atomic monotonic counters per (identity, stream); next_value holds the last value issued.
CREATE TABLE morvalens.identity_sequences (
    identity   TEXT NOT NULL,
    stream     TEXT NOT NULL,
    next_value BIGINT NOT NULL DEFAULT 0,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (identity, stream)
);
COMMENT ON TABLE morvalens.identity_sequences IS 'Atomic monotonic counters per identity and stream.';
