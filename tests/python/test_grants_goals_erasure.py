"""The Engine's trust-grant, node-goal, PQC-sweep, trace-erasure and trace-page methods, each on
SQLite and on the test PostgreSQL (MORVA_TEST_PG_DSN), with accepted and refused inputs. Every
test uses identifiers of its own, so the Postgres runs can share one database."""

import base64
import hashlib
import json
import os
import uuid

import pytest

import morva_persist as mp
from support import b64, fresh_pubkey_b64, key_granting_members, refused, register_key, unique


def _engine(data_dir, dsn, pqc=True):
    kwargs = {"pqc_sweep_on_init": False}
    (data_dir / "ed.seed").write_bytes(os.urandom(32))
    kwargs.update(local_key_id="node", local_key_path=str(data_dir / "ed.seed"))
    if pqc:
        (data_dir / "pq.seed").write_bytes(os.urandom(32))
        kwargs.update(local_pqc_key_id="node-pq", local_pqc_key_path=str(data_dir / "pq.seed"))
    return mp.Engine(dsn, "keyring-key", **kwargs)


@pytest.fixture(params=["sqlite", "postgres"])
def dsn(request):
    return request.getfixturevalue("sqlite_dsn" if request.param == "sqlite" else "pg_dsn")


@pytest.fixture
def engine(data_dir, dsn):
    e = _engine(data_dir, dsn)
    yield e
    e.close(force=True)


@pytest.fixture
def node(engine):
    """The node's own key id, registered in the directory."""
    return engine.register_self_federation_key("user", unique("ref"))


def register(engine, key_id, identity_type="agent", identity_ref="ref"):
    """A key row under `key_id` carrying the engine's local keys, hybrid-signed by them."""
    envelope = {"key": key_id, "pubkey_ml_dsa_65_base64": engine.local_pqc_public_key_b64(),
                **key_granting_members(key_id, identity_type, identity_ref, "2024-01-01T00:00:00Z")}
    body = engine.canonicalize_envelope(json.dumps(envelope))
    ed = engine.local_sign(body)
    engine.register_federation_key(json.dumps({"record": {
        "key_id": key_id, "pubkey_ed25519_base64": engine.local_public_key_b64(), "algorithm": "hybrid",
        "identity_type": identity_type, "identity_ref": identity_ref, "valid_from": "2024-01-01T00:00:00Z",
        "registration_envelope": envelope, "original_content_hash": hashlib.sha256(body).hexdigest(),
        "scrub_signature_classical": b64(ed), "scrub_key_id": key_id, "scrub_timestamp": "2024-01-01T00:00:00Z",
        "persist_row_hash": "", "roles": [], "pubkey_ml_dsa_65_base64": engine.local_pqc_public_key_b64(),
        "scrub_signature_pqc": b64(engine.local_pqc_sign(body + ed)), "pqc_completed_at": "2024-01-01T00:00:00Z",
    }}))
    return key_id


# ---- trust grants -------------------------------------------------------------------------------

# Grants are temporary and end revoked, so the shared Postgres database lists none of them as
# active afterwards (other suites list the trusted keys of that database).
def grant(key, by, **extra):
    body = {"key": key, "trust_type": "temporary", "trust_relationship": "direct", "trusted_by": by}
    body.update(extra)
    return json.dumps(body)


def test_trust_grants_need_a_grantor_with_authority(engine, node):
    grantee, peer = register(engine, unique("grantee")), register(engine, unique("peer"))
    invalid = "federation_invalid_argument"
    cases = [
        ("a grantor nobody registered", grant(grantee, "ghost"), ValueError, invalid),
        ("a registered key without standing", grant(grantee, peer), ValueError, invalid),
        ("self-trust", grant(node, node), ValueError, invalid),
        ("registry without domains", grant(grantee, node, trust_relationship="registry"), ValueError, invalid),
        ("direct with domains", grant(grantee, node, trust_domains=[]), ValueError, invalid),
        ("an unregistered grantee", grant(unique("nobody"), node), ValueError, invalid),
        ("not JSON", "{", ValueError, "TrustGrant JSON decode: "),
        ("a missing member", json.dumps({"key": grantee}), ValueError, "TrustGrant JSON decode: "),
        ("an unknown trust type", grant(grantee, node, trust_type="Partnered"), ValueError, "TrustGrant JSON decode: "),
    ]
    for name, text, exception, message in cases:
        refused(lambda: engine.federation_grant_trust(text), exception, message)
        assert engine.federation_lookup_trust(grantee) is None, name
    assert engine.federation_grant_trust(grant(grantee, node)) is None
    row = json.loads(engine.federation_lookup_trust(grantee))
    assert list(row) == ["key", "trust_type", "trust_relationship", "trusted_by", "trusted_at"]
    assert (row["key"], row["trust_type"], row["trusted_by"]) == (grantee, "temporary", node)
    assert row["trusted_at"].endswith("Z")
    registry = json.loads(engine.federation_list_trusted_keys(json.dumps({"domain": "health"})))
    assert all(r["key"] != grantee for r in registry)
    engine.federation_revoke_trust(grantee, node)


