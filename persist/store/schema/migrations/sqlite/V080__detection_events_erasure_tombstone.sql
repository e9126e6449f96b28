-- Detections survive the erasure of the traces they describe as tombstones: the three columns
-- that link a row to the subject become nullable and erased_at marks the tombstone. SQLite cannot
-- drop NOT NULL in place, so the table is rebuilt with every row.
PRAGMA defer_foreign_keys = ON;

CREATE TABLE morvalens_derived_detection_events_new (
    detection_id                TEXT PRIMARY KEY,
    trace_id                    TEXT,
    body_sha256                 BLOB,
    detector                    TEXT NOT NULL,
    severity                    TEXT NOT NULL,
    cohort_cell                 TEXT NOT NULL,
    conformity_variant          TEXT NOT NULL,
    conformity_payload          TEXT NOT NULL,
    lens_core_version           TEXT NOT NULL,
    ratchet_calibration_version INTEGER NOT NULL,
    canonical_bytes             BLOB,
    ed25519_sig                 BLOB NOT NULL,
    ml_dsa_65_sig               BLOB NOT NULL,
    signing_key_id              TEXT NOT NULL,
    ts                          TEXT NOT NULL,
    erased_at                   TEXT,
    CONSTRAINT detection_events_severity_known CHECK (severity IN ('info', 'warning', 'critical')),
    CONSTRAINT detection_events_conformity_variant_known
        CHECK (conformity_variant IN ('numeric', 'indeterminate', 'unavailable')),
    CONSTRAINT detection_events_body_sha256_correct_length CHECK (length(body_sha256) = 32),
    CONSTRAINT detection_events_ed25519_sig_correct_length CHECK (length(ed25519_sig) = 64),
    CONSTRAINT detection_events_ml_dsa_65_sig_correct_length CHECK (length(ml_dsa_65_sig) = 3309),
    CONSTRAINT detection_events_canonical_bytes_bounded CHECK (length(canonical_bytes) BETWEEN 1 AND 1048576)
);

INSERT INTO morvalens_derived_detection_events_new (
    detection_id, trace_id, body_sha256, detector, severity, cohort_cell, conformity_variant,
    conformity_payload, lens_core_version, ratchet_calibration_version, canonical_bytes, ed25519_sig,
    ml_dsa_65_sig, signing_key_id, ts, erased_at)
SELECT detection_id, trace_id, body_sha256, detector, severity, cohort_cell, conformity_variant,
       conformity_payload, lens_core_version, ratchet_calibration_version, canonical_bytes, ed25519_sig,
       ml_dsa_65_sig, signing_key_id, ts, NULL
FROM morvalens_derived_detection_events;

DROP TABLE morvalens_derived_detection_events;
ALTER TABLE morvalens_derived_detection_events_new RENAME TO morvalens_derived_detection_events;

CREATE INDEX detection_events_trace_id ON morvalens_derived_detection_events (trace_id);
CREATE INDEX detection_events_body_sha256 ON morvalens_derived_detection_events (body_sha256);
CREATE INDEX detection_events_detector_ts ON morvalens_derived_detection_events (detector, ts DESC);
CREATE INDEX detection_events_erased_at ON morvalens_derived_detection_events (erased_at) WHERE erased_at IS NOT NULL;
