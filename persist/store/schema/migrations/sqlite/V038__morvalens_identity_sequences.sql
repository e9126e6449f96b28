-- Atomic monotonic counters per (identity, stream); next_value holds the last value issued.
CREATE TABLE morvalens_identity_sequences (
    identity   TEXT NOT NULL,
    stream     TEXT NOT NULL,
    next_value INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (identity, stream)
);
