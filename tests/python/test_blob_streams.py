"""The Engine's blob-write, chunked-upload, stream, tree-head, proof and delivery-receipt methods,
each on SQLite and on the test PostgreSQL (MORVA_TEST_PG_DSN), with accepted and refused inputs.
Every test runs with a node identity of its own (fresh seeds) and stream ids of its own, so the
Postgres runs can share one database."""

import base64
import hashlib
import json
import os
import struct
import urllib.parse
import uuid
from datetime import datetime, timezone

import pytest

import morva_persist as mp
from support import BACKENDS, b64, pg_url, refused, unique, wait_for


def _open(tmp_path, monkeypatch, backend, **extra):
    monkeypatch.setenv("MORVA_DATA_DIR", str(tmp_path))
    (tmp_path / "ed.seed").write_bytes(os.urandom(32))
    (tmp_path / "pq.seed").write_bytes(os.urandom(32))
    kwargs = {"pqc_sweep_on_init": False, "local_key_id": "node", "local_key_path": str(tmp_path / "ed.seed"),
              "local_pqc_key_id": "node-pq", "local_pqc_key_path": str(tmp_path / "pq.seed")}
    kwargs.update(extra)
    dsn = f"sqlite:///{tmp_path}/store.db" if backend == "sqlite" else pg_url()
    return mp.Engine(dsn, "keyring-key", **kwargs)


@pytest.fixture(params=BACKENDS)
def backend(request):
    return request.param


@pytest.fixture
def engine(tmp_path, monkeypatch, backend):
    e = _open(tmp_path, monkeypatch, backend)
    e.register_self_federation_key("user", "ref-" + uuid.uuid4().hex)
    yield e
    e.close()


def signature(engine, message, hybrid=True):
    """The engine's local key over `message`: Ed25519, and ML-DSA-65 over message + Ed25519."""
    ed = engine.local_sign(message)
    pq = engine.local_pqc_sign(message + ed) if hybrid else b""
    return {"crypto_kind": [0, 0, 0, 0],
            "classical": {"algorithm": "Ed25519", "signature": list(ed), "public_key": []},
            "pqc": {"algorithm": "MlDsa65", "signature": list(pq), "public_key": []},
            "mode": "HybridRequired" if hybrid else "ClassicalOnly"}


def holder_claim(engine, digest_hex, **changes):
    envelope = {"evidence_refs": [digest_hex.lower()], "kind": "holds_bytes"}
    canonical = engine.canonicalize_envelope(json.dumps(envelope))
    ed = engine.local_sign(canonical)
    me = engine.local_derived_key_id()
    claim = {"attesting_key_id": me, "attestation_id": str(uuid.uuid4()),
             "original_content_hash_hex": hashlib.sha256(canonical).hexdigest(),
             "scrub_signature_classical": b64(ed), "scrub_signature_pqc": b64(engine.local_pqc_sign(canonical + ed)),
             "scrub_key_id": me, "scrub_timestamp": "2024-05-01T12:00:00Z"}
    claim.update(changes)
    return claim


def leaf(chunk):
    return hashlib.sha256(b"\x00" + hashlib.sha256(chunk).digest()).digest()


def node(left, right):
    return hashlib.sha256(b"\x01" + left + right).digest()


def root_of(chunks):
    """RFC 6962 tree hash of the chunks' leaves; 32 zero bytes for none."""
    if not chunks:
        return bytes(32)
    if len(chunks) == 1:
        return leaf(chunks[0])
    k = 1
    while k * 2 < len(chunks):
        k *= 2
    return node(root_of(chunks[:k]), root_of(chunks[k:]))


def sth_preimage(log_id, size, root, seconds, nanos):
    raw = log_id.encode()
    return struct.pack("<I", len(raw)) + raw + struct.pack("<Q", size) + root + struct.pack("<qI", seconds, nanos)


