-- A subject's coarse geographic claim as an H3 cell.
CREATE TABLE federation_location_proofs (
    subject_key_id       TEXT NOT NULL REFERENCES federation_keys (key_id),
    cell_id              TEXT NOT NULL,
    cell_resolution      INTEGER NOT NULL CHECK (cell_resolution BETWEEN 0 AND 15),
    asserted_at          TEXT NOT NULL,
    valid_until          TEXT,
    attestation_evidence BLOB,
    withdrawn_at         TEXT,
    persist_row_hash     TEXT NOT NULL,
    PRIMARY KEY (subject_key_id, asserted_at)
);

CREATE INDEX federation_location_proofs_by_subject_live ON federation_location_proofs (subject_key_id)
    WHERE withdrawn_at IS NULL;
CREATE INDEX federation_location_proofs_by_cell ON federation_location_proofs (cell_id);
