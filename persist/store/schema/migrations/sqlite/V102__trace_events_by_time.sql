-- The scoring rollup's refresh reads the events from its refold bound on and the newest event
-- time: without an index led by the time each refresh read the whole table.
CREATE INDEX IF NOT EXISTS trace_events_ts ON trace_events (ts);
