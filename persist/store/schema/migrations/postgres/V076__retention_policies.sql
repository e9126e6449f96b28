-- The operator's retention policy per swept table; it starts empty.
CREATE TABLE IF NOT EXISTS morvalens.retention_policies (
    table_name             TEXT PRIMARY KEY,
    time_column            TEXT NOT NULL DEFAULT 'ts',
    min_keep_secs          BIGINT NOT NULL,
    pressure_trigger_bytes BIGINT,
    pressure_target_bytes  BIGINT,
    interval_secs          BIGINT NOT NULL,
    updated_at             TIMESTAMPTZ NOT NULL
);
