-- The scrub envelope: what the content hashed to before scrubbing, and the storing node's
-- signature over the scrubbed content.
ALTER TABLE morvalens.trace_events
    ADD COLUMN IF NOT EXISTS original_content_hash TEXT,
    ADD COLUMN IF NOT EXISTS scrub_signature TEXT,
    ADD COLUMN IF NOT EXISTS scrub_key_id TEXT,
    ADD COLUMN IF NOT EXISTS scrub_timestamp TIMESTAMPTZ;

CREATE INDEX IF NOT EXISTS trace_events_scrub_key ON morvalens.trace_events (scrub_key_id, ts DESC)
    WHERE scrub_signature IS NOT NULL;
