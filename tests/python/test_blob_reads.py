"""The blob-read, holder, scope-blob and cache methods of Engine on SQLite and on the test
PostgreSQL (MORVA_TEST_PG_DSN; the Postgres half is skipped without it). Blobs are written with
put_blob_signing under the engine's own registered key."""

import base64
import hashlib
import json
import os
import subprocess
import sys
import uuid

import pytest

import morva_persist as mp
from support import NODE_SEEDS, token_match

BACKENDS = ["sqlite", "postgres"]
NOW = "2030-01-01T00:00:00+00:00"
NO_EVICT_SIGNER = (
    "evict_actor requires a hybrid (Ed25519 + ML-DSA-65) LocalSigner to sign federation-tier withdraws "
    "(QW 5.3.2.4.3.1); none is configured on this engine"
)


@pytest.fixture
def make_engine(request, data_dir, tmp_path):
    """An engine on the asked backend with local Ed25519 + ML-DSA-65 keys, its key registered."""
    made = []

    def make(backend, local=True):
        dsn = request.getfixturevalue("sqlite_dsn" if backend == "sqlite" else "pg_dsn")
        kwargs = {}
        if local:
            seed, pq_seed = tmp_path / "local.seed", tmp_path / "local.pq"
            if not seed.exists():
                seed.write_bytes(os.urandom(32))
                pq_seed.write_bytes(os.urandom(32))
            kwargs = dict(local_key_id="local-node-key", local_key_path=str(seed),
                          local_pqc_key_id="local-node-pq", local_pqc_key_path=str(pq_seed))
        engine = mp.Engine(dsn, "test-node-key", **kwargs)
        made.append(engine)
        if local:
            engine.register_self_federation_key("agent", "node-" + uuid.uuid4().hex[:8])
        return engine

    yield make
    for engine in made:
        if not engine.is_closed:
            engine.close(force=True)


def fresh(size=10):
    """Bytes no other test stored (the test database outlives one test)."""
    return uuid.uuid4().hex.encode()[:size]


def b64(data):
    return base64.b64encode(data).decode()


def digest(data):
    return hashlib.sha256(data).hexdigest()


def put_inline(engine, data, key=None):
    engine.put_blob_signing(digest(data), b64(data), None, None, key or engine.local_derived_key_id(), NOW,
                            str(uuid.uuid4()))
    return digest(data)


def put_external(engine, sha, size, media=None):
    ref = {"uri": "https://cdn.example/x", "size_bytes": size}
    if media is not None:
        ref["media_type"] = media
    engine.put_blob_signing(sha, None, json.dumps(ref), media, engine.local_derived_key_id(), NOW,
                            str(uuid.uuid4()))


@pytest.mark.parametrize("backend", BACKENDS)
def test_whole_reads_and_presence(make_engine, backend):
    engine = make_engine(backend)
    body = fresh()
    sha = put_inline(engine, body)
    assert engine.get_blob_json(sha) == '{"inline":"%s"}' % b64(body)
    assert engine.get_blob_json(sha.upper()) == engine.get_blob_json(sha)
    assert engine.has_blob_json(sha) is True
    empty = put_inline(engine, b"")
    assert engine.get_blob_json(empty) == '{"inline":""}'
    external = digest(fresh())
    put_external(engine, external, 100)
    assert engine.get_blob_json(external) == '{"external":{"size_bytes":100,"uri":"https://cdn.example/x"}}'
    absent = digest(fresh(32))
    assert engine.get_blob_json(absent) is None
    assert engine.has_blob_json(absent) is False
    for bad, text in [("zz" * 32, "sha256 hex decode: "), ("ab" * 31, "sha256 must be 32 bytes (64 hex chars), got 31 bytes")]:
        with pytest.raises(ValueError) as raised:
            engine.get_blob_json(bad)
        assert str(raised.value).startswith(text)


