-- Who established a trace's authenticity: the store itself, or an upstream edge verifier.
ALTER TABLE trace_events ADD COLUMN verification_source TEXT NOT NULL DEFAULT 'persist'
    CHECK (verification_source IN ('persist', 'edge'));
