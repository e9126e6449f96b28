"""The trace, task and LLM-call reads and the repository statistics from Python, on both backends:
traces ingested through the engine read back as JSON pages, a named caller the engine does not
hold is refused, bad arguments raise their kind tokens before or instead of any read."""

import base64
import hashlib
import json
import os
import uuid

import pytest

import morva_persist as mp
from support import key_granting_members, token_match

OWN_KEY = "test-node-key"  # the engines' signing key id (conftest)


def b64(data):
    return base64.b64encode(data).decode()


class Node:
    """The engine under test and the tag that makes this test's names (agent hash, ids) its own."""

    def __init__(self, engine, tag):
        self.engine, self.tag, self.key_id = engine, tag, "analytics-key-" + tag

    def mine(self, **members):
        return json.dumps(dict(members, agent_id_hash=self.tag))

    def ids(self, *names):
        return [name + "-" + self.tag for name in names]


def hybrid_node(dsn, data_dir, monkeypatch):
    """An engine on `dsn` with a local hybrid signer and its agent key registered."""
    monkeypatch.setenv("MORVA_PERSIST_KEYRING_PATH_OK", "1")
    seeds = []
    for name in ("local.seed", "local-pq.seed"):
        path = data_dir / name
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as out:
            out.write(os.urandom(32))
        seeds.append(str(path))
    eng = mp.Engine(dsn, OWN_KEY, local_key_id=OWN_KEY, local_key_path=seeds[0],
                    local_pqc_key_id=OWN_KEY + "-pq", local_pqc_key_path=seeds[1])
    # The Postgres test database is shared: every name of this test is its own.
    node = Node(eng, uuid.uuid4().hex[:12])
    envelope = {"agent": node.key_id, "pubkey_ml_dsa_65_base64": eng.local_pqc_public_key_b64(),
                **key_granting_members(node.key_id, "agent", "agent", "2024-01-01T00:00:00Z")}
    body = eng.canonicalize_envelope(json.dumps(envelope))
    ed = eng.local_sign(body)
    eng.register_federation_key(json.dumps({"record": {
        "key_id": node.key_id, "pubkey_ed25519_base64": eng.local_public_key_b64(), "algorithm": "hybrid",
        "identity_type": "agent", "identity_ref": "agent", "valid_from": "2024-01-01T00:00:00Z",
        "registration_envelope": envelope, "original_content_hash": hashlib.sha256(body).hexdigest(),
        "scrub_signature_classical": b64(ed), "scrub_key_id": node.key_id, "scrub_timestamp": "2024-01-01T00:00:00Z",
        "persist_row_hash": "", "roles": [], "pubkey_ml_dsa_65_base64": eng.local_pqc_public_key_b64(),
        "scrub_signature_pqc": b64(eng.local_pqc_sign(body + ed)), "pqc_completed_at": "2024-01-01T00:00:00Z",
    }}))
    return node


@pytest.fixture
def engine(request, data_dir, monkeypatch):
    """An engine with a local signer, on SQLite or Postgres, with the agent key registered."""
    dsn = request.getfixturevalue("sqlite_dsn" if request.param == "sqlite" else "pg_dsn")
    node = hybrid_node(dsn, data_dir, monkeypatch)
    yield node
    node.engine.close(force=True)


def signed_batch(node, trace_id, task_id, started):
    """The body of a batch of one trace, two events, signed by the node's agent key."""
    engine = node.engine
    trace_id, task_id = trace_id + "-" + node.tag, task_id + "-" + node.tag
    trace = {
        "trace_id": trace_id, "thought_id": "th-" + trace_id, "task_id": task_id, "agent_id_hash": node.tag,
        "started_at": started + "Z", "completed_at": started + "Z", "trace_level": "detailed",
        "trace_schema_version": "2.7.0", "signature": b64(bytes(64)), "signature_key_id": node.key_id,
        "components": [
            {"component_type": "observation", "event_type": "THOUGHT_START", "timestamp": started + "Z",
             "data": {"attempt_index": 0, "task_description": "obs-" + task_id}},
            {"component_type": "conscience", "event_type": "CONSCIENCE_RESULT", "timestamp": started + ".5Z",
             "data": {"attempt_index": 0, "conscience_passed": True}},
        ],
    }
    batch = {"events": [{"event_type": "complete_trace", "trace_level": "detailed", "trace": trace}],
             "batch_timestamp": "2026-03-01T10:00:10Z", "consent_timestamp": "2026-02-01T00:00:00Z",
             "trace_level": "detailed", "trace_schema_version": "2.7.0"}
    signed = base64.b64decode(engine.debug_canonicalize(json.dumps(batch).encode())[0]["canonical_9field_b64"])
    ed = engine.local_sign(signed)
    trace["signature"] = b64(ed)
    trace["signature_ml_dsa_65"] = b64(engine.local_pqc_sign(signed + ed))
    return json.dumps(batch).encode()


