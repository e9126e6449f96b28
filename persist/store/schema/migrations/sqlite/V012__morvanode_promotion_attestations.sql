-- Attestations that promote rows of one consensus table to canonical; target_ids holds the
-- promoted rows' identifiers as a JSON array of UUID texts.
CREATE TABLE morvanode_promotion_attestations (
    attestation_id            TEXT PRIMARY KEY,
    target_kind               TEXT NOT NULL CHECK (target_kind IN ('contribution', 'vote', 'moderation_event',
                                  'slashing_attestation', 'reconsideration_attestation')),
    target_ids                TEXT NOT NULL,
    attested_by               TEXT NOT NULL,
    aggregate_evidence        TEXT NOT NULL,
    attested_at               TEXT NOT NULL,
    signature                 TEXT NOT NULL,
    signing_key_id            TEXT NOT NULL,
    signature_verified        INTEGER NOT NULL DEFAULT 0,
    original_content_hash     BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT,
    scrub_timestamp           TEXT,
    pqc_completed_at          TEXT,
    persist_row_hash          TEXT NOT NULL,
    created_at                TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE INDEX promotion_attestations_target_kind ON morvanode_promotion_attestations (target_kind);
CREATE INDEX promotion_attestations_attested_by ON morvanode_promotion_attestations (attested_by);
CREATE INDEX promotion_attestations_attested_at ON morvanode_promotion_attestations (attested_at);
