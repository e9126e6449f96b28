"""The fountain-content and aggregation methods of Engine on SQLite and on the test PostgreSQL
(MORVA_TEST_PG_DSN; the Postgres half is skipped without it). Manifests and aggregation statements
are signed with the engine's local Ed25519 + ML-DSA-65 keys, registered as the publisher."""

import base64
import hashlib
import json
import os
import struct
import uuid

import pytest

import morva_persist as mp
from support import refused

BACKENDS = ["sqlite", "postgres"]
AGG_TAG = b"AGG-META-V1" + b"\0" * 5
SIGNED_MEMBERS = ["content_id", "corpus_kind", "manifest_version", "n_source", "k_repair", "symbol_size",
                  "original_content_length", "min_viable_symbols", "symbol_hashes", "envelope"]


@pytest.fixture
def publisher(request, data_dir, tmp_path):
    """(engine, key id): an engine whose local keys are registered and sign the content."""
    made = []

    def make(backend):
        dsn = request.getfixturevalue("sqlite_dsn" if backend == "sqlite" else "pg_dsn")
        seed, pq_seed = tmp_path / "local.seed", tmp_path / "local.pq"
        seed.write_bytes(os.urandom(32))
        pq_seed.write_bytes(os.urandom(32))
        engine = mp.Engine(dsn, "test-node-key", local_key_id="local-node-key", local_key_path=str(seed),
                           local_pqc_key_id="local-node-pq", local_pqc_key_path=str(pq_seed))
        made.append(engine)
        return engine, engine.register_self_federation_key("agent", "node-" + uuid.uuid4().hex[:8])

    yield make
    for engine in made:
        if not engine.is_closed:
            engine.close(force=True)


def fresh(prefix):
    """An id no other test used (the test database outlives one test)."""
    return prefix + "-" + uuid.uuid4().hex[:10]


def b64(data):
    return base64.b64encode(data).decode()


def sha(data):
    return hashlib.sha256(data).hexdigest()


def xor(blocks):
    out = bytearray(len(blocks[0]))
    for block in blocks:
        for i, b in enumerate(block):
            out[i] ^= b
    return bytes(out)


def hybrid(engine, message):
    ed = engine.local_sign(message)
    return b64(ed), b64(engine.local_pqc_sign(message + ed))