@pytest.mark.parametrize("backend", BACKENDS)
def test_byte_ranges(make_engine, backend):
    engine = make_engine(backend)
    body = fresh()
    sha = put_inline(engine, body)
    external = digest(fresh())
    put_external(engine, external, 100)
    absent = digest(fresh(32))
    cases = [
        (sha, 0, 3, body[:4]),
        (sha, 5, 1000, body[5:]),
        (sha, 9, 9, body[9:]),
        (sha, 5, 2**64 - 1, body[5:]),
        (absent, 0, 0, None),
        (external, 10, 1000, {"external_uri": "https://cdn.example/x", "range_start": 10, "range_end_inclusive": 99}),
    ]
    for target, start, end, expected in cases:
        assert engine.get_blob_range(target, start, end) == expected, (start, end)
    assert list(engine.get_blob_range(external, 0, 1)) == ["external_uri", "range_start", "range_end_inclusive"]
    for target, start, end, token in [(sha, 10, 12, "blob_range_not_satisfiable"),
                                      (sha, 4, 3, "blob_invalid_argument"),
                                      (absent, 4, 3, "blob_invalid_argument")]:
        with pytest.raises(ValueError, match=token_match(token)):
            engine.get_blob_range(target, start, end)
    for start, end in [(-1, 3), (0, 2**64)]:
        with pytest.raises(ValueError):
            engine.get_blob_range(sha, start, end)


@pytest.mark.parametrize("backend", BACKENDS)
def test_holder_listings_and_peer_serving(make_engine, backend):
    engine = make_engine(backend)
    me = engine.local_derived_key_id()
    sha = put_inline(engine, fresh())
    assert json.loads(engine.list_holders_json(sha)) == [me]
    assert json.loads(engine.list_local_holders_json(sha)) == [me]
    assert json.loads(engine.list_held_by_json(me)) == [sha]
    absent = digest(fresh(32))
    assert engine.list_local_holders_json(absent) == "[]"
    assert engine.list_held_by_json("") == "[]"
    # Held only by the engine itself: its own content is not for peers, whoever asks.
    for peer in ["peer-1", me]:
        with pytest.raises(ValueError, match=token_match("blob_not_granted")):
            engine.serve_blob_to_peer_json(sha, peer)
    with pytest.raises(ValueError, match=token_match("blob_not_held")):
        engine.serve_blob_to_peer_json(absent, "peer-1")
    with pytest.raises(ValueError, match=token_match("blob_invalid_argument")):
        engine.serve_blob_to_peer_json(sha, "")
    # The requesting key id is the peer's word: its refusal shows it escaped, in the detail and the note.
    forged = "peer\nINJECTED\r\x1b\u2028\x00tail"
    with pytest.raises(ValueError, match=token_match("blob_not_granted")) as refused:
        engine.serve_blob_to_peer_json(sha, forged)
    shown = [refused.value.detail, *getattr(refused.value, "__notes__", [])]
    for text in shown:
        assert not any(c in text for c in "\n\r\x1b\u2028\x00"), text
    assert '"peer\\nINJECTED\\r\\u{1b}\\u{2028}\\0tail"' in refused.value.detail


# A peer node in a process of its own (one engine a process) that signs a holder claim of each
# digest it is given, knowing nothing but the digest, and prints its key record and the claims.
CLAIMANT = r"""
import base64, hashlib, json, os, sys, uuid
import morva_persist
home = sys.argv[1]
""" + NODE_SEEDS + r"""
engine = morva_persist.Engine(f"sqlite:///{home}/store.db", "claimant-key", local_key_id="claimant",
                              local_key_path=seeds[0], local_pqc_key_id="claimant-pq", local_pqc_key_path=seeds[1])
key_id = engine.register_self_federation_key("agent", "claimant-" + uuid.uuid4().hex[:8])
claims = {}
for sha in sys.argv[2:]:
    canonical = engine.canonicalize_envelope(json.dumps({"evidence_refs": [sha], "kind": "holds_bytes"}))
    ed = engine.local_sign(canonical)
    claims[sha] = {"attesting_key_id": key_id, "attestation_id": str(uuid.uuid4()),
                   "original_content_hash_hex": hashlib.sha256(canonical).hexdigest(),
                   "scrub_signature_classical": base64.b64encode(ed).decode(),
                   "scrub_signature_pqc": base64.b64encode(engine.local_pqc_sign(canonical + ed)).decode(),
                   "scrub_key_id": key_id, "scrub_timestamp": "2100-01-01T00:00:00Z"}
print(json.dumps({"key": json.loads(engine.lookup_public_key(key_id)), "claims": claims}))
"""


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_reference_opens_nothing_and_a_claim_keeps_only_bytes_it_brought(make_engine, backend, tmp_path):
    """A peer that knows only the digest of this node's own blob claims it with a reference: the
    blob stays this node's own, refused to the peer and to anyone. The peer's claim with the bytes of
    content of its own keeps them for it (served), until the peer is evicted."""
    engine = make_engine(backend)
    own = put_inline(engine, fresh())
    brought = fresh()
    home = tmp_path / "claimant"
    home.mkdir()
    done = subprocess.run([sys.executable, "-c", CLAIMANT, str(home), own, digest(brought)], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-4000:]
    made = json.loads(done.stdout.strip().splitlines()[-1])
    engine.register_federation_key(json.dumps({"record": made["key"]}))
    peer = made["key"]["key_id"]
    reference = {"external": {"uri": "https://example.invalid/x", "size_bytes": 40}}
    assert engine.put_blob_json(json.dumps({"sha256": own, "body": reference, "attestation": made["claims"][own]})) == \
        made["claims"][own]["attestation_id"]
    for who in (peer, "other-key"):
        with pytest.raises(ValueError, match=token_match("blob_not_granted")):
            engine.serve_blob_to_peer_json(own, who)
    kept = digest(brought)
    assert engine.put_blob_json(json.dumps({"sha256": kept, "body": {"inline": b64(brought)},
                                            "attestation": made["claims"][kept]})) == made["claims"][kept]["attestation_id"]
    assert json.loads(engine.serve_blob_to_peer_json(kept, "other-key")) == {"inline": b64(brought)}
    assert kept in json.loads(engine.list_held_by_json(peer))
    json.loads(engine.evict_actor_json(peer, NOW))
    assert engine.has_blob_json(kept) is False
    assert engine.has_blob_json(own) is True


