"""The attestation and revocation listings from Python on both backends: the node's own
attestations page through newest first without loss, the listing about one key agrees with the
filtered one, a caller the engine does not hold is refused, bad arguments raise their texts."""

import json
import os
import uuid

import pytest

import morva_persist as mp


@pytest.fixture(params=["sqlite", "postgres"])
def engine(request, data_dir, monkeypatch):
    dsn = request.getfixturevalue("sqlite_dsn" if request.param == "sqlite" else "pg_dsn")
    (data_dir / "ed.seed").write_bytes(os.urandom(32))
    (data_dir / "pq.seed").write_bytes(os.urandom(32))
    e = mp.Engine(dsn, "keyring-key", pqc_sweep_on_init=False, local_key_id="node",
                  local_key_path=str(data_dir / "ed.seed"), local_pqc_key_id="node-pq",
                  local_pqc_key_path=str(data_dir / "pq.seed"))
    e.register_self_federation_key("user", "ref-" + uuid.uuid4().hex)
    yield e
    e.close(force=True)


def emit(engine, dimension):
    return engine.emit_attestation(json.dumps(
        {"attestation_type": "scores", "attestation_envelope": {"kind": "scores", "dimension": dimension}}))


def walk(read, limit, pages=10):
    seen, cursor = [], None
    for _ in range(pages):
        page = json.loads(read(cursor, limit))
        assert list(page) == ["items", "next_cursor"]
        seen += page["items"]
        if page["next_cursor"] is None:
            return seen
        cursor = json.dumps(page["next_cursor"])
    raise AssertionError("the listing did not end")


def test_attestations_page_newest_first(engine):
    me = engine.local_derived_key_id()
    ids = [emit(engine, dimension) for dimension in ("quality:v1", "care:v1", "quality:v1")]
    mine = json.dumps({"attesting_key_id": me})
    for limit in (1, 2, 100):
        rows = walk(lambda c, n: engine.list_attestations(mine, c, n, None), limit)
        assert [r["attestation_id"] for r in rows] == ids[::-1]
    target = rows[0]["attested_key_id"]
    about = walk(lambda c, n: engine.list_attestations_for(target, c, n), 2)
    assert {r["attestation_id"] for r in about} >= set(ids)
    prefixed = json.loads(engine.list_attestations(
        json.dumps({"attesting_key_id": me, "dimension_prefixes": ["care"]}), None, 10, me))
    assert [r["attestation_id"] for r in prefixed["items"]] == [ids[1]]


def test_federation_keys(engine):
    me = engine.local_derived_key_id()
    rows = walk(lambda c, n: engine.list_federation_keys("{}", c, n, None), 1000, pages=100)
    assert me in [r["key_id"] for r in rows]
    assert all(r.get("attestation_evidence") is None for r in rows)
    # Single-row pages follow the same order without repeating a key.
    seen, cursor = [], None
    for _ in range(min(len(rows), 4)):
        page = json.loads(engine.list_federation_keys("{}", cursor, 1, None))
        seen += [r["key_id"] for r in page["items"]]
        cursor = json.dumps(page["next_cursor"])
    assert seen == [r["key_id"] for r in rows[:len(seen)]]
    pending = json.loads(engine.list_federation_keys('{"revoked": true, "algorithm": "none-such"}', None, 10, me))
    assert pending == {"items": [], "next_cursor": None}


def test_revocations_page(engine):
    page = json.loads(engine.list_revocations(json.dumps({"revoked_key_id": "nobody-" + uuid.uuid4().hex}),
                                              None, 10, None))
    assert page == {"items": [], "next_cursor": None}


@pytest.mark.parametrize("call, error, text", [
    (lambda e: e.list_attestations("{}", None, 0, None), ValueError, "invalid_argument"),
    (lambda e: e.list_attestations("[", None, 10, None), ValueError, "AttestationFilter JSON decode: "),
    (lambda e: e.list_attestations("{}", "{}", 10, None), ValueError, "AttestationCursor JSON decode: "),
    (lambda e: e.list_attestations(
        "{}", '{"version":"v9","last_asserted_at":"2026-01-01T00:00:00Z","last_attestation_id":"x"}', 10, None),
     ValueError, "read_invalid_cursor"),
    (lambda e: e.list_attestations_for("k", None, 10001), ValueError, "invalid_argument"),
    (lambda e: e.list_revocations("{}", None, -1, None), ValueError, "invalid_argument"),
    (lambda e: e.list_revocations('{"pqc_completed":"yes"}', None, 10, None), ValueError,
     "RevocationFilter JSON decode: "),
    (lambda e: e.list_revocations("{}", "", 10, None), ValueError, "RevocationCursor JSON decode: "),
    (lambda e: e.list_attestations("{}", None, 10, "someone-else"), ValueError, "read_scope_refused"),
    (lambda e: e.list_revocations("{}", None, 10, "someone-else"), ValueError, "read_scope_refused"),
    (lambda e: e.list_attestations("{}", None, "ten", None), TypeError, ""),
    (lambda e: e.list_federation_keys('{"revoked": 1}', None, 10, None), ValueError,
     "FederationKeyFilter JSON decode: "),
    (lambda e: e.list_federation_keys("{}", None, 0, None), ValueError, "invalid_argument"),
    (lambda e: e.list_federation_keys(
        "{}", '{"version":"v2","last_valid_from":"2026-01-01T00:00:00Z","last_key_id":"k"}', 10, None),
     ValueError, "read_invalid_cursor"),
])
def test_refusals(engine, call, error, text):
    with pytest.raises(error) as raised:
        call(engine)
    assert str(raised.value).startswith(text)
