"""Engine reads over trace counts, audit chains, override rates, drift and scoring factors, on
SQLite and PostgreSQL. Trace events are written straight into the store's table (the reads do not
care how they got there); each case is one table of rows and the figures the reads must give."""

import json

import pytest

from support import as_postgres_url, pg_dsn_of, pg_sql, pg_url, sqlite_sql, unique

WINDOW = {"since": "2026-01-01T00:00:00Z", "until": "2026-02-01T00:00:00Z"}
W = json.dumps(WINDOW)


def _quote(value):
    if value is None:
        return "NULL"
    if isinstance(value, bool):
        return "TRUE" if value else "FALSE"
    if isinstance(value, int):
        return str(value)
    return "'" + str(value).replace("'", "''") + "'"


class Store:
    """Writes rows into the engine's own database: through its own SQLite library, psql on the server."""

    def __init__(self, kind, sqlite_path=None):
        self.kind, self.sqlite_path = kind, sqlite_path

    def execute(self, sql):
        if self.kind == "sqlite":
            sqlite_sql(self.sqlite_path, sql)
        else:
            pg_sql(sql)

    def table(self, name):
        """The backend's name of a table named by its Postgres name."""
        if self.kind == "postgres":
            return name
        return {"morvalens.trace_events": "trace_events",
                "morvalens.retention_policies": "retention_policies"}.get(name, name.replace(".", "_"))

    def events(self, rows):
        columns = ["trace_id", "thought_id", "event_type", "ts", "agent_name", "agent_id_hash", "trace_level",
                   "payload", "deployment_domain", "cohort_scope", "cohort_target_id", "audit_sequence_number",
                   "audit_signature", "audit_entry_hash"]
        values = []
        for i, row in enumerate(rows):
            full = {"thought_id": f"th-{i}", "trace_level": "generic", "payload": {}, "cohort_scope": "federation",
                    "agent_id_hash": "agent-a", "event_type": "DMA_RESULTS", "ts": "2026-01-10T00:00:00+00:00"}
            full.update(row)
            full["payload"] = json.dumps(full["payload"])
            values.append("(" + ", ".join(_quote(full.get(c)) for c in columns) + ")")
        if values:
            self.execute(f"INSERT INTO {self.table('morvalens.trace_events')} ({', '.join(columns)}) VALUES "
                         + ", ".join(values))


@pytest.fixture(params=["sqlite", "postgres"])
def store(request, data_dir):
    import morva_persist
    from conftest import SIGNING_KEY_ID
    if request.param == "sqlite":
        path = data_dir / "engine.db"
        engine = morva_persist.Engine(f"sqlite:///{path}", SIGNING_KEY_ID)
        writer = Store("sqlite", sqlite_path=str(path))
    else:
        url = pg_url()
        if url is None:
            pytest.skip("MORVA_TEST_PG_DSN is not set")
        engine = morva_persist.Engine(url, SIGNING_KEY_ID)
        writer = Store("postgres")
        writer.execute("DELETE FROM morvalens.trace_events; DELETE FROM morvalens.trace_events_factor_rollup_1h")
    writer.engine = engine
    yield writer
    engine.close(force=True)


def ts(day, hour=0):
    return f"2026-01-{day:02d}T{hour:02d}:00:00+00:00"


# ---- counts ----

OVERRIDE = {"action_was_overridden": True}
COUNT_ROWS = [
    {"trace_id": "t1", "agent_name": "alpha", "event_type": "CONSCIENCE_RESULT", "payload": OVERRIDE},
    {"trace_id": "t1", "agent_name": "alpha", "event_type": "CONSCIENCE_RESULT", "payload": OVERRIDE,
     "ts": ts(11)},
    {"trace_id": "t2", "agent_name": "beta", "event_type": "CONSCIENCE_RESULT",
     "payload": {"action_was_overridden": False}},
    # A text flag and an odd number count on neither backend, and fail no read.
    {"trace_id": "t3", "agent_name": "alpha", "event_type": "CONSCIENCE_RESULT",
     "payload": {"action_was_overridden": "true"}},
    {"trace_id": "t4", "agent_name": "alpha", "event_type": "CONSCIENCE_RESULT",
     "payload": {"action_was_overridden": 2}},
    # Visible to no anonymous caller.
    {"trace_id": "t5", "agent_name": "gamma", "event_type": "CONSCIENCE_RESULT", "payload": OVERRIDE,
     "cohort_scope": "self", "cohort_target_id": "someone"},
    # Outside the window below.
    {"trace_id": "t6", "agent_name": "delta", "ts": "2025-12-01T00:00:00+00:00"},
]


@pytest.mark.parametrize("method, filter_, expected", [
    ("count_traces", {}, 5),
    ("count_traces", {"time_window": WINDOW}, 4),
    ("count_traces", {"agent_name": "alpha"}, 3),
    ("count_overrides", {}, 1),
    ("count_overrides", {"agent_name": "beta"}, 0),
    ("count_identity_changes", {}, 2),  # alpha, beta, delta
    ("count_identity_changes", {"time_window": WINDOW}, 1),
    ("count_identity_changes", {"agent_name": "nobody"}, 0),
])
def test_counts(store, method, filter_, expected):
    store.events(COUNT_ROWS)
    assert getattr(store.engine, method)(json.dumps(filter_)) == expected


