-- The producer's post-quantum half of a trace signature; NULL on older and pre-verified rows.
ALTER TABLE morvalens.trace_events
    ADD COLUMN IF NOT EXISTS signature_ml_dsa_65 TEXT,
    ADD COLUMN IF NOT EXISTS pubkey_ml_dsa_65 TEXT,
    ADD COLUMN IF NOT EXISTS pqc_key_id TEXT;

CREATE INDEX IF NOT EXISTS trace_events_pqc_key ON morvalens.trace_events (pqc_key_id, ts DESC)
    WHERE signature_ml_dsa_65 IS NOT NULL;