def signed_head(engine, log_id, size, root, nanos=123456789, hybrid=True, witnesses=None):
    seconds = 1_700_000_000
    stamp = datetime.fromtimestamp(seconds, timezone.utc).strftime("%Y-%m-%dT%H:%M:%S") + f".{nanos:09d}Z"
    head = {"log_id": log_id, "tree_size": size, "root_hash": list(root), "timestamp": stamp,
            "signature": signature(engine, sth_preimage(log_id, size, root, seconds, nanos), hybrid)}
    if witnesses is not None:
        head["witness_signatures"] = witnesses
    return head


RECEIPT_TAG = b"morva/stream-receipt/v1.0"


def signed_receipt(engine, stream, k, root, epoch=0, subscriber=None, hybrid=True):
    subscriber = subscriber or engine.local_derived_key_id()
    s, t = subscriber.encode(), stream.encode()
    message = (RECEIPT_TAG + struct.pack("<I", len(s)) + s + struct.pack("<I", len(t)) + t + struct.pack("<Q", epoch)
               + root + struct.pack("<Q", k))
    return json.dumps({"stream_id": stream, "subscriber_key_id": subscriber, "k": k, "chunk_root": list(root),
                       "signature": signature(engine, message, hybrid), "epoch": epoch})


# ---- whole blobs ----

def test_put_blob_json_stores_only_verified_holder_claims(engine):
    data = os.urandom(40)
    digest = hashlib.sha256(data).hexdigest()
    other = hashlib.sha256(b"other").hexdigest()
    payload = lambda claim, sha=digest, body=None: json.dumps(
        {"sha256": sha, "body": body or {"inline": b64(data)}, "attestation": claim})
    cases = [
        ("a verified claim", lambda: payload(holder_claim(engine, digest)), None),
        ("upper-case digest", lambda: payload(holder_claim(engine, digest), digest.upper()), None),
        ("the claim of other bytes", lambda: payload(holder_claim(engine, other)), "blob_invalid_argument"),
        ("a stripped post-quantum half", lambda: payload(holder_claim(engine, digest, scrub_signature_pqc=None)),
         "blob_invalid_argument"),
        ("scrubbed by another key", lambda: payload(holder_claim(engine, digest, scrub_key_id="someone")),
         "blob_invalid_argument"),
        ("an empty attesting key", lambda: payload(holder_claim(engine, digest, attesting_key_id="")),
         "blob_invalid_argument"),
        ("bytes of another digest", lambda: payload(holder_claim(engine, other), other), "blob_hash_mismatch"),
        ("an id that is no UUID", lambda: payload(holder_claim(engine, digest, attestation_id="not-a-uuid")),
         "blob_invalid_argument"),
        ("one byte over the inline cap",
         lambda: payload(holder_claim(engine, hashlib.sha256(bytes(1048577)).hexdigest()),
                         hashlib.sha256(bytes(1048577)).hexdigest(), {"inline": b64(bytes(1048577))}),
         "blob_inline_size_exceeded"),
    ]
    for name, make, expected in cases:
        if expected is None:
            made = make()
            assert engine.put_blob_json(made) == json.loads(made)["attestation"]["attestation_id"], name
        else:
            refused(lambda: engine.put_blob_json(make()), ValueError, expected)
    claim = holder_claim(engine, digest)
    assert engine.put_blob_json(payload(claim)) == claim["attestation_id"]
    # The same claim again, in its id's other spelling too, is a repeat: stored once, under the id in its one form.
    assert engine.put_blob_json(payload(claim)) == claim["attestation_id"]
    assert engine.put_blob_json(payload(dict(claim, attestation_id=claim["attestation_id"].upper()))) == \
        claim["attestation_id"]
    assert json.loads(engine.list_local_holders_json(digest)) == [claim["attesting_key_id"]]
    # Under the id of another record the claim is kept under the id this node derives, which the put
    # answers; it is the claim's for a take-back by that id.
    second = os.urandom(40)
    second_digest = hashlib.sha256(second).hexdigest()
    squatted = holder_claim(engine, second_digest, attestation_id=claim["attestation_id"])
    kept_under = engine.put_blob_json(json.dumps({"sha256": second_digest, "body": {"inline": b64(second)},
                                                  "attestation": squatted}))
    assert kept_under != claim["attestation_id"] and uuid.UUID(kept_under).version == 8
    assert json.loads(engine.list_local_holders_json(second_digest)) == [claim["attesting_key_id"]]
    for repeat in (squatted, dict(squatted, attestation_id=kept_under)):
        assert engine.put_blob_json(json.dumps({"sha256": second_digest, "body": {"inline": b64(second)},
                                                "attestation": repeat})) == kept_under
    refused(lambda: engine.put_blob_json("{}"), ValueError, "put_blob_json decode: ")
    refused(lambda: engine.put_blob_json(json.dumps({"sha256": digest[:63], "body": {"inline": ""},
                                                     "attestation": claim})), ValueError, "sha256 hex decode: ")
    refused(lambda: engine.put_blob_json(payload(claim, body={"inline": "YQ"})), ValueError,
            "put_blob_json inline base64 decode: ")