def ingest(node, trace_id, task_id, started):
    assert node.engine.receive_and_persist(signed_batch(node, trace_id, task_id, started))["trace_events_inserted"] == 2


@pytest.fixture
def seeded(engine):
    ingest(engine, "tr-1", "discord_wakeup_1", "2026-03-01T10:00:00")
    ingest(engine, "tr-2", "discord_chat", "2026-03-01T11:00:00")
    ingest(engine, "tr-3", "qa_en_3", "2026-03-01T12:00:00")
    return engine


BACKENDS = pytest.mark.parametrize("engine", ["sqlite", "postgres"], indirect=True)


@BACKENDS
def test_trace_pages_walk_every_trace_once(seeded):
    seen, cursor = [], None
    for _ in range(5):
        page = json.loads(seeded.engine.list_trace_summaries(seeded.mine(), cursor, 2))
        assert list(page) == ["items", "next_cursor"]
        seen += [item["trace_id"] for item in page["items"]]
        if page["next_cursor"] is None:
            break
        cursor = json.dumps(page["next_cursor"])
    assert seen == seeded.ids("tr-3", "tr-2", "tr-1")


@BACKENDS
def test_single_trace_reads(seeded):
    [tr2] = seeded.ids("tr-2")
    summary = json.loads(seeded.engine.get_trace_summary(tr2))
    assert summary["trace_id"] == tr2 and summary["conscience_passed"] is True
    detail = json.loads(seeded.engine.get_trace_detail(tr2, caller_occurrence_key_id=OWN_KEY))
    assert [c["event_type"] for c in detail["components"]] == ["THOUGHT_START", "CONSCIENCE_RESULT"]
    assert detail["llm_calls"] == []
    assert seeded.engine.get_trace_summary("no-such-trace") is None
    assert seeded.engine.get_trace_detail("no-such-trace") is None


@BACKENDS
@pytest.mark.parametrize("task_class, tasks", [
    ("discord", ["discord_chat"]),
    ("wakeup_ritual", ["discord_wakeup_1"]),
    ("qa_eval", ["qa_en_3"]),
    (None, ["qa_en_3", "discord_chat", "discord_wakeup_1"]),
])
def test_tasks_by_class(seeded, task_class, tasks):
    flt = seeded.mine(task_class=task_class) if task_class else seeded.mine()
    page = json.loads(seeded.engine.list_tasks(flt, None, 10, None))
    assert [item["task_id"] for item in page["items"]] == seeded.ids(*tasks)
    for item in page["items"]:
        assert item["initial_observation"] == "obs-" + item["task_id"]
        assert len(item["traces"]) == 1
        if task_class:
            assert item["task_class"] == task_class


@BACKENDS
def test_llm_reads_and_statistics(seeded):
    [tr1] = seeded.ids("tr-1")
    page = json.loads(seeded.engine.list_llm_calls(json.dumps({"trace_id": tr1}), None, 10, None))
    assert page == {"items": [], "next_cursor": None}
    costs = json.loads(seeded.engine.aggregate_llm_costs(seeded.mine()))
    assert costs["totals"]["call_count"] == 0
    assert (costs["by_model"], costs["by_agent"], costs["by_domain"]) == ({}, {}, {})
    window = {"since": "2026-03-01T00:00:00Z", "until": "2026-03-02T00:00:00Z"}
    flt = json.dumps({"window": window, "agent_id_hashes": [seeded.tag]})
    first = json.loads(seeded.engine.get_repository_statistics(flt))
    assert first["totals"]["traces"] == 3 and first["cache_hit"] is False
    assert json.loads(seeded.engine.get_repository_statistics(flt))["cache_hit"] is True
    scrub = json.loads(seeded.engine.aggregate_scrub_stats(window["since"], window["until"], OWN_KEY))
    assert list(scrub) == ["window", "envelopes_scrubbed", "fields_scrubbed_total", "by_entity_type",
                           "by_trace_level"]
    assert seeded.engine.cross_agent_divergence("domain-" + seeded.tag, json.dumps(window), "idma_k_eff", OWN_KEY) == "[]"
    qa = json.dumps({"window": window, "agent_id_hashes": [seeded.tag], "task_classes": ["qa_eval"]})
    assert json.loads(seeded.engine.get_repository_statistics(qa))["totals"]["traces"] == 1


CURSOR_V0 = '{"version":"v0","last_ts":"2026-01-01T00:00:00Z","last_trace_id":"x","last_attempt_index":0}'


