-- Who established a trace's authenticity: the store itself, or an upstream edge verifier.
ALTER TABLE morvalens.trace_events ADD COLUMN IF NOT EXISTS verification_source TEXT NOT NULL DEFAULT 'persist'
    CHECK (verification_source IN ('persist', 'edge'));
COMMENT ON COLUMN morvalens.trace_events.verification_source IS
    'persist: the store verified the signature; edge: an upstream edge verifier attested the batch.';