def test_store_blob_local_json_and_the_digest_squatter(engine):
    data = os.urandom(24)
    digest = hashlib.sha256(data).hexdigest()
    squat = json.dumps({"sha256": digest, "body": {"external": {"uri": "https://squat.example/x", "size_bytes": 24}}})
    real = json.dumps({"sha256": digest, "body": {"inline": b64(data)}})
    assert engine.store_blob_local_json(squat) is None
    # The real bytes take over the digest from the unverified reference; a reference never takes it back.
    assert engine.store_blob_local_json(real) is None
    assert engine.store_blob_local_json(squat) is None
    cases = [
        (json.dumps({"sha256": digest, "body": {"inline": b64(b"wrong")}}), ValueError, "blob_hash_mismatch"),
        (json.dumps({"sha256": digest, "body": "inline"}), ValueError, "store_blob_local_json decode: "),
        (json.dumps({"sha256": digest, "body": {"inline": "a==="}}), ValueError,
         "store_blob_local_json inline base64 decode: "),
        (json.dumps({"sha256": "00" * 33, "body": {"inline": ""}}), ValueError,
         "sha256 must be 32 bytes (64 hex chars), got 33 bytes"),
        (json.dumps({"sha256": digest, "body": {"external": {"uri": "s3://b/k", "size_bytes": 2 ** 63}}}),
         ValueError, "blob_invalid_argument"),
        # It announces nothing: an attestation given with the bytes is refused, never dropped.
        (json.dumps({"sha256": digest, "body": {"inline": b64(data)}, "attestation": {}}), ValueError,
         "invalid_argument"),
    ]
    for payload, exception, message in cases:
        refused(lambda: engine.store_blob_local_json(payload), exception, message)


def test_put_blob_chunks_json(engine):
    a, c = os.urandom(10), os.urandom(7)
    entry = lambda data, size=None: {"sha": hashlib.sha256(data).hexdigest(), "size": len(data) if size is None else size}
    body = lambda data: {"sha": hashlib.sha256(data).hexdigest().upper(), "body": {"inline": b64(data)}}
    payload = lambda total, entries, bodies: json.dumps(
        {"manifest": {"v": 1, "total_size": total, "chunks": entries}, "chunks": bodies})
    cases = [
        (payload(17, [entry(a), entry(c)], [body(a), body(c)]), None),
        (payload(17, [entry(a), entry(c)], [body(a), body(c)]), None),
        (payload(0, [], []), None),
        (payload(18, [entry(a), entry(c)], [body(a), body(c)]), "blob_invalid_argument"),
        (payload(17, [entry(a), entry(c)], [body(a)]), "blob_invalid_argument"),
        (payload(17, [entry(a), entry(c)], [body(c), body(a)]), "blob_invalid_argument"),
        (payload(11, [entry(a, 11)], [body(a)]), "blob_invalid_argument"),
        (payload(10, [entry(a)], [{"sha": entry(a)["sha"], "body": {"inline": b64(c)}}]), "blob_hash_mismatch"),
    ]
    for text, expected in cases:
        if expected is None:
            assert engine.put_blob_chunks_json(text) is None
        else:
            refused(lambda: engine.put_blob_chunks_json(text), ValueError, expected)
    refused(lambda: engine.put_blob_chunks_json(payload(4294967296, [entry(a, 4294967296)], [body(a)])),
            ValueError, "put_blob_chunks_json decode: ")


