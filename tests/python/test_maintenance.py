"""Engine maintenance on SQLite and PostgreSQL: retention policies and the retention pass, the
archive of expired rows, the audit-chain prune, the vacuum and the umbrella. Rows are written
straight into the store's tables; each case checks what is left afterwards."""

import json
import re
import uuid

import pytest

from support import pg_sql, sqlite_sql
from test_drift_scoring import store  # noqa: F401  (the two-backend fixture)

FLAT = '{"min_keep_secs":604800,"time_column":"ts","interval_secs":86400}'


def _count(store, table, where="TRUE"):
    if store.kind == "sqlite":
        return sqlite_sql(store.sqlite_path, f"SELECT count(*) FROM {store.table(table)} WHERE {where}")[0][0]
    return int(pg_sql(f"SELECT count(*) FROM {table} WHERE {where}")[0])


def _trace_table(store):
    return "morvalens.trace_events" if store.kind == "postgres" else "trace_events"


@pytest.fixture
def clean(store):
    if store.kind == "postgres":
        store.execute("DELETE FROM morvalens.retention_policies; DELETE FROM morvalens.audit_log; "
                      "DELETE FROM morvalens.audit_archives; DELETE FROM morvalens_secrets.access_log")
    return store


# ---- policies ----

def test_policies_round_trip(clean):
    e = clean.engine
    table = _trace_table(clean)
    assert e.list_retention() == "[]"
    assert e.get_retention(table) is None
    assert e.set_retention(table, 604800, "ts") is None
    assert e.get_retention(table) == FLAT
    e.set_retention(table, 604800, "ts", 1000000, 800000, 3600)
    gated = ('{"min_keep_secs":604800,"time_column":"ts","pressure_trigger_bytes":1000000,'
             '"pressure_target_bytes":800000,"interval_secs":3600}')
    assert e.get_retention(table) == gated
    assert json.loads(e.list_retention()) == [{"table_name": table, "policy": json.loads(gated)}]
    e.set_retention(table, 2**63 - 1, "ts")  # the largest storable floor reads back unchanged
    assert json.loads(e.get_retention(table))["min_keep_secs"] == 2**63 - 1


@pytest.mark.parametrize("name", ["trace_events", "morvalens.trace_events"])
def test_a_policy_names_its_table_by_either_backends_name(clean, name):
    e = clean.engine
    e.set_retention(name, 604800, "ts")
    assert e.get_retention("trace_events") == e.get_retention("morvalens.trace_events") == FLAT
    assert [row["table_name"] for row in json.loads(e.list_retention())] == [_trace_table(clean)]


# The caller's mistakes are refusals with a short token, the detail saying what was wrong.
@pytest.mark.parametrize("args, raised, token", [
    (("federation_keys", 60, "valid_until"), "Refused", "maintenance_invalid_argument"),  # not retention-managed
    (("retention_policies", 60, "updated_at"), "Refused", "maintenance_invalid_argument"),
    (("Trace-Events", 60, "ts"), "Refused", "maintenance_invalid_argument"),  # not an identifier
    ((None, 60, "ts; DROP TABLE x"), "Refused", "maintenance_invalid_argument"),
    ((None, 60, "thought_id"), "Refused", "maintenance_invalid_argument"),  # a column retention may not judge by
    ((None, 2**63, "ts"), "Refused", "maintenance_invalid_argument"),  # beyond the stored column
    ((None, 60, "ts", 2**63), "Refused", "maintenance_invalid_argument"),
    ((None, -1, "ts"), "Refused", "invalid_argument"),
    ((None, 60, "ts", None, -1), "Refused", "invalid_argument"),
    ((None, 2**64, "ts"), "Refused", "invalid_argument"),
    ((None, "60", "ts"), TypeError, None),
])
def test_set_retention_refusals(clean, mp, args, raised, token):
    args = (args[0] or _trace_table(clean),) + args[1:]
    expected = getattr(mp, raised) if isinstance(raised, str) else raised
    with pytest.raises(expected) as refused:
        clean.engine.set_retention(*args)
    if token:
        error = refused.value
        assert isinstance(error, ValueError) and str(error) == error.token == token, repr(error)
        assert error.detail and error.__notes__[0].startswith(error.detail), (error.detail, error.__notes__)
    assert clean.engine.list_retention() == "[]"