def encode(content, n):
    """n source symbols of equal size and one XOR parity symbol: any n of the n + 1 rebuild it."""
    size = -(-len(content) // n)
    padded = content.ljust(size * n, b"\0")
    sources = [padded[i * size:(i + 1) * size] for i in range(n)]
    return sources + [xor(sources)], size


def manifest_for(engine, key, content_id, corpus_kind, symbols, n, size, length, min_viable, sign=True):
    m = {"content_id": content_id, "corpus_kind": corpus_kind, "manifest_version": 1, "n_source": n,
         "k_repair": len(symbols) - n, "symbol_size": size, "original_content_length": length,
         "min_viable_symbols": min_viable, "symbol_hashes": [sha(s) for s in symbols],
         "envelope": {"pubkey_ed25519": engine.local_public_key_b64(),
                      "pubkey_ml_dsa_65": engine.local_pqc_public_key_b64(), "cohort_scope": "community"},
         "pqc_key_id": key}
    signing = engine.canonicalize_envelope(json.dumps({k: m[k] for k in SIGNED_MEMBERS}))
    m["signature"], m["signature_ml_dsa_65"] = hybrid(engine, signing) if sign else ("", "")
    return m


def symbols_json(content_id, symbols, ids, priority=0):
    return json.dumps([{"content_id": content_id, "symbol_id": i, "retention_priority": priority,
                        "symbol_bytes": list(symbols[i])} for i in ids])


def admit(engine, key, content_id, corpus_kind="trace", content=b"fountain-coded content!!", ids=None, n=4,
          min_viable=3):
    symbols, size = encode(content, n)
    manifest = manifest_for(engine, key, content_id, corpus_kind, symbols, n, size, len(content), min_viable)
    ids = range(len(symbols)) if ids is None else ids
    engine.put_fountain_content(json.dumps(manifest), symbols_json(content_id, symbols, ids))
    return manifest, symbols


@pytest.mark.parametrize("backend", BACKENDS)
def test_round_trip_recovers_a_lost_symbol(publisher, backend):
    engine, key = publisher(backend)
    content = b"the bytes a consumer rebuilds from any four of five symbols"
    lost, c1 = 2, fresh("c1")
    manifest, symbols = admit(engine, key, c1, content=content, ids=[0, 1, 3, 4])
    text = engine.get_fountain_content(c1, "trace")
    assert text.startswith('{"manifest":{"content_id":"%s","corpus_kind":"trace","envelope":' % c1)
    read = json.loads(text)
    assert list(read) == ["manifest", "min_viable_symbols", "n_source", "present", "state", "symbols"]
    assert (read["state"], read["present"], read["n_source"]) == ("full", 4, 4)
    held = {s["symbol_id"]: bytes(s["symbol_bytes"]) for s in read["symbols"]}
    assert sorted(held) == [0, 1, 3, 4]
    held[lost] = xor([held[i] for i in (0, 1, 3, 4)])
    assert sha(held[lost]) == read["manifest"]["symbol_hashes"][lost]
    rebuilt = b"".join(held[i] for i in range(4))[:read["manifest"]["original_content_length"]]
    assert rebuilt == content
    listed = json.loads(engine.list_held_fountain_content(key))
    assert [(u["content_id"], u["held_symbols"], u["recoverable"], u["cohort_scope"]) for u in listed] == [
        (c1, 4, True, "community")]
    assert engine.list_held_fountain_content("nobody") == "[]"
    assert engine.get_fountain_content(c1, "blob") is None


@pytest.mark.parametrize("backend", BACKENDS)
def test_evictions_degrade_the_read(publisher, backend):
    engine, key = publisher(backend)
    c2 = fresh("c2")
    admit(engine, key, c2)
    steps = [("full", 0, "full", 5), ("t2", 1, "full", 4), ("t4", 1, "partial", 3), ("t5", 3, "envelope_only", 0)]
    for tier, removed, state, present in steps:
        assert engine.evict_fountain_content_to_tier(c2, "trace", tier) == removed, tier
        read = json.loads(engine.get_fountain_content(c2, "trace"))
        assert (read["state"], read["present"], "symbols" in read) == (state, present, state != "envelope_only")
    admit(engine, key, c2)  # a new admission brings the symbols back
    assert engine.evict_fountain_content_hard_delete(c2, "trace") == 5
    assert engine.evict_fountain_content_hard_delete(c2, "trace") == 0
    assert engine.evict_fountain_content_to_tier("missing", "trace", "t5") == 0
    for bad in ["T2", " full", "", "t6"]:
        with pytest.raises(ValueError, match="^unknown fountain tier "):
            engine.evict_fountain_content_to_tier(c2, "trace", bad)


@pytest.mark.parametrize("backend", BACKENDS)
def test_admission_refusals_write_nothing(publisher, backend):
    engine, key = publisher(backend)
    symbols, size = encode(b"x" * 16, 4)
    c3 = fresh("c3")

    def variant(change):
        m = manifest_for(engine, key, c3, "trace", symbols, 4, size, 16, 3)
        change(m)
        return json.dumps(m)

    cases = [
        (variant(lambda m: m.update(signature_ml_dsa_65="")), symbols_json(c3, symbols, [0]),
         "fountain_admit_hybrid_required"),
        (variant(lambda m: m.update(pqc_key_id="unregistered")), symbols_json(c3, symbols, [0]),
         "fountain_admit_hybrid_verify"),
        (variant(lambda m: m.update(n_source=5)), symbols_json(c3, symbols, [0]), "fountain_admit_hybrid_verify"),
        (variant(lambda m: None), symbols_json(c3, [b"tampered"] + symbols[1:], [0]), "fountain_admit_symbol_hash"),
        (variant(lambda m: None), symbols_json("other", symbols, [0]), "fountain_admit_symbol_content_id"),
        (variant(lambda m: None), symbols_json(c3, symbols, [0, 0]), "fountain_admit_duplicate_symbol_id"),
        # signed as it stands, but no signed 64-bit column holds it: the record's fault, never a retry
        (json.dumps(manifest_for(engine, key, c3, "trace", symbols, 4, size, 2 ** 63, 3)),
         symbols_json(c3, symbols, [0]), "fountain_admit_length_range"),
    ]
    for manifest, syms, token in cases:
        with pytest.raises(mp.Refused, match="^%s$" % token) as raised:
            engine.put_fountain_content(manifest, syms)
        assert raised.value.token == token and raised.value.__notes__
    assert engine.get_fountain_content(c3, "trace") is None
    for manifest, syms, prefix in [("{", "[]", "decode manifest_json: "),
                                   (variant(lambda m: None), '[{"content_id": "x", "symbol_id": 0, '
                                    '"retention_priority": 0, "symbol_bytes": "AAEC"}]', "decode symbols_json: ")]:
        with pytest.raises(ValueError) as raised:
            engine.put_fountain_content(manifest, syms)
        assert str(raised.value).startswith(prefix)


@pytest.mark.parametrize("backend", BACKENDS)
def test_second_manifest_cannot_overwrite_stored_symbols(publisher, backend):
    engine, key = publisher(backend)
    c4 = fresh("c4")
    _, symbols = admit(engine, key, c4, ids=[0, 1, 2, 3])
    # A validly signed rival manifest for the same unit, with another symbol 0.
    rival = list(symbols)
    rival[0] = b"rival bytes!"
    manifest = manifest_for(engine, key, c4, "trace", rival, 4, len(symbols[1]), 24, 3)
    with pytest.raises(ValueError, match="^fountain_admit_symbol_hash$"):
        engine.put_fountain_content(json.dumps(manifest), symbols_json(c4, rival, [0]))
    read = json.loads(engine.get_fountain_content(c4, "trace"))
    assert read["state"] == "full" and bytes(read["symbols"][0]["symbol_bytes"]) == symbols[0]
    # Re-admitting the stored bytes only moves their priority.
    engine.put_fountain_content(json.dumps(manifest), symbols_json(c4, symbols, [1], priority=9))
    assert json.loads(engine.get_fountain_content(c4, "trace"))["symbols"][1]["retention_priority"] == 9


def member_set_root(ids):
    level = [hashlib.sha256(i.encode()).digest() for i in sorted(ids, key=lambda s: s.encode())]
    while len(level) > 1:
        level = [hashlib.sha256(level[i] + (level[i + 1] if i + 1 < len(level) else level[i])).digest()
                 for i in range(0, len(level), 2)]
    return level[0]


def lp(text):
    data = text.encode()
    return struct.pack(">I", len(data)) + data


def agg_json(engine, composite_id, corpus_kind, sources, level=1, source_count=3, n_eff=2, version=2, **override):
    commitment = member_set_root(sources)
    v = {"version": version, "content_id": composite_id, "corpus_kind": corpus_kind, "tier": level,
         "aggregation_algorithm_id": "mean-v1", "source_count": source_count, "n_eff": n_eff,
         "member_commitment_hex": commitment.hex(), "noise_floor_descriptor": "none"}
    preimage = (AGG_TAG + struct.pack(">I", version) + lp(composite_id) + lp(corpus_kind) + struct.pack(">I", level)
                + lp("mean-v1") + struct.pack(">I", source_count) + commitment + lp("none")
                + (struct.pack(">I", n_eff) if version > 1 else b""))
    v["sig_ed25519_b64"], v["sig_ml_dsa_65_b64"] = hybrid(engine, preimage)
    meta = {"aggregate_content_id": composite_id, "source_corpus_kind": "trace", "aggregation_level": level,
            "fan_in": len(sources), "member_commitment": commitment.hex(), "verification": v,
            "aggregation_meta": b64(b"opaque payload")}
    meta.update(override)
    return json.dumps(meta)


def composite(engine, key, composite_id, corpus_kind="aggregate:trace"):
    symbols, size = encode(b"composite of three sources", 2)
    manifest = manifest_for(engine, key, composite_id, corpus_kind, symbols, 2, size, 26, 2)
    return json.dumps(manifest), symbols_json(composite_id, symbols, range(3))


@pytest.mark.parametrize("backend", BACKENDS)
def test_aggregation_pyramid(publisher, backend):
    engine, key = publisher(backend)
    sources = [fresh("s") for _ in range(3)]
    agg, level = fresh("agg"), 10 + int.from_bytes(os.urandom(3), "big")
    for source in sources:
        admit(engine, key, source)
    manifest, syms = composite(engine, key, agg)
    engine.put_aggregated_tier(manifest, syms, agg_json(engine, agg, "aggregate:trace", sources, level=level), 1000)
    record = engine.get_aggregation(agg)
    assert list(json.loads(record)) == ["aggregate_content_id", "source_corpus_kind", "aggregation_level", "fan_in",
                                        "member_commitment", "aggregation_meta", "aggregated_at_unix_ms"]
    assert json.loads(record)["aggregation_meta"] == b64(b"opaque payload")
    assert [r["aggregate_content_id"] for r in json.loads(engine.list_aggregations_at_level(level, 10))] == [agg]
    assert engine.list_aggregations_at_level(level, 0) == "[]"
    for limit in (-1, -(2 ** 63)):
        refused(lambda: engine.list_aggregations_at_level(level, limit), mp.Refused, "invalid_argument",
                f"limit must not be negative (got {limit})")
    assert engine.list_aggregations_at_level(level, 2 ** 63 - 1) == engine.list_aggregations_at_level(level, 10)
    assert engine.get_aggregation(fresh("nothing")) is None

    with pytest.raises(ValueError, match="^aggregation_meta_member_commitment$"):
        engine.descend_aggregated_sources(agg, json.dumps([[s, "trace"] for s in sources[:2]]), "withdrawn", False)
    pairs = json.dumps([[s, "trace"] for s in reversed(sources)])
    assert engine.descend_aggregated_sources(agg, pairs, "active", True, "full") == 0
    assert engine.descend_aggregated_sources(agg, pairs, "unknown", True, "t4") == 6
    assert engine.descend_aggregated_sources(agg, pairs, "withdrawn", False) == 9
    assert json.loads(engine.get_fountain_content(sources[0], "trace"))["state"] == "envelope_only"
    assert json.loads(engine.get_fountain_content(agg, "aggregate:trace"))["present"] == 3
    for consent, tier, text in [("Active", None, 'unknown consent "Active" — one of active|withdrawn|unknown'),
                                ("active", "T2", 'unknown target_tier "T2" — one of full|t2|t3|t4|t5 or null (floor)')]:
        with pytest.raises(ValueError) as raised:
            engine.descend_aggregated_sources(agg, pairs, consent, True, tier)
        assert str(raised.value) == text
    missing = fresh("missing")
    refused(lambda: engine.descend_aggregated_sources(missing, "[]", "active", False), mp.Refused,
            "aggregation_not_found", note="descend: no aggregation record for " + missing)

    assert engine.evict_aggregated_tier(agg, level + 1) == 0
    assert engine.evict_aggregated_tier(agg, level) == 3
    assert engine.evict_aggregated_tier(agg, level) == 0
    assert engine.get_aggregation(agg) == record
    with pytest.raises(ValueError):
        engine.evict_aggregated_tier(agg, -1)


@pytest.mark.parametrize("backend", BACKENDS)
def test_aggregation_provenance_is_checked(publisher, backend):
    engine, key = publisher(backend)
    sources = ["s1", "s2", "s3"]
    agg = fresh("agg")
    manifest, syms = composite(engine, key, agg)
    other_kind, other_syms = composite(engine, key, agg, corpus_kind="trace")
    cases = [
        (manifest, syms, agg_json(engine, agg, "aggregate:trace", sources, aggregate_content_id="agg-2"),
         "aggregation_meta_invalid"),
        (manifest, syms, agg_json(engine, "elsewhere", "aggregate:trace", sources), "aggregation_meta_invalid"),
        (other_kind, other_syms, agg_json(engine, agg, "trace", sources), "aggregation_meta_invalid"),
        (manifest, syms, agg_json(engine, agg, "aggregate:trace", sources, version=1), "aggregation_meta_dominated"),
        (manifest, syms, agg_json(engine, agg, "aggregate:trace", sources, n_eff=1), "aggregation_meta_dominated"),
        (manifest, syms, agg_json(engine, agg, "aggregate:trace", sources, member_commitment="00" * 32),
         "aggregation_meta_member_commitment"),
    ]
    for m, s, a, token in cases:
        with pytest.raises(ValueError, match="^%s$" % token):
            engine.put_aggregated_tier(m, s, a, 5)
    assert engine.get_aggregation(agg) is None
    assert engine.get_fountain_content(agg, "aggregate:trace") is None
    with pytest.raises(ValueError, match="^decode agg_json: "):
        engine.put_aggregated_tier(manifest, syms, "{}", 5)
