-- Fountain-coded content units: a signed manifest per unit (never evicted) and its symbols, which
-- pressure and consent decay evict. Symbols belong to one manifest, so they are keyed by the
-- manifest's whole key: two corpora may use one content_id without touching each other's symbols.
CREATE TABLE IF NOT EXISTS morvalens.content_manifest (
    content_id              TEXT NOT NULL,
    corpus_kind             TEXT NOT NULL,
    manifest_version        INTEGER NOT NULL,
    n_source                BIGINT NOT NULL,
    k_repair                BIGINT NOT NULL,
    symbol_size             BIGINT NOT NULL,
    original_content_length BIGINT NOT NULL,
    min_viable_symbols      BIGINT NOT NULL,
    symbol_hashes           JSONB NOT NULL,
    envelope                JSONB NOT NULL,
    signature               TEXT NOT NULL,
    signature_ml_dsa_65     TEXT NOT NULL,
    pqc_key_id              TEXT NOT NULL,
    admitted_at             TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (content_id, corpus_kind)
);

CREATE TABLE IF NOT EXISTS morvalens.content_symbols (
    content_id         TEXT NOT NULL,
    corpus_kind        TEXT NOT NULL,
    symbol_id          BIGINT NOT NULL,
    retention_priority SMALLINT NOT NULL,
    symbol_bytes       BYTEA NOT NULL,
    PRIMARY KEY (content_id, corpus_kind, symbol_id)
);

CREATE INDEX IF NOT EXISTS content_symbols_evict ON morvalens.content_symbols (content_id, corpus_kind, retention_priority);
