-- The hourly per-agent roll-up of scoring factors (numerators and denominators, never rates) and
-- its one-row refresh watermark. The roll-up starts empty; the first refresh fills it.
CREATE TABLE trace_events_factor_rollup_1h (
    bucket_start                        TEXT NOT NULL,
    agent_id_hash                       TEXT,
    deployment_domain                   TEXT,
    cohort_scope                        TEXT,
    cohort_target_id                    TEXT,
    trace_count                         INTEGER NOT NULL DEFAULT 0,
    csdma_sum                           REAL NOT NULL DEFAULT 0,
    csdma_n                             INTEGER NOT NULL DEFAULT 0,
    k_eff_sum                           REAL NOT NULL DEFAULT 0,
    k_eff_n                             INTEGER NOT NULL DEFAULT 0,
    correlation_risk_sum                REAL NOT NULL DEFAULT 0,
    correlation_risk_n                  INTEGER NOT NULL DEFAULT 0,
    override_trace_count                INTEGER NOT NULL DEFAULT 0,
    fragility_trace_count               INTEGER NOT NULL DEFAULT 0,
    conscience_fail_trace_count         INTEGER NOT NULL DEFAULT 0,
    entropy_fail_trace_count            INTEGER NOT NULL DEFAULT 0,
    coherence_fail_trace_count          INTEGER NOT NULL DEFAULT 0,
    optimization_veto_fail_trace_count  INTEGER NOT NULL DEFAULT 0,
    epistemic_humility_fail_trace_count INTEGER NOT NULL DEFAULT 0,
    audit_seq_trace_count               INTEGER NOT NULL DEFAULT 0,
    audit_sig_trace_count               INTEGER NOT NULL DEFAULT 0
);

-- NULL grouping values form one key, not many; the refresh's conflict target repeats these five
-- expressions exactly.
CREATE UNIQUE INDEX trace_events_factor_rollup_1h_key ON trace_events_factor_rollup_1h (
    bucket_start, COALESCE(agent_id_hash, ''), COALESCE(deployment_domain, ''),
    COALESCE(cohort_scope, ''), COALESCE(cohort_target_id, '')
);
CREATE INDEX trace_events_factor_rollup_1h_agent_bucket ON trace_events_factor_rollup_1h (agent_id_hash, bucket_start);

CREATE TABLE trace_events_factor_rollup_meta (
    id                INTEGER PRIMARY KEY CHECK (id = 1),
    last_refreshed_ts TEXT
);

INSERT OR IGNORE INTO trace_events_factor_rollup_meta (id, last_refreshed_ts) VALUES (1, NULL);
