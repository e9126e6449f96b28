-- Attestations that promote rows of one consensus table to canonical.
CREATE TABLE IF NOT EXISTS morvanode.promotion_attestations (
    attestation_id            UUID PRIMARY KEY,
    target_kind               TEXT NOT NULL CHECK (target_kind IN ('contribution', 'vote', 'moderation_event',
                                  'slashing_attestation', 'reconsideration_attestation')),
    target_ids                UUID[] NOT NULL,
    attested_by               TEXT NOT NULL,
    aggregate_evidence        JSONB NOT NULL,
    attested_at               TIMESTAMPTZ NOT NULL,
    signature                 TEXT NOT NULL,
    signing_key_id            TEXT NOT NULL,
    signature_verified        BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash     BYTEA,
    scrub_signature_classical TEXT,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT,
    scrub_timestamp           TIMESTAMPTZ,
    pqc_completed_at          TIMESTAMPTZ,
    persist_row_hash          TEXT NOT NULL,
    created_at                TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS promotion_attestations_target_kind ON morvanode.promotion_attestations (target_kind);
CREATE INDEX IF NOT EXISTS promotion_attestations_attested_by ON morvanode.promotion_attestations (attested_by);
CREATE INDEX IF NOT EXISTS promotion_attestations_attested_at ON morvanode.promotion_attestations (attested_at);
CREATE INDEX IF NOT EXISTS promotion_attestations_target_ids_gin ON morvanode.promotion_attestations USING GIN (target_ids);
COMMENT ON TABLE morvanode.promotion_attestations IS 'Signed attestations promoting rows to canonical.';
