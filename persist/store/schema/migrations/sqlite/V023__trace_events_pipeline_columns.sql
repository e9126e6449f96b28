-- Output of the post-ingest pipeline; NULL on rows no pipeline ran on.
ALTER TABLE trace_events ADD COLUMN extracted_features TEXT;
ALTER TABLE trace_events ADD COLUMN classifications TEXT;
ALTER TABLE trace_events ADD COLUMN pipeline_metadata TEXT;