# ---- live streams ----

def test_put_blob_chunk_appends_only_at_the_end_by_the_producer(engine):
    stream = unique("s")
    cases = [
        ((stream, 0, b64(b"zero"), 0), hashlib.sha256(b"zero").hexdigest()),
        ((stream, 5, b64(b""), 0), hashlib.sha256(b"").hexdigest()),
        ((stream, 5, b64(b"again"), 0), ("ValueError", "blob_invalid_argument")),
        ((stream, 3, b64(b"below"), 0), ("ValueError", "blob_invalid_argument")),
        ((stream, 6, b64(bytes(1048577)), 0), ("ValueError", "blob_inline_size_exceeded")),
        ((stream, 2 ** 63, b64(b"x"), 0), ("ValueError", "blob_invalid_argument")),
        ((stream, 6, b64(b"x"), 2 ** 63), ("ValueError", "blob_invalid_argument")),
        ((stream, 6, "eA", 0), ("ValueError", "put_blob_chunk body base64 decode: ")),
        ((stream, 2 ** 63 - 1, b64(b"last"), 0), hashlib.sha256(b"last").hexdigest()),
    ]
    for args, expected in cases:
        if isinstance(expected, str):
            assert engine.put_blob_chunk(*args) == expected
        else:
            refused(lambda: engine.put_blob_chunk(*args), ValueError, expected[1])
    refused(lambda: engine.put_blob_chunk(stream, 2 ** 63, b64(b"x"), 0, producer_key_id="intruder"), ValueError,
            "blob_invalid_argument")
    other = unique("s")
    assert engine.put_blob_chunk(other, 0, b64(b"a"), 0, producer_key_id="relay-producer")
    refused(lambda: engine.put_blob_chunk(other, 1, b64(b"b"), 0), ValueError, "blob_invalid_argument")
    with pytest.raises(ValueError):
        engine.put_blob_chunk(stream, -1, b64(b"x"), 0)
    with pytest.raises(TypeError):
        engine.put_blob_chunk(stream, 7, b"raw", 0)


def test_seal_stream(engine):
    stream = unique("s")
    chunks = [b"aa", b"", b"ccc"]
    for seq, chunk in zip([0, 5, 9], chunks):
        engine.put_blob_chunk(stream, seq, b64(chunk), 0)
    manifest = ('{"chunks":[' + ",".join('{"sha":"%s","size":%d}' % (hashlib.sha256(c).hexdigest(), len(c))
                                         for c in chunks) + '],"total_size":5,"v":1}')
    address = engine.seal_stream(stream)
    assert address == hashlib.sha256(manifest.encode()).hexdigest()
    assert engine.seal_stream(stream) == address
    engine.put_blob_chunk(stream, 10, b64(b"d"), 0)
    assert engine.seal_stream(stream) != address
    refused(lambda: engine.seal_stream(unique("empty")), ValueError, "blob_invalid_argument")


