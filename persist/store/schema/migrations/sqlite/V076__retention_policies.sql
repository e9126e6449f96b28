-- The operator's retention policy per swept table; it starts empty.
CREATE TABLE retention_policies (
    table_name             TEXT PRIMARY KEY,
    time_column            TEXT NOT NULL DEFAULT 'ts',
    min_keep_secs          INTEGER NOT NULL,
    pressure_trigger_bytes INTEGER,
    pressure_target_bytes  INTEGER,
    interval_secs          INTEGER NOT NULL,
    updated_at             TEXT NOT NULL
);