# ---- audit chain ----

def _chain(seqs, agent="agent-a", **extra):
    return [dict({"trace_id": f"c{i}", "agent_id_hash": agent, "audit_sequence_number": s,
                  "ts": ts(2 + i), "audit_signature": "sig", "audit_entry_hash": "h"}, **extra)
            for i, s in enumerate(seqs)]


@pytest.mark.parametrize("seqs, filter_, expected", [
    ([1, 2, 3, 5, 6, 9], {"agent_id_hash": "agent-a"}, {"audit_total": 6, "audit_signed": 6, "audit_hashed": 6,
                                                         "gap_count": 2}),
    ([1, 2, 3, 5, 6, 9], {}, {"audit_total": 6, "audit_signed": 6, "audit_hashed": 6, "gap_count": 0}),
    ([4, 4, 5], {"agent_id_hash": "agent-a"}, {"audit_total": 3, "audit_signed": 3, "audit_hashed": 3,
                                                "gap_count": 0}),
    ([], {"agent_id_hash": "agent-a"}, {"audit_total": 0, "audit_signed": 0, "audit_hashed": 0, "gap_count": 0}),
])
def test_aggregate_audit_chain(store, seqs, filter_, expected):
    store.events(_chain(seqs) + [{"trace_id": "plain", "audit_signature": "sig"}])
    got = json.loads(store.engine.aggregate_audit_chain(json.dumps(filter_)))
    expected = dict(expected, audit_signed=expected["audit_signed"] + 1)
    assert got == expected


@pytest.mark.parametrize("seqs, gaps", [
    ([5, 6, 7], []),
    ([5, 8], [(5, 8)]),
    ([3, 7, 8, 12], [(3, 7), (8, 12)]),
    ([5, 5, 9], [(5, 9)]),
    ([-3, 0], [(-3, 0)]),
])
def test_hash_chain_gaps(store, seqs, gaps):
    store.events(_chain(seqs) + _chain([100, 200], agent="agent-b"))
    got = json.loads(store.engine.hash_chain_gaps("agent-a", W, None))
    assert [(g["gap_start_seq"], g["gap_end_seq"]) for g in got] == gaps
    assert all(g["agent_id_hash"] == "agent-a" for g in got)
    if gaps == [(5, 8)]:
        assert (got[0]["gap_start_ts"], got[0]["gap_end_ts"]) == ("2026-01-02T00:00:00Z", "2026-01-03T00:00:00Z")


def test_hash_chain_gaps_hidden_rows_are_missing_numbers(store):
    store.events(_chain([1, 3]) + [{"trace_id": "h", "audit_sequence_number": 2, "ts": ts(20),
                                    "cohort_scope": "self", "cohort_target_id": "x"}])
    got = json.loads(store.engine.hash_chain_gaps("agent-a", W, None))
    assert [(g["gap_start_seq"], g["gap_end_seq"]) for g in got] == [(1, 3)]


# ---- override rates ----

def _traces(agent, overridden, total):
    rows = []
    for i in range(total):
        rows.append({"trace_id": f"{agent}-{i}", "agent_id_hash": agent, "agent_name": agent.upper(),
                     "deployment_domain": "medical", "event_type": "CONSCIENCE_RESULT",
                     "payload": {"action_was_overridden": i < overridden}})
    return rows


def test_conscience_override_rates(store):
    rows = _traces("a", 2, 4) + _traces("b", 1, 1) + _traces("c", 0, 5)
    rows.append({"trace_id": "other", "deployment_domain": "legal", "event_type": "CONSCIENCE_RESULT",
                 "payload": OVERRIDE})
    rows.append({"trace_id": "noagent", "agent_id_hash": None, "deployment_domain": "medical"})
    store.events(rows)
    got = json.loads(store.engine.conscience_override_rates("medical", W, None))
    assert [(r["agent_id_hash"], r["override_count"], r["trace_count"]) for r in got] == [
        ("b", 1, 1), ("a", 2, 4), ("c", 0, 5)]
    assert [r["override_rate"] for r in got] == [1.0, 0.5, 0.0]
    assert all(r["domain_avg_rate"] == pytest.approx(0.3) for r in got)
    assert [r["multiple_of_domain_avg"] for r in got] == pytest.approx([10 / 3, 5 / 3, 0.0])
    assert got[0]["agent_name"] == "B" and got[0]["deployment_domain"] == "medical"
    assert store.engine.conscience_override_rates("nowhere", W, None) == "[]"


# ---- drift and scoring factors ----

BASELINE = {"since": "2026-01-01T00:00:00Z", "until": "2026-01-10T00:00:00Z"}
COMPARISON = {"since": "2026-01-10T00:00:00Z", "until": "2026-01-20T00:00:00Z"}


