-- Output of the post-ingest pipeline; NULL on rows no pipeline ran on.
ALTER TABLE morvalens.trace_events
    ADD COLUMN IF NOT EXISTS extracted_features JSONB,
    ADD COLUMN IF NOT EXISTS classifications JSONB,
    ADD COLUMN IF NOT EXISTS pipeline_metadata JSONB;

COMMENT ON COLUMN morvalens.trace_events.extracted_features IS
    'Typed feature set from the post-ingest pipeline; NULL when no pipeline ran on the row.';
COMMENT ON COLUMN morvalens.trace_events.classifications IS
    'Per trace component, the content-class matches the pipeline found in it.';
COMMENT ON COLUMN morvalens.trace_events.pipeline_metadata IS
    'Pipeline stages run, per-stage timings and the reference to the pipeline sidecar envelope.';
