-- The scrub envelope: what the content hashed to before scrubbing, and the storing node's
-- signature over the scrubbed content.
ALTER TABLE trace_events ADD COLUMN original_content_hash TEXT;
ALTER TABLE trace_events ADD COLUMN scrub_signature TEXT;
ALTER TABLE trace_events ADD COLUMN scrub_key_id TEXT;
ALTER TABLE trace_events ADD COLUMN scrub_timestamp TEXT;

CREATE INDEX trace_events_scrub_key ON trace_events (scrub_key_id, ts DESC) WHERE scrub_signature IS NOT NULL;
