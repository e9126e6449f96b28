-- Trace events, the language-model calls made while producing them, and the directory of agent
-- signing keys that trace signatures are checked against.
CREATE SCHEMA IF NOT EXISTS morvalens;

-- The time column is part of the key so that the table can be time-partitioned.
CREATE TABLE IF NOT EXISTS morvalens.trace_events (
    event_id              BIGSERIAL,
    trace_id              TEXT NOT NULL,
    thought_id            TEXT NOT NULL,
    task_id               TEXT,
    step_point            TEXT,
    event_type            TEXT NOT NULL,
    attempt_index         INT NOT NULL DEFAULT 0,
    ts                    TIMESTAMPTZ NOT NULL,
    agent_name            TEXT,
    agent_id_hash         TEXT,
    cognitive_state       TEXT,
    trace_level           TEXT NOT NULL,
    payload               JSONB NOT NULL,
    cost_llm_calls        INT,
    cost_tokens           INT,
    cost_usd              DOUBLE PRECISION,
    signature             TEXT,
    signing_key_id        TEXT,
    signature_verified    BOOLEAN NOT NULL DEFAULT FALSE,
    schema_version        TEXT,
    pii_scrubbed          BOOLEAN NOT NULL DEFAULT FALSE,
    audit_sequence_number BIGINT,
    audit_entry_hash      TEXT,
    audit_signature       TEXT,
    PRIMARY KEY (event_id, ts)
);

-- Every event insert names exactly these columns as its conflict target; the agent hash leads so
-- that one agent cannot suppress another's events by reusing its identifiers.
CREATE UNIQUE INDEX IF NOT EXISTS trace_events_dedup
    ON morvalens.trace_events (agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts);
CREATE INDEX IF NOT EXISTS trace_events_journey ON morvalens.trace_events (thought_id, ts);
CREATE INDEX IF NOT EXISTS trace_events_agent_ts ON morvalens.trace_events (agent_name, ts DESC);
CREATE INDEX IF NOT EXISTS trace_events_type_ts ON morvalens.trace_events (event_type, ts DESC);
CREATE INDEX IF NOT EXISTS trace_events_audit_seq ON morvalens.trace_events (audit_sequence_number)
    WHERE audit_sequence_number IS NOT NULL;

CREATE TABLE IF NOT EXISTS morvalens.trace_llm_calls (
    call_id              BIGSERIAL,
    trace_id             TEXT NOT NULL,
    thought_id           TEXT NOT NULL,
    task_id              TEXT,
    parent_event_id      BIGINT,
    parent_event_type    TEXT,
    parent_attempt_index INT,
    attempt_index        INT NOT NULL DEFAULT 0,
    ts                   TIMESTAMPTZ NOT NULL,
    duration_ms          DOUBLE PRECISION,
    handler_name         TEXT,
    service_name         TEXT,
    model                TEXT,
    base_url             TEXT,
    response_model       TEXT,
    prompt_tokens        INT,
    completion_tokens    INT,
    prompt_bytes         INT,
    completion_bytes     INT,
    cost_usd             DOUBLE PRECISION,
    status               TEXT,
    error_class          TEXT,
    attempt_count        INT,
    retry_count          INT,
    prompt_hash          TEXT,
    prompt               TEXT,
    response_text        TEXT,
    PRIMARY KEY (call_id, ts)
);

CREATE INDEX IF NOT EXISTS trace_llm_calls_thought ON morvalens.trace_llm_calls (thought_id, ts);
CREATE INDEX IF NOT EXISTS trace_llm_calls_parent ON morvalens.trace_llm_calls (parent_event_id);
CREATE INDEX IF NOT EXISTS trace_llm_calls_model_ts ON morvalens.trace_llm_calls (model, ts DESC);
-- A missing status counts as not 'ok'.
CREATE INDEX IF NOT EXISTS trace_llm_calls_status_ts ON morvalens.trace_llm_calls (status, ts DESC)
    WHERE status IS DISTINCT FROM 'ok';

CREATE TABLE IF NOT EXISTS morvalens.accord_public_keys (
    key_id            TEXT PRIMARY KEY,
    public_key_base64 TEXT NOT NULL,
    algorithm         TEXT,
    description       TEXT,
    created_at        TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    expires_at        TIMESTAMPTZ,
    revoked_at        TIMESTAMPTZ,
    revoked_reason    TEXT,
    added_by          TEXT
);

-- Where TimescaleDB is installed the two trace tables become hypertables in one-day chunks.
DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'timescaledb') THEN
        PERFORM create_hypertable('morvalens.trace_events', 'ts',
                                  chunk_time_interval => INTERVAL '1 day', if_not_exists => TRUE);
    END IF;
END
$$;

DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'timescaledb') THEN
        PERFORM create_hypertable('morvalens.trace_llm_calls', 'ts',
                                  chunk_time_interval => INTERVAL '1 day', if_not_exists => TRUE);
    END IF;
END
$$;