@pytest.mark.parametrize("backend", BACKENDS)
def test_signed_ingest_vouches_only_for_the_engine(make_engine, backend):
    engine = make_engine(backend)
    body = fresh()
    sha = digest(body)
    refusals = [
        ((b64(body), json.dumps({"uri": "u", "size_bytes": 1}), "k", NOW, str(uuid.uuid4())),
         ValueError, "put_blob_signing: pass either body_inline_b64 or external_ref_json, not both"),
        ((None, None, "k", NOW, str(uuid.uuid4())), ValueError,
         "put_blob_signing: one of body_inline_b64 / external_ref_json required"),
        (("***", None, "k", NOW, str(uuid.uuid4())), ValueError, "put_blob_signing inline base64 decode: "),
        ((b64(body), None, "k", "yesterday", str(uuid.uuid4())), ValueError, "put_blob_signing now_iso parse: "),
        ((b64(body), None, "k", NOW, "not-a-uuid"), ValueError, "put_blob_signing attestation_id_uuid parse: "),
        ((b64(body), None, "someone-else", NOW, str(uuid.uuid4())), ValueError, "blob_invalid_argument"),
        ((b64(body), None, "", NOW, str(uuid.uuid4())), ValueError, "blob_invalid_argument"),
    ]
    for (inline, external, key, now, att), error, text in refusals:
        with pytest.raises(error) as raised:
            engine.put_blob_signing(sha, inline, external, None, key, now, att)
        assert str(raised.value).startswith(text)
    assert engine.has_blob_json(sha) is False
    att = str(uuid.uuid4()).upper()
    assert engine.put_blob_signing(sha, b64(body), None, "text/plain", engine.local_derived_key_id(), NOW, att) == \
        att.lower()
    assert engine.get_blob_json(sha) == '{"inline":"%s"}' % b64(body)
    # A second blob under the first one's claim id goes under the id this node derives, which the put answers.
    other = fresh()
    kept_under = engine.put_blob_signing(digest(other), b64(other), None, None, engine.local_derived_key_id(), NOW,
                                         att)
    assert kept_under != att.lower() and uuid.UUID(kept_under).version == 8


@pytest.mark.parametrize("backend", BACKENDS)
def test_actor_eviction(make_engine, backend):
    engine = make_engine(backend)
    me = engine.local_derived_key_id()
    sha = put_inline(engine, fresh())
    other = put_inline(engine, fresh())
    assert engine.evict_actor_json("nobody", NOW) == '{"blobs_evicted":0,"withdraws_emitted":0,"withdraws_failed":0}'
    report = json.loads(engine.evict_actor_json(me, "2030-01-01T02:00:00+02:00"))
    assert report == {"blobs_evicted": 2, "withdraws_emitted": 2, "withdraws_failed": 0}
    assert engine.has_blob_json(sha) is False and engine.has_blob_json(other) is False
    assert engine.list_local_holders_json(sha) == "[]"
    with pytest.raises(ValueError, match="^evict_actor now_iso parse: "):
        engine.evict_actor_json(me, "soon")