def test_a_damaged_policy_row_is_a_permanent_store_fault(clean, mp):
    """A stored number that does not read is no passing state: Permanent, its token the text, the
    column named in the note."""
    table = _trace_table(clean)
    clean.engine.set_retention(table, 60, "ts")
    clean.execute(f"UPDATE {clean.table('morvalens.retention_policies')} SET min_keep_secs = -5")
    with pytest.raises(mp.PermanentBackendError) as raised:
        clean.engine.get_retention(table)
    error = raised.value
    assert str(error) == "maintenance_backend" and error.token == "maintenance_backend", repr(error)
    assert not isinstance(error, mp.Transient)
    (note,) = error.__notes__
    assert note.startswith("store_fault: ") and "min_keep_secs is negative" in note, note


def test_interval_none_is_refused(clean):
    with pytest.raises(TypeError):
        clean.engine.set_retention(_trace_table(clean), 60, "ts", interval_secs=None)


# ---- the pass ----

NOW = "2026-03-01T12:00:00Z"


def _aged_events(store):
    store.events([
        {"trace_id": "old", "ts": "2026-02-27T12:00:00+00:00"},
        {"trace_id": "edge", "ts": "2026-02-28T12:00:00+00:00"},   # exactly at the cutoff: kept
        {"trace_id": "new", "ts": "2026-03-01T11:00:00+00:00"},
    ])


@pytest.mark.parametrize("now", [NOW, "2026-03-01T14:00:00+02:00", "2026-03-01 12:00:00Z"])
def test_run_retention_deletes_below_the_cutoff(clean, now):
    _aged_events(clean)
    table = _trace_table(clean)
    clean.engine.set_retention(table, 86400, "ts")
    reports = json.loads(clean.engine.run_retention(now))
    assert [(r["table_name"], r["swept"], r["rows_deleted"], r["exhausted"]) for r in reports] == [
        (table, True, 1, False)]
    assert reports[0]["db_size_bytes"] > 0
    assert _count(clean, table) == 2


def test_pressure_gate(clean):
    _aged_events(clean)
    table = _trace_table(clean)
    clean.engine.set_retention(table, 86400, "ts", 2**62, 0)
    [idle] = json.loads(clean.engine.run_retention(NOW))
    assert (idle["swept"], idle["rows_deleted"], idle["exhausted"]) == (False, 0, False)
    clean.engine.set_retention(table, 86400, "ts", 1, 0)
    [swept] = json.loads(clean.engine.run_retention(NOW))
    assert (swept["swept"], swept["rows_deleted"], swept["exhausted"]) == (True, 1, True)


def test_a_stored_unmanaged_policy_fails_the_pass(clean, mp):
    clean.execute(f"INSERT INTO {clean.table('morvalens.retention_policies')} (table_name, time_column, "
                  "min_keep_secs, interval_secs, updated_at) VALUES ('federation_keys', 'valid_until', 0, 1, "
                  "'2026-01-01T00:00:00+00:00')")
    with pytest.raises(mp.Permanent, match="not managed by retention"):
        clean.engine.run_retention(NOW)


@pytest.mark.parametrize("now", ["2026-01-01", "yesterday", "2026-01-01T00:00:00"])
def test_run_retention_needs_an_rfc3339_now(clean, now):
    with pytest.raises(ValueError, match="^run_retention: `now` must be RFC 3339: "):
        clean.engine.run_retention(now)


def test_run_retention_without_policies(clean):
    assert clean.engine.run_retention() == "[]"


# ---- archive ----

def test_archive_reports_every_module(clean):
    # A first pass takes what earlier tests on this database left past its time (an expired key).
    clean.engine.maintenance_archive_expired()
    report = json.loads(clean.engine.maintenance_archive_expired())
    assert report == {"per_module": {"federation_keys_expired": 0, "incidents": 0, "secrets_access_log": 0,
                                     "telemetry": 0}, "total_removed": 0}


def test_archive_never_reaches_into_the_last_month_of_the_access_log(clean):
    table = clean.table("morvalens_secrets.access_log")
    if clean.kind == "postgres":
        ages = "(now() - interval '40 days'), (now() - interval '1 day')"
        clean.execute(f"INSERT INTO {table} (accessor, operation, success, created_at) VALUES "
                      f"('a', 'store', TRUE, now() - interval '40 days'), ('b', 'store', TRUE, "
                      f"now() - interval '1 day')")
        del ages
    else:
        clean.execute(f"INSERT INTO {table} (accessor, operation, success, created_at) VALUES "
                      "('a', 'store', 1, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-40 days')), "
                      "('b', 'store', 1, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 days'))")
    report = json.loads(clean.engine.maintenance_archive_expired(0))
    assert report["per_module"]["secrets_access_log"] == 1
    assert _count(clean, "morvalens_secrets.access_log") == 1


