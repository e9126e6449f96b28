-- The newest verified wholeness witnesses of each peer; a stored row passed the hybrid gate.
CREATE TABLE IF NOT EXISTS morvalens.wholeness_witness_corpus (
    peer_id             TEXT NOT NULL,
    epoch_id            BIGINT NOT NULL,
    observed_at_unix_ms BIGINT NOT NULL,
    claim_namespaces    JSONB NOT NULL,
    merkle_root         TEXT NOT NULL,
    leaf_count          BIGINT NOT NULL,
    witness_version     INTEGER NOT NULL,
    signature           TEXT NOT NULL,
    signature_ml_dsa_65 TEXT NOT NULL,
    pqc_key_id          TEXT NOT NULL,
    admitted_at         TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (peer_id, epoch_id, observed_at_unix_ms)
);

CREATE INDEX IF NOT EXISTS wholeness_witness_corpus_peer_recency
    ON morvalens.wholeness_witness_corpus (peer_id, observed_at_unix_ms DESC);
