"""The Engine's detection-event, edge detection-event and calibration-bundle methods on SQLite and on
the test PostgreSQL (MORVA_TEST_PG_DSN): signed admission bound to the verified bytes, repeats and
conflicts, the current bundle, and the filtered reads. Each test signs with a node identity of its
own and uses fresh ids, so the Postgres runs can share one database."""

import base64
import hashlib
import json
import uuid

import pytest

import morva_persist

from support import BACKENDS, pg_sql, refused
from test_outbound_queue import open_engine


def jcs(members):
    # The canonical form of these test records: integers, strings and arrays of them only.
    return json.dumps(members, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


@pytest.fixture(params=BACKENDS)
def backend(request):
    return request.param


@pytest.fixture
def engine(tmp_path, monkeypatch, backend):
    monkeypatch.setenv("MORVA_DATA_DIR", str(tmp_path))
    e = open_engine(tmp_path, backend)
    e.register_self_federation_key("user", "ref-" + uuid.uuid4().hex)
    if backend == "postgres":
        pg_sql("UPDATE morvalens_derived.calibration_bundles SET is_current = FALSE")
    yield e
    e.close(force=True)


def signed(engine, members):
    """The record with canonical_bytes and both signatures over the signed form of `members`."""
    canonical = jcs(members)
    ed = engine.local_sign(canonical)
    pq = engine.local_pqc_sign(canonical + ed)
    return dict(members, canonical_bytes=list(canonical), ed25519_sig=list(ed), ml_dsa_65_sig=list(pq))


def detection(engine, detector="probe", trace_id=None, ts="2026-03-01T12:00:00Z", **extra):
    members = {"detection_id": str(uuid.uuid4()), "trace_id": trace_id or uuid.uuid4().hex,
               "body_sha256": list(hashlib.sha256(b"body").digest()), "detector": detector, "severity": "warning",
               "cohort_cell": {"region": "eu", "tier": 2}, "conformity_variant": "numeric",
               "conformity_payload": {"score": 7}, "lens_core_version": "1.0", "ratchet_calibration_version": 3,
               "signing_key_id": engine.local_derived_key_id(), "ts": ts}
    members.update(extra)
    return signed(engine, members)


# ---- detection events ---------------------------------------------------------------------------


def test_detection_events_admitted_once_and_read_back(engine):
    trace = uuid.uuid4().hex
    early = detection(engine, trace_id=trace, ts="2026-03-01T12:00:00Z")
    late = detection(engine, trace_id=trace, ts="2026-03-01T12:00:00.500Z", detector="other")
    for event in (early, late, early):
        assert engine.put_detection_event(json.dumps(event)) is None
    read = json.loads(engine.get_detection_events(json.dumps({"trace_id": trace})))
    assert [e["detection_id"] for e in read] == [late["detection_id"], early["detection_id"]]
    assert read[1] == early
    by_detector = json.loads(engine.get_detection_events(json.dumps({"trace_id": trace, "detector": "other"})))
    assert [e["detection_id"] for e in by_detector] == [late["detection_id"]]
    since = json.loads(engine.get_detection_events(json.dumps({"trace_id": trace, "since": "2026-03-01T14:00:00.5+02:00"})))
    assert [e["detection_id"] for e in since] == [late["detection_id"]]
    assert isinstance(engine.get_detection_events(None), str)

    rewritten = detection(engine, trace_id=trace, detector="rewritten", detection_id=early["detection_id"])
    refused(lambda: engine.put_detection_event(json.dumps(rewritten)), ValueError, "derived_conflict")


def test_detection_event_refusals_store_nothing(engine):
    base = detection(engine)
    tampered = dict(base, severity="critical")  # signature still good, members no longer the signed ones
    bad_signature = dict(base, ed25519_sig=[0] * 64)
    stranger = signed(engine, {k: v for k, v in dict(base, signing_key_id="nobody").items()
                               if k not in ("canonical_bytes", "ed25519_sig", "ml_dsa_65_sig")})
    missing = {k: v for k, v in base.items() if k != "ts"}
    for event, exception, message in [
        (tampered, ValueError, "derived_invalid_argument"),
        (bad_signature, ValueError, "verify_hybrid_crypto"),
        (stranger, ValueError, "verify_unknown_key"),
        (missing, ValueError, "DetectionEvent JSON decode: "),
    ]:
        refused(lambda: engine.put_detection_event(json.dumps(event)), exception, message)
    stored = json.loads(engine.get_detection_events(json.dumps({"trace_id": base["trace_id"]})))
    assert stored == []
    refused(lambda: engine.get_detection_events("null"), ValueError, "EventFilter JSON decode: ")
    with pytest.raises(TypeError):
        engine.get_detection_events(7)


# ---- edge detection events ----------------------------------------------------------------------


def edge_event(engine, subject, tenant, observed="2026-03-01T12:00:00Z", sign=False, **extra):
    event = {"detection_id": str(uuid.uuid4()), "tenant_id": tenant, "detector_kind": "unconsented_external_probe",
             "subject_key_id": subject, "observed_at": observed, "evidence": {"message_count": 3, "window": [1, 2]},
             "severity": "warn", "signature": "", "signing_key_id": "morva-edge::probe-pattern-observer",
             "signature_verified": False, "persist_row_hash": ""}
    event.update(extra)
    if sign:
        event["signing_key_id"] = engine.local_derived_key_id()
        form = jcs({k: v for k, v in event.items()
                    if k not in ("signature", "signature_verified", "persist_row_hash")})
        ed = engine.local_sign(form)
        pq = engine.local_pqc_sign(form + ed)
        event["signature"] = base64.b64encode(ed).decode() + "." + base64.b64encode(pq).decode()
    return event


def test_edge_events_store_the_engines_own_verification(engine):
    me, tenant = engine.local_derived_key_id(), uuid.uuid4().hex
    claimed = edge_event(engine, me, tenant, signature_verified=True)
    genuine = edge_event(engine, me, tenant, observed="2026-03-01T12:00:01Z", sign=True)
    forged = dict(edge_event(engine, me, tenant, observed="2026-03-01T12:00:02Z", sign=True), severity="block",
                  signature_verified=True)
    for event in (claimed, genuine, forged, claimed):
        assert engine.put_edge_detection_event(json.dumps(event)) is None
    read = json.loads(engine.get_edge_detection_events(json.dumps({"tenant_id": tenant})))
    assert [(e["detection_id"], e["signature_verified"]) for e in read] == [
        (claimed["detection_id"], False), (genuine["detection_id"], True), (forged["detection_id"], False)]
    assert read[1] == dict(genuine, signature_verified=True)
    # The row hash is stored as given, neither computed nor checked: empty reads back empty.
    assert [e["persist_row_hash"] for e in read] == ["", "", ""]

    after = json.loads(engine.get_edge_detection_events(
        json.dumps({"tenant_id": tenant, "recorded_after": "2026-03-01T12:00:01Z"})))
    assert [e["detection_id"] for e in after] == [forged["detection_id"]]
    limited = json.loads(engine.get_edge_detection_events(json.dumps([tenant, me, None, None, 1])))
    assert [e["detection_id"] for e in limited] == [claimed["detection_id"]]

    # A repeat under the same id with the same hash is a no-op; another hash is a conflict.
    assert engine.put_edge_detection_event(json.dumps(claimed)) is None
    refused(lambda: engine.put_edge_detection_event(json.dumps(dict(claimed, persist_row_hash="deadbeef"))),
            ValueError, "derived_conflict")
    hashed = edge_event(engine, me, tenant, observed="2026-03-01T12:00:03Z", persist_row_hash="deadbeef")
    assert engine.put_edge_detection_event(json.dumps(hashed)) is None
    stored = json.loads(engine.get_edge_detection_events(json.dumps({"tenant_id": tenant})))
    assert [e["persist_row_hash"] for e in stored if e["detection_id"] == hashed["detection_id"]] == ["deadbeef"]
    # A subject the directory does not hold is refused with what to do: no retry helps.
    refused(lambda: engine.put_edge_detection_event(json.dumps(edge_event(engine, "nobody", tenant))),
            morva_persist.Refused, "derived_unknown_reference", "unknown_reference: ")
    refused(lambda: engine.put_edge_detection_event("{}"), ValueError, "EdgeDetectionEvent JSON decode: ")
    refused(lambda: engine.get_edge_detection_events(json.dumps({"limit": -1})), ValueError,
            "EdgeEventFilter JSON decode: ")


# ---- calibration bundles ------------------------------------------------------------------------


def bundle(engine, version, current=True, corpus="c1"):
    return signed(engine, {"ratchet_calibration_version": version, "projection_version": "crc-v1",
                           "calibrated_at": "2026-03-01T12:00:00Z", "calibration_corpus_sha256": corpus,
                           "calibration_corpus_n": 100, "sample_size_gate": 10, "manifold_threshold_global": 0.5,
                           "projection_metadata": {"b": 1, "a": [1, 2]}, "cohort_centroids": [[1, 2], [3, 4]],
                           "is_current": current, "signing_key_id": engine.local_derived_key_id(),
                           "inserted_at": "2026-03-01T12:00:01Z"})


def test_calibration_bundles_keep_one_current(engine):
    base = 1_000_000 + uuid.uuid4().int % 1_000_000_000
    first, second, old = bundle(engine, base), bundle(engine, base + 1), bundle(engine, base + 2, current=False)
    current = lambda: json.loads(engine.get_current_calibration_bundle() or "null")  # noqa: E731
    assert engine.put_calibration_bundle(json.dumps(first)) is None
    assert current()["ratchet_calibration_version"] == base
    assert engine.put_calibration_bundle(json.dumps(second)) is None
    assert engine.put_calibration_bundle(json.dumps(old)) is None
    assert current()["ratchet_calibration_version"] == base + 1
    assert json.loads(engine.get_calibration_bundle_by_version(base))["is_current"] is False

    # A repeated put changes nothing: the current bundle stays current, also when the repeat is of
    # an older bundle that was signed as current.
    for again in (second, first):
        assert engine.put_calibration_bundle(json.dumps(again)) is None
        assert current()["ratchet_calibration_version"] == base + 1
    stored = json.loads(engine.get_calibration_bundle_by_version(base + 1))
    assert stored == second and list(stored)[0] == "ratchet_calibration_version"

    refused(lambda: engine.put_calibration_bundle(json.dumps(bundle(engine, base, corpus="c2"))), ValueError,
            "derived_conflict")
    refused(lambda: engine.put_calibration_bundle(json.dumps(dict(first, sample_size_gate=11))), ValueError,
            "derived_invalid_argument")
    assert current()["ratchet_calibration_version"] == base + 1
    assert engine.get_calibration_bundle_by_version(-5) is None
    with pytest.raises(ValueError):
        engine.get_calibration_bundle_by_version(2**31)
    refused(lambda: engine.put_calibration_bundle("[]"), ValueError, "CalibrationBundle JSON decode: ")