@pytest.mark.parametrize("window, raised", [(-1, ValueError), (2**64, ValueError), ("60", TypeError)])
def test_archive_window_refusals(clean, window, raised):
    with pytest.raises(raised):
        clean.engine.maintenance_archive_expired(window)


# ---- audit-chain prune ----

def _audit(store, tenant, seq, recorded_at):
    entry_hash = bytes([seq]) * 32
    if store.kind == "postgres":
        blob = lambda b: "'\\x" + b.hex() + "'::bytea"
        store.execute(
            "INSERT INTO morvalens.audit_log (entry_id, sequence_number, tenant_id, actor_id, action_type, "
            "subject_kind, subject_id, payload, prev_hash, entry_hash, recorded_at, signature, signing_key_id, "
            f"persist_row_hash) VALUES ('{uuid.uuid4()}', {seq}, '{tenant}', 'actor', 'system_event', 'k', 's', '{{}}', "
            f"{blob(bytes(32))}, {blob(entry_hash)}, '{recorded_at}', 'sig', 'key', 'h')")
    else:
        store.execute(
            "INSERT INTO morvalens_audit_log (entry_id, sequence_number, tenant_id, actor_id, action_type, "
            "subject_kind, subject_id, payload, prev_hash, entry_hash, recorded_at, signature, signing_key_id, "
            f"persist_row_hash) VALUES ('{uuid.uuid4()}', {seq}, '{tenant}', 'actor', 'system_event', 'k', 's', '{{}}', "
            f"x'{bytes(32).hex()}', x'{entry_hash.hex()}', '{recorded_at}', 'sig', 'key', 'h')")


def test_prune_archives_the_old_prefix_of_one_tenant(clean):
    for seq, day in [(1, 1), (2, 2), (3, 3), (4, 20)]:
        _audit(clean, "t1", seq, f"2026-01-{day:02d}T00:00:00+00:00")
    _audit(clean, "t2", 1, "2026-01-01T00:00:00+00:00")
    report = json.loads(clean.engine.maintenance_prune_audit_chain("t1", "2026-01-10T00:00:00Z"))
    assert report["entries_removed"] == 3
    assert uuid.UUID(report["new_anchor_id"])
    assert _count(clean, "morvalens.audit_log", "tenant_id = 't1'") == 1
    assert _count(clean, "morvalens.audit_log", "tenant_id = 't2'") == 1
    assert _count(clean, "morvalens.audit_archives", "rows_archived = 3") == 1
    # Nothing older is left: the second prune removes nothing and anchors nothing.
    again = clean.engine.maintenance_prune_audit_chain("t1", "2026-01-10T00:00:00Z")
    assert again == '{"entries_removed":0,"new_anchor_id":null}'


def test_prune_stops_at_the_first_young_entry(clean):
    # Entry 2 carries a late time: only entry 1 leaves, so the live chain stays contiguous.
    for seq, day in [(1, 1), (2, 25), (3, 3)]:
        _audit(clean, "t1", seq, f"2026-01-{day:02d}T00:00:00+00:00")
    report = json.loads(clean.engine.maintenance_prune_audit_chain("t1", "2026-01-10T00:00:00Z"))
    assert report["entries_removed"] == 1


@pytest.mark.parametrize("before", ["2026-01-01", "2026-01-01T00:00:00", "soon"])
def test_prune_needs_an_rfc3339_before(clean, before):
    with pytest.raises(ValueError, match="^maintenance_prune_audit_chain: `before` must be RFC 3339: "):
        clean.engine.maintenance_prune_audit_chain("", before)


# ---- vacuum and the umbrella ----

def test_vacuum_and_maintain(clean):
    vacuum = json.loads(clean.engine.maintenance_vacuum())
    assert vacuum["dialect"] == clean.kind and vacuum["elapsed_ms"] >= 0
    report = json.loads(clean.engine.maintain())
    assert list(report) == ["vacuum", "archive", "started_at", "elapsed_ms"]
    assert report["vacuum"]["dialect"] == clean.kind
    assert set(report["archive"]["per_module"]) == {"telemetry", "secrets_access_log", "incidents",
                                                    "federation_keys_expired"}
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z", report["started_at"])
    assert report["elapsed_ms"] >= report["vacuum"]["elapsed_ms"]


@pytest.mark.parametrize("call", [
    lambda e: e.maintain(), lambda e: e.maintenance_vacuum(), lambda e: e.list_retention(),
    lambda e: e.run_retention("not a time"), lambda e: e.maintenance_prune_audit_chain("t", "bad"),
])
def test_a_closed_engine_refuses(clean, mp, call):
    clean.engine.close()
    with pytest.raises(mp.EngineClosed):
        call(clean.engine)