def test_stream_heads_and_proofs(engine):
    stream = unique("s")
    log_id = "stream:" + stream
    chunks = [os.urandom(8) for _ in range(4)]
    for seq, chunk in enumerate(chunks):
        engine.put_blob_chunk(stream, seq * 2, b64(chunk), 0)
    me = engine.local_derived_key_id()
    empty = unique("e")
    assert engine.latest_stream_sth(stream) is None
    witness = [{"witness_id": "w", "signature": signature(engine, b"w"),
                "consistency_proof": {"prior_tree_size": 0, "prior_root_hash": [0] * 32, "consistency_path": []}}]
    head3 = signed_head(engine, log_id, 3, root_of(chunks[:3]), witnesses=witness)
    cases = [
        (head3, me, None),
        (signed_head(engine, log_id, 3, root_of(chunks[:3]), nanos=5), me, None),
        (signed_head(engine, log_id, 2, root_of(chunks[:2])), me, None),
        (signed_head(engine, log_id, 5, root_of(chunks)), me, "blob_invalid_argument"),
        (signed_head(engine, log_id, 4, root_of(chunks[:3])), me, "blob_invalid_argument"),
        (signed_head(engine, log_id, 4, root_of(chunks), hybrid=False), me, "blob_invalid_argument"),
        (signed_head(engine, log_id, 4, root_of(chunks)), "someone-else", "blob_invalid_argument"),
        (signed_head(engine, "Stream:" + stream, 4, root_of(chunks)), me, "blob_invalid_argument"),
        (signed_head(engine, "stream:", 0, bytes(32)), me, "blob_invalid_argument"),
        (signed_head(engine, "stream:" + empty, 0, bytes(32)), me, None),
    ]
    for head, producer, expected in cases:
        if expected is None:
            assert engine.put_stream_sth(json.dumps(head), producer) is None
        else:
            refused(lambda: engine.put_stream_sth(json.dumps(head), producer), ValueError, expected)
    refused(lambda: engine.put_stream_sth("{}", me), ValueError, "put_stream_sth: sth_json parse: ")
    latest = json.loads(engine.latest_stream_sth(stream))
    # The first head of size 3 stays, with its time to the nanosecond (so its signature still covers it).
    assert latest["timestamp"] == head3["timestamp"]
    assert latest["signature"] == head3["signature"]
    assert latest["witness_signatures"] == witness
    assert latest["root_hash"] == list(root_of(chunks[:3]))
    assert json.loads(engine.latest_stream_sth(empty))["witness_signatures"] == []

    l = [leaf(c) for c in chunks]
    proof = json.loads(engine.stream_inclusion_proof(stream, 2, 3))
    assert proof == {"entry_index": 2, "leaf_hash": list(l[2]), "siblings": [[False, list(node(l[0], l[1]))]],
                     "root": list(root_of(chunks[:3]))}
    assert json.loads(engine.stream_inclusion_proof(stream, 0, 1))["siblings"] == []
    for args in [(3, 3), (0, 0), (0, 5)]:
        assert engine.stream_inclusion_proof(stream, *args) is None
    consistency = json.loads(engine.stream_consistency_proof(stream, 3, 4))
    assert consistency == {"old_tree_size": 3, "new_tree_size": 4,
                           "proof_hashes": [list(l[2]), list(l[3]), list(node(l[0], l[1]))]}
    assert json.loads(engine.stream_consistency_proof(stream, 4, 4))["proof_hashes"] == []
    assert engine.stream_consistency_proof(stream, 1, 5) is None
    # Sizes no consistency proof has are the caller's wrong numbers, refused at the call whatever the
    # stream holds, never a store failure a retry could mend.
    for args, detail in [((0, 3), "from_size must be at least 1 (got 0)"), ((0, 0), "from_size must be at least 1 (got 0)"),
                         ((4, 3), "to_size must be at least 4 (got 3)"), ((2, 0), "to_size must be at least 2 (got 0)")]:
        for name in (stream, unique("nothing")):
            error = refused(lambda: engine.stream_consistency_proof(name, *args), mp.Refused, "invalid_argument")
            assert error.detail == detail and not isinstance(error, mp.Transient), (args, error.detail)
    with pytest.raises(ValueError):
        engine.stream_inclusion_proof(stream, -1, 3)