def test_temporal_drift(store):
    rows = []
    for day, value in [(2, 0.2), (3, 0.4), (12, 0.6), (13, 0.8)]:
        rows.append({"trace_id": f"d{day}", "ts": ts(day), "payload": {"csdma_plausibility_score": value}})
    rows.append({"trace_id": "idma", "ts": ts(4), "event_type": "IDMA_RESULT", "payload": {"idma_k_eff": 3}})
    store.events(rows)
    got = json.loads(store.engine.temporal_drift("agent-a", json.dumps(BASELINE), json.dumps(COMPARISON), None))
    assert [r["deviation_metric"] for r in got] == ["csdma_plausibility"]  # idma_k_eff: baseline only
    row = got[0]
    assert row["mean_shift"] == pytest.approx(0.4)
    assert row["variance_ratio"] == pytest.approx(1.0)
    assert row["significance"] == pytest.approx(0.4 / (0.02 ** 0.5))
    assert row["baseline_window"] == BASELINE and row["comparison_window"] == COMPARISON
    assert store.engine.temporal_drift("nobody", json.dumps(BASELINE), json.dumps(COMPARISON), None) == "[]"


def test_scoring_factors_single_batch_and_stream(store):
    store.events([{"trace_id": "s1", "agent_id_hash": "busy"}, {"trace_id": "s2", "agent_id_hash": "busy"}])
    one = json.loads(store.engine.aggregate_scoring_factors("busy", W))
    assert one["agent_id_hash"] == "busy" and one["trace_count"] == 2
    batch = json.loads(store.engine.aggregate_scoring_factors_batch(json.dumps(["idle", "busy", "idle"]), W))
    assert [(a["agent_id_hash"], a["trace_count"]) for a in batch] == [("idle", 0), ("busy", 2), ("idle", 0)]
    assert store.engine.aggregate_scoring_factors_batch("[]", W) == "[]"

    stream = store.engine.aggregate_scoring_factors_stream(json.dumps(["idle", "busy"]), W)
    summary = json.loads(stream.summary())
    assert (summary["emitted"], summary["skipped"], summary["aborted"]) == (1, 1, False)
    assert list(summary) == ["emitted", "skipped", "aborted", "cache_hit", "evaluated_at_unix_ms"]
    items = [json.loads(text) for text in stream]
    assert [i["agent_id_hash"] for i in items] == ["busy"]
    assert list(stream) == []
    assert stream.summary() == json.dumps(summary, separators=(",", ":"))


# ---- refusals ----

@pytest.mark.parametrize("call, message", [
    (lambda e: e.count_traces("{"), "TraceFilter decode: "),
    (lambda e: e.count_overrides('{"trace_level": "loud"}'), "TraceFilter decode: "),
    (lambda e: e.aggregate_audit_chain("[]x"), "TraceFilter decode: "),
    (lambda e: e.hash_chain_gaps("a", '{"since": "2026-01-01T00:00:00Z"}', None), "TimeWindow decode: "),
    (lambda e: e.conscience_override_rates("d", "nope", None), "TimeWindow decode: "),
    (lambda e: e.temporal_drift("a", "bad", "bad", None), "baseline TimeWindow decode: "),
    (lambda e: e.temporal_drift("a", W, "bad", None), "comparison TimeWindow decode: "),
    (lambda e: e.aggregate_scoring_factors("a", W, "bad"), "baseline TimeWindow decode: "),
    (lambda e: e.aggregate_scoring_factors_batch('["a", 1]', W), "agent_id_hashes decode: "),
    (lambda e: e.aggregate_scoring_factors_stream("[]", "bad"), "TimeWindow decode: "),
])
def test_arguments_that_do_not_decode(store, call, message):
    with pytest.raises(ValueError) as raised:
        call(store.engine)
    assert str(raised.value).startswith(message)


def test_a_caller_the_engine_cannot_vouch_for_reads_nothing(store):
    store.events(COUNT_ROWS)
    with pytest.raises(ValueError):
        store.engine.count_traces("{}", "a-key-nobody-holds")


def test_a_closed_engine_refuses_before_decoding(store, mp):
    store.engine.close()
    for call in (lambda e: e.count_traces("{"), lambda e: e.temporal_drift("a", "bad", "bad", None),
                 lambda e: e.aggregate_scoring_factors_stream("x", "y")):
        with pytest.raises(mp.EngineClosed):
            call(store.engine)


def test_a_backend_failure_raises_read_backend(store, mp):
    if store.kind == "sqlite":
        store.execute("DROP TABLE trace_events")
        with pytest.raises(RuntimeError, match="^read_backend$"):
            store.engine.count_traces("{}")
        return
    # The shared test database keeps its tables: the table goes from a database of this test's own,
    # under the process's one engine.
    from conftest import SIGNING_KEY_ID
    store.engine.close(force=True)
    name = unique("read_backend").replace("-", "_")
    pg_sql(f"CREATE DATABASE {name}")
    engine = mp.Engine(as_postgres_url(pg_dsn_of(name)), SIGNING_KEY_ID)
    try:
        pg_sql("DROP TABLE morvalens.trace_events CASCADE", database=name)
        with pytest.raises(RuntimeError, match="^read_backend$"):
            engine.count_traces("{}")
    finally:
        engine.close(force=True)
        pg_sql(f"DROP DATABASE {name}")