def test_revocation_needs_authority_and_ends_the_grant(engine, node):
    grantee, peer = register(engine, unique("grantee")), register(engine, unique("peer"))
    engine.federation_grant_trust(grant(grantee, node))
    for by in (peer, "ghost", ""):
        refused(lambda: engine.federation_revoke_trust(grantee, by), ValueError, "federation_invalid_argument")
    refused(lambda: engine.federation_revoke_trust("", node), ValueError, "federation_invalid_argument")
    assert "expires_at" not in json.loads(engine.federation_lookup_trust(grantee))
    for _ in range(2):  # a repeat is a quiet success
        assert engine.federation_revoke_trust(grantee, node) is None
    ended = json.loads(engine.federation_lookup_trust(grantee))
    assert ended["expires_at"].endswith("Z")
    active = json.loads(engine.federation_list_trusted_keys("{}"))
    assert all(r["key"] != grantee for r in active)
    every = json.loads(engine.federation_list_trusted_keys('{"include_expired": true}'))
    assert [r["key"] for r in every].count(grantee) == 1
    assert engine.federation_revoke_trust(unique("unknown"), node) is None
    # Granting again makes the key active once more.
    engine.federation_grant_trust(grant(grantee, node))
    assert "expires_at" not in json.loads(engine.federation_lookup_trust(grantee))
    engine.federation_revoke_trust(grantee, node)
    with pytest.raises(TypeError):
        engine.federation_revoke_trust(grantee, None)


# ---- node goals ---------------------------------------------------------------------------------

def goal(goal_id, by, **extra):
    body = {"goal_id": goal_id, "declared_by_key_id": by, "declared_at": "2025-03-01T09:30:00Z",
            "goal_text": "keep  the\tcommons", "scope": {"kind": "cohort", "cohort_id": "c1"},
            "meta_goal_alignment": {"dimension": "justice", "rationale": "fair"}}
    body.update(extra)
    return json.dumps(body)


def test_goals_stored_listed_and_retired(engine, node):
    first, second = str(uuid.uuid4()), str(uuid.uuid4())
    assert engine.morvanode_put_goal_json(goal(first, node)) is None
    assert engine.morvanode_put_goal_json(goal(first, node)) is None  # an idempotent repeat
    assert engine.morvanode_put_goal_json(goal(second, node, declared_at="2025-03-02T09:30:00+02:00",
                                               scope={"kind": "federation"})) is None
    stored = json.loads(engine.morvanode_get_goal_json(first.upper()))
    assert stored["goal_text"] == "keep  the\tcommons"
    assert "retired_at" not in stored and "deliberation_ref" not in stored["meta_goal_alignment"]
    mine = json.dumps({"declared_by_key_id": node})
    assert [g["goal_id"] for g in json.loads(engine.morvanode_list_goals_json(mine))] == [first, second]
    assert [g["goal_id"] for g in json.loads(engine.morvanode_list_goals_json(
        json.dumps({"declared_by_key_id": node, "cohort_id": "c1"})))] == [first]
    assert engine.morvanode_retire_goal_json(first, "2025-01-01T12:00:00+02:00") is None
    assert engine.morvanode_retire_goal_json(first, "2026-01-01T00:00:00Z") is None  # the first time stays
    assert json.loads(engine.morvanode_get_goal_json(first))["retired_at"] == "2025-01-01T10:00:00Z"
    assert [g["goal_id"] for g in json.loads(engine.morvanode_list_goals_json(mine))] == [second]
    assert len(json.loads(engine.morvanode_list_goals_json(json.dumps({"declared_by_key_id": node,
                                                                        "include_retired": True})))) == 2
    assert engine.morvanode_put_goal_json(goal(first, node)) is None  # the first content again
    assert engine.morvanode_get_goal_json(str(uuid.uuid4())) is None

    cases = [
        (lambda: engine.morvanode_put_goal_json(goal(first, node, goal_text="other")), ValueError,
         "federation_conflict"),
        (lambda: engine.morvanode_put_goal_json(goal(str(uuid.uuid4()), "ghost")), ValueError,
         "federation_invalid_argument"),
        (lambda: engine.morvanode_put_goal_json(json.dumps({k: v for k, v in json.loads(goal(first, node)).items()
                                                            if k != "meta_goal_alignment"})),
         ValueError, "Goal JSON decode: "),
        (lambda: engine.morvanode_get_goal_json("nope"), ValueError, "goal_id is not a valid UUID: "),
        (lambda: engine.morvanode_list_goals_json('{"m1_dimension": "Justice"}'), ValueError,
         "unknown m1_dimension: Justice"),
        (lambda: engine.morvanode_list_goals_json('{"include_retired": null}'), ValueError,
         "GoalsFilter JSON decode: "),
        (lambda: engine.morvanode_list_goals_json("[]"), ValueError, "GoalsFilter JSON decode: "),
        (lambda: engine.morvanode_retire_goal_json("nope", "also bad"), ValueError, "goal_id is not a valid UUID: "),
        (lambda: engine.morvanode_retire_goal_json(first, "2025-01-01T12:00:00"), ValueError,
         "retired_at is not valid RFC3339: "),
        (lambda: engine.morvanode_retire_goal_json(str(uuid.uuid4()), "2025-01-01T12:00:00Z"), ValueError,
         "federation_invalid_argument"),
        (lambda: engine.morvanode_get_goal_json(1), TypeError, None),
    ]
    for call, exception, message in cases:
        if message is None:
            with pytest.raises(exception):
                call()
        else:
            refused(call, exception, message)
    assert json.loads(engine.morvanode_get_goal_json(first))["goal_text"] == "keep  the\tcommons"
    assert engine.morvanode_list_goals_json('{"scope_kind": "galaxy"}') == "[]"