def test_delivery_receipts(engine):
    stream = unique("s")
    chunks = [os.urandom(8) for _ in range(4)]
    for seq, chunk in enumerate(chunks):
        engine.put_blob_chunk(stream, seq, b64(chunk), 0)
    me = engine.local_derived_key_id()
    root3, root4 = root_of(chunks[:3]), root_of(chunks)
    for size, root in [(3, root3), (4, root4)]:
        engine.put_stream_sth(json.dumps(signed_head(engine, "stream:" + stream, size, root)), me)
    cases = [
        (signed_receipt(engine, stream, 2, root3), None),
        (signed_receipt(engine, stream, 2, root3), None),
        (signed_receipt(engine, stream, 2, root3, epoch=7), None),
        # k counts chunks from 0: the tree of 3 holds chunks 0..2, not chunk 3.
        (signed_receipt(engine, stream, 3, root3), "blob_invalid_argument"),
        (signed_receipt(engine, stream, 3, root4), None),
        (signed_receipt(engine, stream, 2, root4), "blob_invalid_argument"),
        (signed_receipt(engine, stream, 0, bytes(32)), "blob_invalid_argument"),
        (signed_receipt(engine, "stream:" + stream, 0, root3), "blob_invalid_argument"),
        (signed_receipt(engine, stream, 1, root3, hybrid=False), "blob_invalid_argument"),
        (signed_receipt(engine, stream, 1, root3, subscriber="unknown-subscriber"), "blob_invalid_argument"),
        (signed_receipt(engine, stream, 2 ** 63, root3), "blob_invalid_argument"),
        (signed_receipt(engine, stream, 0, root4), None),
    ]
    for text, expected in cases:
        if expected is None:
            assert engine.put_delivery_receipt(text) is None
        else:
            refused(lambda: engine.put_delivery_receipt(text), ValueError, expected)
    refused(lambda: engine.put_delivery_receipt('{"stream_id":"s"}'), ValueError,
            "put_delivery_receipt: receipt_json parse: ")
    listed = json.loads(engine.list_delivery_receipts_for(stream, 10))
    assert [(r["k"], r["epoch"], r["stream_id"]) for r in listed] == [(0, 0, stream), (2, 0, stream), (3, 0, stream)]
    assert listed[1]["chunk_root"] == list(root3)
    assert list(listed[0]) == ["stream_id", "subscriber_key_id", "epoch", "k", "chunk_root", "signature"]
    assert len(json.loads(engine.list_delivery_receipts_for(stream, 2))) == 2
    assert engine.list_delivery_receipts_for(stream, 0) == "[]"
    assert engine.list_delivery_receipts_for(unique("none"), 5) == "[]"
    refused(lambda: engine.list_delivery_receipts_for(stream, -1), ValueError, "invalid_argument",
            "limit must not be negative (got -1)")


def test_disk_pressure_refuses_proxied_puts_only(tmp_path, monkeypatch, backend):
    huge = 2 ** 62
    engine = _open(tmp_path, monkeypatch, backend,
                   disk_pressure={"warn_free_bytes": huge + 3, "crit_free_bytes": huge + 2, "stop_free_bytes": huge + 1})
    try:
        engine.register_self_federation_key("user", "ref-" + uuid.uuid4().hex)
        # The monitor measures at its start, on a thread of its own.
        assert wait_for(lambda: engine.disk_pressure_state()["refuses_proxy_writes"]), engine.disk_pressure_state()
        data = os.urandom(16)
        digest = hashlib.sha256(data).hexdigest()
        own = json.dumps({"sha256": digest, "body": {"inline": b64(data)}, "attestation": holder_claim(engine, digest)})
        assert engine.put_blob_json(own) == json.loads(own)["attestation"]["attestation_id"]
        proxied = json.dumps({"sha256": digest, "body": {"inline": b64(data)},
                              "attestation": holder_claim(engine, digest, attesting_key_id="peer-key")})
        refused(lambda: engine.put_blob_json(proxied), ValueError, "blob_disk_pressure_proxy_refused")
        assert engine.store_blob_local_json(json.dumps({"sha256": digest, "body": {"inline": b64(data)}})) is None
    finally:
        engine.close()


def test_closed_engine_refuses_every_method(tmp_path, monkeypatch, backend):
    engine = _open(tmp_path, monkeypatch, backend)
    engine.close()
    calls = [
        lambda: engine.put_blob_json("{}"), lambda: engine.store_blob_local_json("{}"),
        lambda: engine.put_blob_chunks_json("{}"), lambda: engine.put_blob_chunk("s", 0, "", 0),
        lambda: engine.seal_stream("s"), lambda: engine.put_stream_sth("{}", "k"),
        lambda: engine.latest_stream_sth("s"), lambda: engine.stream_inclusion_proof("s", 0, 1),
        lambda: engine.stream_consistency_proof("s", 1, 1), lambda: engine.put_delivery_receipt("{}"),
        lambda: engine.list_delivery_receipts_for("s", 1),
    ]
    for call in calls:
        with pytest.raises(mp.EngineClosed):
            call()
