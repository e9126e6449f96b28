-- An agent's trace erasure in progress. It is written, and committed, before the first row goes:
-- the rows then go in short transactions, each adding its counts here, and the last one removes
-- this row and writes the audit. A row found here belongs to an erasure that did not end (a crash,
-- a failed turn): the next erasure of the same subject goes on from it with the same time.
CREATE TABLE IF NOT EXISTS trace_erasures_pending (
    agent_id_hash               TEXT NOT NULL,
    every_key                   INTEGER NOT NULL CHECK (every_key IN (0, 1)),
    signing_key_id              TEXT NOT NULL,  -- '' when every_key
    erased_at                   TEXT NOT NULL,
    events_from_ts              TEXT,           -- the events up to here are gone (per key)
    federation_key_done         INTEGER NOT NULL DEFAULT 0,
    trace_events                INTEGER NOT NULL DEFAULT 0,
    trace_llm_calls             INTEGER NOT NULL DEFAULT 0,
    detection_events_tombstoned INTEGER NOT NULL DEFAULT 0,
    federation_keys             INTEGER NOT NULL DEFAULT 0,
    federation_attestations     INTEGER NOT NULL DEFAULT 0,
    federation_revocations      INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (agent_id_hash, every_key, signing_key_id)
);

-- Each turn deletes the LLM calls of the traces it emptied: by trace, not by reading every call.
CREATE INDEX IF NOT EXISTS trace_llm_calls_trace ON trace_llm_calls (trace_id);
