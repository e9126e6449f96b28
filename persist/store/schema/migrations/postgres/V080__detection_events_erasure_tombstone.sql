-- Detections survive the erasure of the traces they describe as tombstones: the three columns
-- that link a row to the subject become nullable and erased_at marks the tombstone. No check
-- changes: a check over a NULL column passes.
ALTER TABLE morvalens_derived.detection_events
    ALTER COLUMN trace_id DROP NOT NULL,
    ALTER COLUMN body_sha256 DROP NOT NULL,
    ALTER COLUMN canonical_bytes DROP NOT NULL,
    ADD COLUMN IF NOT EXISTS erased_at TIMESTAMPTZ;

CREATE INDEX IF NOT EXISTS detection_events_erased_at ON morvalens_derived.detection_events (erased_at)
    WHERE erased_at IS NOT NULL;

COMMENT ON COLUMN morvalens_derived.detection_events.erased_at IS
    'When the row was tombstoned by an erasure of its traces; NULL for live rows.';
