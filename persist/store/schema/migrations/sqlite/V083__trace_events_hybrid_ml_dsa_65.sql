-- The producer's post-quantum half of a trace signature; NULL on older and pre-verified rows.
ALTER TABLE trace_events ADD COLUMN signature_ml_dsa_65 TEXT;
ALTER TABLE trace_events ADD COLUMN pubkey_ml_dsa_65 TEXT;
ALTER TABLE trace_events ADD COLUMN pqc_key_id TEXT;

CREATE INDEX trace_events_pqc_key ON trace_events (pqc_key_id, ts DESC) WHERE signature_ml_dsa_65 IS NOT NULL;