@pytest.mark.parametrize("backend", BACKENDS)
def test_actor_eviction_needs_a_local_signer(make_engine, backend):
    engine = make_engine(backend, local=False)
    with pytest.raises(ValueError) as raised:
        engine.evict_actor_json("k", NOW)
    assert str(raised.value) == NO_EVICT_SIGNER


@pytest.mark.parametrize("backend", BACKENDS)
def test_scope_blobs(make_engine, backend):
    engine = make_engine(backend)
    rid, nonce, tag = os.urandom(32), b"n" * 24, b"t" * 16
    ref = json.dumps({"community_key_id": "c", "epoch": 3})
    assert engine.get_scope_blob(rid, 0) is None
    assert engine.put_scope_blob(rid, 0, nonce, b"sealed", tag, ref) is None
    engine.put_scope_blob(rid, 0, b"x" * 24, b"other", b"y" * 16, ref)  # first write wins
    assert engine.get_scope_blob(rid, 0) == (nonce, b"sealed", tag)
    engine.put_scope_blob(rid, 65535, nonce, b"", tag, '["c", 9223372036854775807]')
    assert engine.get_scope_blob(rid, 65535) == (nonce, b"", tag)
    refusals = [
        ((rid[:31], 0, nonce, b"", tag, ref), ValueError, "record_id must be exactly 32 bytes, got 31"),
        ((rid, 0, nonce[:12], b"", tag[:3], ref), ValueError, "nonce must be exactly 24 bytes, got 12"),
        ((rid, 0, nonce, b"", tag[:3], ref), ValueError, "tag must be exactly 16 bytes, got 3"),
        ((rid, 0, nonce, b"", tag, '{"community_key_id": "c"}'), ValueError,
         'group_dek_ref must be JSON {"community_key_id": str, "epoch": int}: '),
        ((rid, 0, nonce, b"", tag, '{"community_key_id": "c", "epoch": -1}'), ValueError,
         'group_dek_ref must be JSON {"community_key_id": str, "epoch": int}: '),
        ((rid, 1, nonce, b"", tag, '{"community_key_id": "c", "epoch": 9223372036854775808}'), ValueError,
         "blob_invalid_argument"),
        ((rid, 65536, nonce, b"", tag, ref), ValueError, ""),
        ((rid, -1, nonce, b"", tag, ref), ValueError, ""),
        ((bytearray(rid), 0, nonce, b"", tag, ref), TypeError, ""),
    ]
    for args, error, text in refusals:
        with pytest.raises(error) as raised:
            engine.put_scope_blob(*args)
        assert str(raised.value).startswith(text)
    assert engine.get_scope_blob(rid, 1) is None
    with pytest.raises(ValueError, match="^record_id must be exactly 32 bytes, got 33$"):
        engine.get_scope_blob(rid + b"!", 0)


@pytest.mark.parametrize("backend", BACKENDS)
def test_cache_budget_and_sweep(make_engine, backend):
    engine = make_engine(backend)
    before = engine.cache_usage_bytes()
    assert engine.sweep_evictions_once() == 0
    put_inline(engine, fresh())
    put_external(engine, digest(fresh()), 100)
    assert engine.cache_usage_bytes() == before + 110
    engine.set_storage_budget_bytes(2**64 - 1)
    assert engine.cache_budget_bytes() == 2**64 - 1
    assert engine.sweep_evictions_once() == 0
    engine.set_storage_budget_bytes(50)
    assert engine.cache_budget_bytes() == 50
    assert engine.sweep_evictions_once() >= 1
    assert engine.cache_usage_bytes() <= 50
    with pytest.raises(ValueError):
        engine.set_storage_budget_bytes(-1)


def test_closed_engine_refuses_before_any_decoding(make_engine):
    engine = make_engine("sqlite", local=False)
    engine.close(force=True)
    for call in (lambda: engine.get_blob_json("zz"), lambda: engine.get_blob_range("zz", 1, 0),
                 lambda: engine.put_scope_blob(b"", 0, b"", b"", b"", "{"), lambda: engine.cache_usage_bytes()):
        with pytest.raises(mp.EngineClosed):
            call()


