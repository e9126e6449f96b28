-- A subject's coarse geographic claim as an H3 cell.
CREATE TABLE IF NOT EXISTS morvalens.federation_location_proofs (
    subject_key_id       TEXT NOT NULL REFERENCES morvalens.federation_keys (key_id),
    cell_id              TEXT NOT NULL,
    cell_resolution      SMALLINT NOT NULL CHECK (cell_resolution BETWEEN 0 AND 15),
    asserted_at          TIMESTAMPTZ NOT NULL,
    valid_until          TIMESTAMPTZ,
    attestation_evidence BYTEA,
    withdrawn_at         TIMESTAMPTZ,
    persist_row_hash     TEXT NOT NULL,
    PRIMARY KEY (subject_key_id, asserted_at)
);

CREATE INDEX IF NOT EXISTS federation_location_proofs_by_subject_live ON morvalens.federation_location_proofs (subject_key_id)
    WHERE withdrawn_at IS NULL;
CREATE INDEX IF NOT EXISTS federation_location_proofs_by_cell ON morvalens.federation_location_proofs (cell_id);