# ---- the post-quantum sweep ---------------------------------------------------------------------

def test_pqc_sweep_on_request(engine):
    report = engine.run_pqc_sweep()
    assert list(report) == ["scanned", "signed", "failed", "by_table"]
    assert list(report["by_table"]) == ["federation_keys", "federation_attestations", "federation_revocations"]
    assert all(list(t) == ["scanned", "signed", "failed"] for t in report["by_table"].values())
    zeros = engine.run_pqc_sweep(batch_size=0)
    assert (zeros["scanned"], zeros["signed"], zeros["failed"]) == (0, 0, 0)
    refused(lambda: engine.run_pqc_sweep(-1), ValueError, "invalid_argument", "batch_size must not be negative (got -1)")
    with pytest.raises(TypeError):
        engine.run_pqc_sweep("10")


def test_pqc_sweep_scans_at_most_the_batch_and_skips_another_keys_rows(engine, node):
    # Key rows of other keys without their post-quantum half: pending, never the node's to complete.
    for _ in range(12):
        register_key(engine, unique("foreign"), fresh_pubkey_b64())
    for _ in range(3):
        report = engine.run_pqc_sweep(batch_size=10)
        assert all(t["scanned"] <= 10 for t in report["by_table"].values()), report
        if report["scanned"] == 0:
            break
    assert report["scanned"] == 0, report


def test_pqc_sweep_without_a_local_pqc_key(data_dir, dsn):
    e = _engine(data_dir, dsn, pqc=False)
    try:
        refused(e.run_pqc_sweep, ValueError,
                "no local PQC key configured (pass local_pqc_key_id and local_pqc_key_path to the Engine constructor)")
    finally:
        e.close(force=True)


# ---- trace erasure and the page -----------------------------------------------------------------

def ingest(engine, key_id, agent, trace_id, components=2):
    trace = {
        "trace_id": trace_id, "thought_id": "thought-1", "task_id": "task-1", "agent_id_hash": agent,
        "started_at": "2026-03-01T10:00:00Z", "completed_at": "2026-03-01T10:00:02Z",
        "trace_level": "detailed", "trace_schema_version": "2.7.0",
        "signature": b64(bytes(64)), "signature_key_id": key_id,
        "components": [
            {"component_type": "observation", "event_type": "THOUGHT_START",
             "timestamp": f"2026-03-01T10:00:0{i}Z", "data": {"attempt_index": i, "note": "n"}}
            for i in range(components)],
    }
    batch = {"events": [{"event_type": "complete_trace", "trace_level": "detailed", "trace": trace}],
             "batch_timestamp": "2026-03-01T10:00:10Z", "consent_timestamp": "2026-02-01T00:00:00Z",
             "trace_level": "detailed", "trace_schema_version": "2.7.0"}
    signed = base64.b64decode(engine.debug_canonicalize(json.dumps(batch).encode())[0]["canonical_9field_b64"])
    ed = engine.local_sign(signed)
    trace["signature"] = b64(ed)
    trace["signature_ml_dsa_65"] = b64(engine.local_pqc_sign(signed + ed))
    engine.receive_and_persist(json.dumps(batch).encode())


def page_of(engine, agent, limit=1000):
    return engine.fetch_trace_events_page(0, limit, agent)


@pytest.fixture
def agents(engine):
    """Three agents, each with a key of its own and two traces of two events."""
    out = []
    for _ in range(3):
        agent = unique("agent")
        key = register(engine, unique("key"), identity_ref=agent)
        for n in range(2):
            ingest(engine, key, agent, unique(f"trace{n}"))
        out.append((agent, key))
    return out


