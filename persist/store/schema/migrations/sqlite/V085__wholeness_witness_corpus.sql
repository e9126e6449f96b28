-- The newest verified wholeness witnesses of each peer; a stored row passed the hybrid gate.
CREATE TABLE IF NOT EXISTS wholeness_witness_corpus (
    peer_id             TEXT NOT NULL,
    epoch_id            INTEGER NOT NULL,
    observed_at_unix_ms INTEGER NOT NULL,
    claim_namespaces    TEXT NOT NULL,
    merkle_root         TEXT NOT NULL,
    leaf_count          INTEGER NOT NULL,
    witness_version     INTEGER NOT NULL,
    signature           TEXT NOT NULL,
    signature_ml_dsa_65 TEXT NOT NULL,
    pqc_key_id          TEXT NOT NULL,
    admitted_at         TEXT NOT NULL,
    PRIMARY KEY (peer_id, epoch_id, observed_at_unix_ms)
);

CREATE INDEX IF NOT EXISTS wholeness_witness_corpus_peer_recency
    ON wholeness_witness_corpus (peer_id, observed_at_unix_ms DESC);