@BACKENDS
@pytest.mark.parametrize("call, text", [
    (lambda e: e.list_trace_summaries("{}", None, 0), "invalid_argument"),
    (lambda e: e.list_trace_summaries("{}", None, 10001), "invalid_argument"),
    (lambda e: e.list_trace_summaries(
        "{}", '{"version":"v2","last_started_at":"2026-01-01T00:00:00Z","last_trace_id":"x"}'),
     "read_invalid_cursor"),
    (lambda e: e.list_trace_summaries("[", None), "TraceFilter JSON decode: "),
    (lambda e: e.list_trace_summaries("{}", "{}"), "TraceCursor JSON decode: "),
    (lambda e: e.list_tasks('{"task_class":"nope"}', None, 10, None), "TaskFilter JSON decode: "),
    (lambda e: e.list_tasks("{}", None, -5, None), "invalid_argument"),
    (lambda e: e.list_llm_calls("{}", CURSOR_V0, 10, None), "read_invalid_cursor"),
    (lambda e: e.aggregate_llm_costs("{", None), "LlmCallFilter JSON decode: "),
    (lambda e: e.get_repository_statistics("{}"), "RepositoryFilter JSON decode: "),
    (lambda e: e.cross_agent_divergence("d", "{}", "idma_k_eff", None), "TimeWindow JSON decode: "),
    (lambda e: e.cross_agent_divergence(
        "d", '{"since":"2026-01-01T00:00:00Z","until":"2026-01-02T00:00:00Z"}', "IDMA_K_EFF", None),
     "DeviationMetric decode: "),
    (lambda e: e.aggregate_scrub_stats("2026-01-02T00:00:00Z", "2026-01-01T00:00:00Z", None),
     "read_invalid_argument"),
    (lambda e: e.aggregate_scrub_stats("yesterday", "2026-01-01T00:00:00Z", None), "since RFC3339: "),
    (lambda e: e.aggregate_scrub_stats("2026-01-01T00:00:00", "2026-01-02T00:00:00Z", None),
     "since RFC3339: premature end of input"),
    (lambda e: e.aggregate_scrub_stats("2026-01-01T00:00:00Z", "2026-01-02", None),
     "until RFC3339: premature end of input"),
    # A caller names itself: only a key the engine holds is admitted; a page size outside its range
    # is the caller's wrong argument, refused at the call before that.
    (lambda e: e.list_trace_summaries("{}", None, 10, "someone-else"), "read_scope_refused"),
    (lambda e: e.list_trace_summaries("{}", None, 0, "someone-else"), "invalid_argument"),
    (lambda e: e.get_trace_detail("tr-1", "someone-else"), "read_scope_refused"),
    (lambda e: e.get_repository_statistics(
        '{"window":{"since":"2026-01-01T00:00:00Z","until":"2026-01-02T00:00:00Z"}}', "someone-else"),
     "read_scope_refused"),
])
def test_refusals(engine, call, text):
    with pytest.raises(ValueError) as raised:
        call(engine.engine)
    assert str(raised.value).startswith(text)


@BACKENDS
def test_refusals_carry_their_text_and_are_not_logged(engine, native_log, request):
    """The kind token is the message; the refusal carries the text (for a cursor of another version
    worded by the backend) and is not logged as well."""
    tail = "v1 only" if request.node.callspec.params["engine"] == "sqlite" else "v0.5.5 ships v1"
    task_v2 = '{"version":"v2","last_earliest_at":"2026-01-01T00:00:00Z","last_task_id":"x"}'
    for call, token, logged in [
        (lambda e: e.list_tasks("{}", task_v2, 10, None), "read_invalid_cursor",
         f"TaskCursor version v2 unsupported; {tail}"),
        (lambda e: e.list_llm_calls("{}", CURSOR_V0, 10, None), "read_invalid_cursor",
         f"LlmCallCursor version v0 unsupported; {tail}"),
        (lambda e: e.aggregate_scrub_stats("2026-01-02T00:00:00Z", "2026-01-01T00:00:00Z", None),
         "read_invalid_argument",
         "TimeWindow: since (2026-01-02 00:00:00 UTC) must be < until (2026-01-01 00:00:00 UTC)"),
        (lambda e: e.aggregate_scrub_stats("2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z", None),
         "read_invalid_argument",
         "TimeWindow: since (2026-01-01 00:00:00 UTC) must be < until (2026-01-01 00:00:00 UTC)"),
    ]:
        native_log.take()
        with pytest.raises(ValueError, match=token_match(token)) as raised:
            call(engine.engine)
        error = raised.value
        told = [str(error), str(getattr(error, "detail", "") or ""), *getattr(error, "__notes__", [])]
        assert any(logged in text for text in told), told
        # What the caller is handed is not also logged above DEBUG.
        assert native_log.take() == ""


def test_closed_engine_refuses_reads(sqlite_engine):
    sqlite_engine.close(force=True)
    with pytest.raises(mp.EngineClosed):
        sqlite_engine.list_trace_summaries("{}")