def test_whole_erasure_takes_one_agent_among_three(engine, agents):
    (a, _), (b, _), (c, _) = agents
    before = {x: page_of(engine, x) for x in (b, c)}
    assert len(page_of(engine, a)) == 4 and all(len(rows) == 4 for rows in before.values())
    report = engine.delete_traces_for_agent_id_hash(a)
    assert list(report) == ["trace_events", "trace_llm_calls", "detection_events_tombstoned", "erased_at"]
    assert (report["trace_events"], report["detection_events_tombstoned"]) == (4, 0)
    assert report["erased_at"].endswith("+00:00")
    assert page_of(engine, a) == []
    assert {x: page_of(engine, x) for x in (b, c)} == before  # every other row as it was
    again = engine.delete_traces_for_agent_id_hash(a)
    assert (again["trace_events"], again["trace_llm_calls"], again["detection_events_tombstoned"]) == (0, 0, 0)
    with pytest.raises(TypeError):
        engine.delete_traces_for_agent_id_hash(None)


def test_per_key_erasure(engine, agents):
    (a, key_a), (b, key_b), _ = agents
    before_b = page_of(engine, b)
    cases = [
        ("another agent's key: nothing", (a, key_b, True), [0, 0, 0, 0, 0]),
        ("the agent's key without its row", (a, key_a, False), [4, 0, 0, 0, 0]),
        ("a repeat, now with the key row", (a, key_a, True), [0, 0, 1, 0, 0]),
    ]
    keys = ["trace_events_deleted", "trace_llm_calls_deleted", "federation_keys_deleted",
            "federation_attestations_deleted", "federation_revocations_deleted", "deleted_at"]
    for name, args, counts in cases:
        report = engine.delete_traces_for_agent(*args)
        assert list(report) == keys, name
        assert [report[k] for k in keys[:5]] == counts, name
        assert report["deleted_at"].endswith("+00:00"), name
    assert page_of(engine, b) == before_b
    assert engine.delete_traces_for_agent(a, key_a, include_federation_key=False)["trace_events_deleted"] == 0
    with pytest.raises(TypeError):
        engine.delete_traces_for_agent(a, key_a, None)


def test_trace_event_pages(engine, agents):
    agent, _ = agents[0]
    rows = page_of(engine, agent)
    ids = [r["event_id"] for r in rows]
    assert ids == sorted(ids) and len(ids) == 4
    assert all(r["agent_id_hash"] == agent and r["event_type"] == "THOUGHT_START" for r in rows)
    cases = [
        ("after the first", (ids[0], 2, agent), ids[1:3]),
        ("limit 0", (0, 0, agent), []),
        ("past the end", (ids[-1], 10, agent), []),
        ("an agent without events", (0, 10, unique("none")), []),
    ]
    for name, args, expected in cases:
        assert [r["event_id"] for r in engine.fetch_trace_events_page(*args)] == expected, name
    assert [r["event_id"] for r in engine.fetch_trace_events_page(after_event_id=ids[1], agent_id_hash=agent)] == ids[2:]
    assert len(engine.fetch_trace_events_page()) >= 12
    # A negative cursor or limit is the caller's mistake, refused alike before the store is asked.
    for args, said in [((0, -1), "limit must not be negative (got -1)"),
                       ((0, -(2 ** 63)), f"limit must not be negative (got {-(2 ** 63)})"),
                       ((-10, 1), "after_event_id must not be negative (got -10)")]:
        refused(lambda: engine.fetch_trace_events_page(*args), mp.Refused, "invalid_argument", said)
    for bad in ({"limit": "10"}, {"limit": 2 ** 63}, {"agent_id_hash": 5}):
        with pytest.raises((TypeError, ValueError)):
            engine.fetch_trace_events_page(**bad)


def test_closed_engine_refuses_after_argument_checks(data_dir, dsn):
    e = _engine(data_dir, dsn)
    e.close(force=True)
    calls = [
        lambda: e.federation_grant_trust("{"), lambda: e.federation_revoke_trust("k", "r"),
        lambda: e.federation_lookup_trust("k"), lambda: e.morvanode_put_goal_json("{"),
        lambda: e.morvanode_get_goal_json("nope"), lambda: e.morvanode_list_goals_json("{"),
        lambda: e.morvanode_retire_goal_json("nope", "nope"), lambda: e.run_pqc_sweep(),
        lambda: e.delete_traces_for_agent("a", "k"), lambda: e.fetch_trace_events_page(),
        lambda: e.delete_traces_for_agent_id_hash("a"),
    ]
    for call in calls:
        with pytest.raises(mp.EngineClosed):
            call()
    with pytest.raises(TypeError):
        e.federation_lookup_trust(1)