# Engines of their own, one a key, each signing a holder claim of bytes of its own; prints, for
# each, its key record, the agent the key is registered for and the put_blob_json payload.
RACERS = r"""
import base64, hashlib, json, os, sys, uuid
import morva_persist
home, count = sys.argv[1], int(sys.argv[2])
os.environ["MORVA_DATA_DIR"] = home
made = []
for i in range(count):
    seeds = []
    for name in ("ed", "pq"):
        seeds.append(os.path.join(home, f"{name}-{i}.seed"))
        with open(os.open(seeds[-1], os.O_WRONLY | os.O_CREAT, 0o600), "wb") as out:
            out.write(os.urandom(32))
    engine = morva_persist.Engine(f"sqlite:///{home}/store-{i}.db", f"racer-key-{i}", local_key_id=f"racer-{i}",
                                  local_key_path=seeds[0], local_pqc_key_id=f"racer-pq-{i}", local_pqc_key_path=seeds[1])
    agent = "racer-" + uuid.uuid4().hex[:8]
    key_id = engine.register_self_federation_key("agent", agent)
    data = os.urandom(24)
    sha = hashlib.sha256(data).hexdigest()
    canonical = engine.canonicalize_envelope(json.dumps({"evidence_refs": [sha], "kind": "holds_bytes"}))
    ed = engine.local_sign(canonical)
    claim = {"attesting_key_id": key_id, "attestation_id": str(uuid.uuid4()),
             "original_content_hash_hex": hashlib.sha256(canonical).hexdigest(),
             "scrub_signature_classical": base64.b64encode(ed).decode(),
             "scrub_signature_pqc": base64.b64encode(engine.local_pqc_sign(canonical + ed)).decode(),
             "scrub_key_id": key_id, "scrub_timestamp": "2030-01-01T00:00:00Z"}
    made.append({"agent": agent, "sha": sha, "key": json.loads(engine.lookup_public_key(key_id)),
                 "payload": json.dumps({"sha256": sha, "body": {"inline": base64.b64encode(data).decode()},
                                        "attestation": claim})})
    engine.close(force=True)
print(json.dumps(made))
"""


def race_side(side, dsn, rounds, barrier, results):
    """One side of the race in a process of its own: each round, at the barrier, the put of a key's
    claim with its bytes, or the erasure of that key; what each call answered goes to `results`."""
    import random
    import time
    engine = mp.Engine(dsn, f"race-{side}-key")
    answers = []
    for row in rounds:
        barrier.wait(timeout=120)
        if side == "erase":
            time.sleep(random.uniform(0, 0.003))  # spreads where the two meet; nothing is timed
        try:
            if side == "put":
                engine.put_blob_json(row["payload"])
            else:
                engine.delete_traces_for_agent(row["agent"], row["key"]["key_id"], True)
            answers.append("ok")
        except Exception as error:  # the answer is what the test reads
            answers.append(f"{type(error).__name__}: {error} {getattr(error, 'detail', '')}")
    engine.close(force=True)
    results.put((side, answers))


@pytest.mark.parametrize("backend", ["postgres"])
def test_a_put_with_the_bytes_and_the_erasure_of_its_key_in_two_processes(make_engine, backend, tmp_path,
                                                                         pg_dsn):
    """Two processes on one PostgreSQL database, one putting a key's claim with its bytes, the other
    erasing the key, at once each round: the erasure is never refused, the put is stored or refused
    as naming a key that is not registered, and no blob is left kept, or served, for a key that is gone."""
    import multiprocessing
    engine = make_engine(backend)
    home = tmp_path / "racers"
    home.mkdir()
    count = 12
    done = subprocess.run([sys.executable, "-c", RACERS, str(home), str(count)], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-4000:]
    rounds = json.loads(done.stdout.strip().splitlines()[-1])
    for row in rounds:
        engine.register_federation_key(json.dumps({"record": row["key"]}))
    context = multiprocessing.get_context("spawn")
    barrier, results = context.Barrier(2), context.Queue()
    sides = [context.Process(target=race_side, args=(side, pg_dsn, rounds, barrier, results))
             for side in ("put", "erase")]
    for process in sides:
        process.start()
    answers = dict(results.get(timeout=600) for _ in sides)
    for process in sides:
        process.join(timeout=60)
        assert process.exitcode == 0, f"{process.name} ended {process.exitcode}"
    for row, put, erased in zip(rounds, answers["put"], answers["erase"]):
        assert erased == "ok", erased
        assert put == "ok" or "is not registered" in put, put
        assert engine.has_blob_json(row["sha"]) is False
        with pytest.raises(ValueError, match=token_match("blob_not_held")):
            engine.serve_blob_to_peer_json(row["sha"], "other-key")
