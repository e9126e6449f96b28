"""The key, signing and verification methods of Engine on SQLite and on the test PostgreSQL
(MORVA_TEST_PG_DSN; the Postgres half is skipped without it): signing identities, canonical forms,
the key directory (writes through its gates, the registration gate, self registration, scrub
adoption, accord keys, rooting) and the verification methods with their exact tokens."""

import base64
import hashlib
import json
import os
import uuid

import pytest

import morva_persist as mp
from support import b64, is_refusal, key_granting_members, pg_sql, refused, sqlite_sql

NO_LOCAL_SIGNER = "no local signing key configured (pass local_key_id + local_key_path to the Engine constructor)"
NO_LOCAL_PQC = "no local PQC key configured (pass local_pqc_key_id + local_pqc_key_path to the Engine constructor)"
PQC_NOT_CONFIGURED = "PQC local not configured (set local_pqc_key_id + local_pqc_key_path)"

BACKENDS = ["sqlite", "postgres"]
LOCAL_KEY_ID = "local-node-key"


@pytest.fixture
def make_engine(request, data_dir, tmp_path):
    """Builds an engine on the asked backend (a fresh data directory; the conftest fixtures reset
    the process's engine afterwards), optionally with local Ed25519 and ML-DSA-65 seed files."""
    made = []

    def make(backend, local=True, pqc=True):
        dsn = request.getfixturevalue("sqlite_dsn" if backend == "sqlite" else "pg_dsn")
        seed = tmp_path / "local.seed"
        pq_seed = tmp_path / "local.pq"
        if not seed.exists():
            seed.write_bytes(os.urandom(32))
            pq_seed.write_bytes(os.urandom(32))
        kwargs = {}
        if local:
            kwargs.update(local_key_id=LOCAL_KEY_ID, local_key_path=str(seed))
            if pqc:
                kwargs.update(local_pqc_key_id="local-node-pq", local_pqc_key_path=str(pq_seed))
        engine = mp.Engine(dsn, "test-node-key", **kwargs)
        made.append(engine)
        return engine

    yield make
    for engine in made:
        if not engine.is_closed:
            engine.close(force=True)


def unique(prefix):
    return prefix + "-" + uuid.uuid4().hex[:12]


def canonical(engine, value):
    return engine.canonicalize_envelope(json.dumps(value))


def signed_row(engine, key_id, envelope, identity_type="agent", hybrid=True, scrub_key_id=None):
    """A key row for the engine's local keys under `key_id`, signed by the local signer. A hybrid
    row's envelope names its ML-DSA-65 key: only that signature binds the key to the row."""
    if hybrid and isinstance(envelope, dict) and "pubkey_ml_dsa_65_base64" not in envelope:
        envelope = {**envelope, "pubkey_ml_dsa_65_base64": engine.local_pqc_public_key_b64()}
    if isinstance(envelope, dict):
        envelope = {**key_granting_members(key_id, identity_type, "ref-" + key_id, "2024-01-01T00:00:00Z"),
                    **envelope}
    body = canonical(engine, envelope)
    ed = engine.local_sign(body)
    record = {
        "key_id": key_id,
        "pubkey_ed25519_base64": engine.local_public_key_b64(),
        "algorithm": "hybrid",
        "identity_type": identity_type,
        "identity_ref": "ref-" + key_id,
        "valid_from": "2024-01-01T00:00:00Z",
        "registration_envelope": envelope,
        "original_content_hash": hashlib.sha256(body).hexdigest(),
        "scrub_signature_classical": b64(ed),
        "scrub_key_id": scrub_key_id or key_id,
        "scrub_timestamp": "2024-01-01T00:00:00Z",
        "persist_row_hash": "",
        "roles": [],
    }
    if hybrid:
        record["pubkey_ml_dsa_65_base64"] = engine.local_pqc_public_key_b64()
        record["scrub_signature_pqc"] = b64(engine.local_pqc_sign(body + ed))
        record["pqc_completed_at"] = "2024-01-01T00:00:00Z"
    return record


def record_json(record):
    return json.dumps({"record": record})


# ---- signing identities ----------------------------------------------------------------------


@pytest.mark.parametrize("backend", BACKENDS)
def test_signing_identities(make_engine, backend):
    engine = make_engine(backend)
    key = engine.public_key_b64()
    assert len(key) == 44 and key.endswith("=")
    assert engine.public_key_b64() == key
    assert len(engine.sign(b"")) == 64
    derived = engine.local_derived_key_id()
    assert derived.startswith(LOCAL_KEY_ID + "-") and derived == engine.local_derived_key_id()
    assert engine.local_key_id() == LOCAL_KEY_ID
    assert engine.local_pqc_key_id() == "local-node-pq"
    assert len(engine.local_public_key_b64()) == 44
    assert len(engine.local_sign(b"")) == 64
    assert len(engine.local_pqc_public_key_b64()) == 2604
    assert len(engine.local_pqc_sign(b"")) == 3309
    assert isinstance(engine.keyring_storage_kind(), str)
    assert engine.body_sha256(b"") == hashlib.sha256(b"").digest()


@pytest.mark.parametrize("backend", BACKENDS)
def test_missing_local_keys(make_engine, backend):
    engine = make_engine(backend, local=False)
    # The test keyring's signer is ECDSA P-256: its key reads, but no federation id derives from it.
    assert engine.public_key_b64()
    with pytest.raises(ValueError, match="signer public_key is 65 bytes, not a 32-byte Ed25519 key"):
        engine.local_derived_key_id()
    with pytest.raises(mp.Refused) as raised:  # no retry signs an Ed25519 row with it
        engine.register_self_federation_key("agent", "node-1")
    assert str(raised.value) == "federation_invalid_argument"
    for call in (engine.local_key_id, engine.local_public_key_b64, lambda: engine.local_sign(b"x")):
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == NO_LOCAL_SIGNER
    for call in (engine.local_pqc_key_id, engine.local_pqc_public_key_b64, lambda: engine.local_pqc_sign(b"x")):
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == NO_LOCAL_PQC


@pytest.mark.parametrize("backend", BACKENDS)
def test_local_signer_without_pqc(make_engine, backend):
    engine = make_engine(backend, pqc=False)
    with pytest.raises(ValueError) as raised:
        engine.local_pqc_public_key_b64()
    assert str(raised.value) == NO_LOCAL_PQC
    with pytest.raises(ValueError) as raised:
        engine.local_pqc_sign(b"x")
    assert str(raised.value) == PQC_NOT_CONFIGURED
    with pytest.raises(ValueError):
        engine.local_pqc_key_id()


@pytest.mark.parametrize("backend", BACKENDS)
def test_argument_types_are_checked_before_the_alive_check(make_engine, backend):
    engine = make_engine(backend)
    engine.close(force=True)
    for call in (lambda: engine.sign("text"), lambda: engine.local_pqc_sign(bytearray(b"x")),
                 lambda: engine.body_sha256("x"), lambda: engine.sign(memoryview(b"x"))):
        with pytest.raises(TypeError):
            call()
    assert isinstance(engine.keyring_storage_kind(), str)
    with pytest.raises(mp.EngineClosed):
        engine.public_key_b64()
    with pytest.raises(mp.EngineClosed):
        engine.canonicalize_envelope("not json")


@pytest.mark.parametrize("backend", BACKENDS)
def test_canonical_forms(make_engine, backend):
    engine = make_engine(backend)
    assert engine.canonicalize_envelope('{"b": 1, "a": "\u00e9"}') == '{"a":"\u00e9","b":1}'.encode()
    assert engine.canonicalize_envelope("[3, 1]") == b"[3,1]"
    with pytest.raises(ValueError, match="^envelope JSON decode: "):
        engine.canonicalize_envelope('{"a": 1} x')
    stripped = engine.canonicalize_envelope_for_signing('{"b":1,"signature":"s","signature_pqc":"p","a":2}')
    assert stripped == engine.canonicalize_envelope_for_signing('{"a":2,"b":1,"signature":"other"}')
    engine.validate_envelope_canonical_form('{"signed_at":"2030-01-01T00:05:00.000Z"}', "2030-01-01T00:00:00Z")
    with pytest.raises(ValueError, match="^signed_at_in_future"):
        engine.validate_envelope_canonical_form('{"signed_at":"2030-01-01T00:05:01.000Z"}', "2030-01-01T00:00:00Z")


def test_coordination_statics():
    assert mp.Engine.verify_coord_constants_json() == (
        '{"bounded_staleness_secs":300,"n_regions":3,"quorum_write_threshold":2,"regions":["us","eu","apac"],'
        '"revocation_cache_ttl_secs":30,"tau_normal_secs":60,"tau_partial_secs":300}')
    a = '{"quorum_weight":2,"signed_timestamp":"2030-01-01T00:00:00Z","canonical_bytes_hash":"ab"}'
    b = '{"quorum_weight":2,"signed_timestamp":"2030-01-01T00:00:00Z","canonical_bytes_hash":"abc"}'
    heavy = '{"quorum_weight":3,"signed_timestamp":"2020-01-01T00:00:00Z","canonical_bytes_hash":"zz"}'
    assert mp.Engine.verify_coord_compare_for_merge(a, b) == -1
    assert mp.Engine.verify_coord_compare_for_merge(b, a) == 1
    assert mp.Engine.verify_coord_compare_for_merge(a, a) == 0
    assert mp.Engine.verify_coord_compare_for_merge(a, heavy) == 1
    with pytest.raises(ValueError, match="^a_json decode: "):
        mp.Engine.verify_coord_compare_for_merge('{"quorum_weight":2,"canonical_bytes_hash":"a"}', b)
    assert mp.Engine.verify_coord_check_observed_region("apac") is None
    for region in ("US", ""):
        with pytest.raises(ValueError) as raised:
            mp.Engine.verify_coord_check_observed_region(region)
        assert is_refusal(raised.value, "federation_region_rejected", "observed_region ")
        assert raised.value.__notes__[0].endswith("; use one of the values listed")


# ---- the key directory -----------------------------------------------------------------------


@pytest.mark.parametrize("backend", BACKENDS)
def test_key_writes_and_reads(make_engine, backend):
    engine = make_engine(backend)
    key_id = unique("agent")
    pending = signed_row(engine, key_id, {"k": key_id}, hybrid=False)
    # The registration gate refuses a row without its post-quantum half; the plain write keeps it pending.
    with pytest.raises(ValueError) as raised:
        engine.register_federation_key(record_json(pending))
    assert is_refusal(raised.value, "federation_signature_invalid", "")
    assert "sign its canonical form with that key" in raised.value.__notes__[0]
    assert engine.lookup_public_key(key_id) is None
    assert engine.put_public_key(record_json(pending)) is None
    assert engine.put_public_key(record_json(dict(pending, persist_row_hash="other"))) is None
    stored = json.loads(engine.lookup_public_key(key_id))
    assert stored["key_id"] == key_id and "scrub_signature_pqc" not in stored
    with pytest.raises(ValueError) as raised:
        engine.put_public_key(record_json(dict(pending, scrub_timestamp="2024-01-02T00:00:00Z")))
    assert is_refusal(raised.value, "federation_conflict", "conflicts with existing row: ")
    assert raised.value.__notes__[0].endswith("; a row under this id is stored already with other content: read the "
                                      "stored row back, or write the change under a new id")
    listed = json.loads(engine.lookup_keys_for_identity("ref-" + key_id))
    assert [row["key_id"] for row in listed] == [key_id]
    assert engine.lookup_keys_for_identity(unique("nobody")) == "[]"

    full_id = unique("steward")
    engine.register_federation_key(record_json(signed_row(engine, full_id, {"k": full_id})))
    assert json.loads(engine.lookup_public_key(full_id))["pubkey_ml_dsa_65_base64"] == engine.local_pqc_public_key_b64()

    def another(**changes):
        """A row of its own (the id is signed), changed after signing."""
        x = unique("x")
        row = signed_row(engine, x, {"k": x}, hybrid=False)
        if "identity_type" in changes:
            row["registration_envelope"] = dict(row["registration_envelope"], identity_type=changes["identity_type"])
        return dict(row, **changes)

    for bad, token, note in (
        (another(algorithm="Hybrid"), "federation_invalid_argument",
         "invalid argument: algorithm must be 'hybrid' (got 'Hybrid'); mend the field named and send the record "
         "again"),
        (another(pubkey_ed25519_base64=b64(bytes(33))), "federation_invalid_argument",
         "invalid argument: "),
        (another(identity_type="accord_holder"),
         "federation_accord_holder_requires_attestation_evidence", ""),
    ):
        refused(lambda: engine.put_public_key(record_json(bad)), mp.Refused, token, note=note)
    # A row that says other than its signed envelope, or an envelope that is no JSON object, is
    # refused as not signed as given; the note says what does not match and to send what was signed,
    # not how a node sets up its signing.
    def conflicting(pqc):
        x = unique("x")
        return dict(signed_row(engine, x, {"k": x}, hybrid=pqc), identity_type="service")
    member = "registration_envelope member `identity_type` is \"agent\" but the row's identity_type is \"service\""
    # An envelope that signs no object signs no key id either: a pending row, whose other members
    # may go unsigned, is refused for its id; a hybrid one for the key its envelope must name.
    unsigned_id = "is not derived from its key (a label, a dash and the first 10 base32 characters of the SHA-256 " \
                  "of pubkey_ed25519_base64), and registration_envelope does not carry it"
    for make, details in ((conflicting, (member, member)),
                          (lambda pqc: signed_row(engine, unique("x"), "text", hybrid=pqc),
                           (unsigned_id, "registration_envelope is not a JSON object")),
                          (lambda pqc: signed_row(engine, unique("x"), [1, 2], hybrid=pqc),
                           (unsigned_id, "registration_envelope is not a JSON object"))):
        for put, bad, detail in ((engine.put_public_key, make(False), details[0]),
                                 (engine.register_federation_key, make(True), details[1])):
            error = refused(lambda: put(record_json(bad)), mp.Refused, "federation_signature_invalid", note=detail)
            assert "local_pqc_key_id" not in error.__notes__[0], error.__notes__
            assert error.__notes__[0].endswith("; send the row with the values its envelope signs, or have its owner "
                                               "sign an envelope (a JSON object) that carries the row's values"), error.__notes__
    for text in ("not json", '{"key_id":"x"}'):
        with pytest.raises(ValueError, match="^SignedKeyRecord JSON decode: "):
            engine.put_public_key(text)


@pytest.mark.parametrize("backend", BACKENDS)
def test_self_registration(make_engine, backend):
    engine = make_engine(backend)
    derived = engine.register_self_federation_key("agent", "node-1", "2031-01-01 00:00:00+02:00",
                                                  '{"b":1,"a":"\u00e9"}', ["r2", "r1"])
    assert derived == engine.local_derived_key_id()
    row = json.loads(engine.lookup_public_key(derived))
    assert row["scrub_key_id"] == derived and row["roles"] == ["r2", "r1"]
    assert row["valid_until"].startswith("2030-12-31T22:00:00")
    # The stored row verifies through the directory with the registration canonicaliser.
    result = engine.verify_signed_key_record(record_json(row), "strict")
    assert result == {"outcome": "hybrid_verified", "row_age_seconds": None}
    with pytest.raises(ValueError) as raised:
        engine.register_self_federation_key("agent", "node-1")
    assert is_refusal(raised.value, "federation_conflict", "")
    with pytest.raises(ValueError, match="^registration_envelope JSON decode: "):
        engine.register_self_federation_key("agent", "node-1", None, "[1, 2")
    with pytest.raises(TypeError):
        engine.register_self_federation_key("agent", "node-1", None, None, "role")


@pytest.mark.parametrize("backend", ["sqlite", "postgres"])
def test_self_registration_without_an_ed25519_key_is_refused_not_transient(make_engine, backend):
    """The keyring's P-256 signer cannot sign an Ed25519 row: a retry never helps, so it is no
    Transient; the note says which constructor arguments give the engine an Ed25519 key."""
    engine = make_engine(backend, local=False)
    with pytest.raises(mp.Refused) as raised:
        engine.register_self_federation_key("agent", "node-1")
    assert not isinstance(raised.value, mp.Transient)
    assert is_refusal(raised.value, "federation_invalid_argument", "invalid argument: register_self_federation_key "
                      "needs an Ed25519 key")
    assert "local_key_id and local_key_path" in raised.value.__notes__[0]


@pytest.mark.parametrize(
    "parameter, given, shown",
    [
        ("valid_until", "tomorrow", '"tomorrow"'),
        ("valid_until", "", '""'),
        ("expires_at", "next week", '"next week"'),
        ("expires_at", 'next "week"\n', '"next \\"week\\"\\n"'),
    ],
)
def test_timestamp_refusals_quote_the_text(make_engine, parameter, given, shown):
    engine = make_engine("sqlite")
    with pytest.raises(ValueError) as raised:
        if parameter == "valid_until":
            engine.register_self_federation_key("agent", "node-1", given)
        else:
            engine.register_public_key(unique("agent"), engine.local_public_key_b64(), expires_at=given)
    prefix = f"{parameter} must be ISO-8601 (got {shown}): "
    assert str(raised.value).startswith(prefix) and len(str(raised.value)) > len(prefix), str(raised.value)


@pytest.mark.parametrize("backend", BACKENDS)
def test_accord_key_registration(make_engine, backend):
    engine = make_engine(backend)
    key_id = unique("agent")
    key_a = engine.local_public_key_b64()
    key_b = base64.b64encode(bytes.fromhex(
        "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")).decode()  # RFC 8032 test 1
    assert engine.register_public_key(key_id, key_a) == {"status": "registered", "key_id": key_id}
    assert engine.register_public_key(key_id, key_a, "other", "d", None, "ops") == {
        "status": "already_registered", "key_id": key_id}
    assert engine.register_public_key(key_id, key_b) == {
        "status": "rotation_collision", "key_id": key_id,
        "existing_key_fingerprint": hashlib.sha256(key_a.encode()).hexdigest()}
    assert engine.register_public_key(unique("agent"), key_a, expires_at="2030-01-01T02:00:00+02:00")["status"] == "registered"
    # A key text that is no Ed25519 public key is the caller's to mend: refused with its own error,
    # no backend failure, and nothing is stored.
    for text, error in (("not base64!!", "backend: public_key_base64 decode: "),
                        ("AAAA", "backend: public_key_base64 wrong length: got 3, expected 32"),
                        (base64.b64encode(bytes(32)).decode(), "backend: public_key parse: ")):
        refused_id = unique("agent")
        with pytest.raises(mp.Refused) as raised:
            engine.register_public_key(refused_id, text)
        refusal = raised.value
        assert isinstance(refusal, ValueError) and not isinstance(refusal, (mp.Transient, mp.Permanent))
        assert str(refusal) == refusal.token == "register_invalid_argument", repr(refusal)
        assert refusal.detail.startswith(error), refusal.detail
        assert refusal.__notes__ and "32-byte Ed25519 public key" in refusal.__notes__[0], refusal.__notes__
        assert engine.register_public_key(refused_id, key_a)["status"] == "registered"


@pytest.mark.parametrize("backend", BACKENDS)
def test_scrub_adoption_and_rooting(make_engine, backend):
    engine = make_engine(backend)
    node_id = unique("node")
    authority_id = unique("authority")
    engine.register_federation_key(record_json(signed_row(engine, authority_id, {"k": authority_id})))
    own = signed_row(engine, node_id, {"self": node_id})
    engine.put_public_key(record_json(own))
    with pytest.raises(ValueError) as raised:
        engine.adopt_scrub_upgrade(record_json(signed_row(engine, node_id, {"again": 1})))
    assert is_refusal(raised.value, "federation_invalid_argument", "invalid argument: ")
    # A registered key that is no accord holder rooted at the pinned anchor grants nothing: the
    # row is not locked to it and stays open to the genuine authority.
    scrubbed = signed_row(engine, node_id, {"scrub": node_id}, scrub_key_id=authority_id)
    with pytest.raises(ValueError) as raised:
        engine.adopt_scrub_upgrade(record_json(scrubbed))
    assert is_refusal(raised.value, "federation_invalid_argument", "invalid argument: ")
    assert json.loads(engine.lookup_public_key(node_id))["scrub_key_id"] == node_id

    chain = json.loads(engine.provenance_chain(node_id))
    assert [link["key_id"] for link in chain["chain"]] == [node_id]
    assert chain["terminates_at_steward_bootstrap"] is False
    verdict = json.loads(engine.root_binding(node_id, engine.local_public_key_b64()))
    assert verdict["verdict"] == "rejected" and verdict["reason"] == "not_rooted_at_steward"
    mismatch = json.loads(engine.root_binding(node_id, engine.local_public_key_b64() + "\n"))
    assert mismatch["reason"] == "pubkey_mismatch"
    unknown = unique("nobody")
    assert json.loads(engine.root_binding(unknown, "x")) == {"verdict": "rejected", "reason": "unknown_key_id",
                                                              "key_id": unknown}
    with pytest.raises(mp.LensQueryError, match="^provenance_chain: rooting_unknown_key_id$"):
        engine.provenance_chain(unknown)


# ---- verification ----------------------------------------------------------------------------


@pytest.mark.parametrize("backend", BACKENDS)
def test_hybrid_verification(make_engine, backend):
    engine = make_engine(backend)
    hybrid_id = unique("hybrid")
    pending_id = unique("pending")
    engine.put_public_key(record_json(signed_row(engine, hybrid_id, {"k": 1})))
    engine.put_public_key(record_json(signed_row(engine, pending_id, {"k": 2}, hybrid=False)))
    message = b"canonical bytes"
    ed = engine.local_sign(message)
    pq = engine.local_pqc_sign(message + ed)
    via = engine.verify_hybrid_via_directory
    assert via(message, hybrid_id, b64(ed), b64(pq), "strict") == {"outcome": "hybrid_verified", "row_age_seconds": None}
    assert via(message, pending_id, b64(ed), None, "ed25519_fallback") == {"outcome": "ed25519_fallback",
                                                                          "row_age_seconds": None}
    assert via(message, pending_id, b64(ed), None, "soft_freshness", 10.0, 9.5) == {
        "outcome": "ed25519_hybrid_pending", "row_age_seconds": 9.5}
    assert via(message, hybrid_id, b64(ed), b64(pq), "strict", float("nan"))["outcome"] == "hybrid_verified"
    cases = [
        ((message, pending_id, b64(ed), None, "strict"), "verify_hybrid_pending_rejected"),
        ((message, pending_id, b64(ed), None, "soft_freshness", 10.0, 10.0), "verify_hybrid_soft_freshness_expired"),
        ((message, pending_id, b64(ed), None, "soft_freshness", 10.0, -5.0), "verify_hybrid_soft_freshness_expired"),
        # A key with an ML-DSA-65 half needs it signed: no policy judges its pending signature.
        ((message, hybrid_id, b64(ed), None, "ed25519_fallback"), "verify_hybrid_pqc_fields_mismatch"),
        ((message, hybrid_id, b64(ed), None, "strict"), "verify_hybrid_pqc_fields_mismatch"),
        ((message, hybrid_id, b64(ed), None, "soft_freshness", 10.0, 1.0), "verify_hybrid_pqc_fields_mismatch"),
        ((message, pending_id, "***", None, "ed25519_fallback"), "verify_hybrid_base64"),
        ((message, pending_id, b64(ed[:63]), None, "ed25519_fallback"), "verify_hybrid_invalid_length"),
        ((b"other bytes", pending_id, b64(ed), None, "ed25519_fallback"), "verify_hybrid_crypto"),
        ((message, unique("nobody"), b64(ed), b64(pq), "strict"), "verify_unknown_key"),
    ]
    for args, token in cases:
        with pytest.raises(ValueError) as raised:
            via(*args)
        assert str(raised.value).split(":")[0] == token, args[1:]
    policy_errors = [
        (("Strict",), 'unknown policy "Strict" (expected strict / ed25519_fallback / soft_freshness)'),
        (("",), 'unknown policy "" (expected strict / ed25519_fallback / soft_freshness)'),
        (('soft"\n',), 'unknown policy "soft\\"\\n" (expected strict / ed25519_fallback / soft_freshness)'),
        (("soft_freshness",), "soft_freshness policy requires soft_freshness_window_seconds"),
    ]
    for policy_args, text in policy_errors:
        with pytest.raises(ValueError) as raised:
            via(message, unique("nobody"), b64(ed), None, *policy_args)
        assert str(raised.value) == text
    # A window that is no count of seconds is the caller's wrong number, as any other.
    for window, detail in [(-1.0, "must not be negative (got -1"), (float("nan"), "must be a finite number (got NaN)"),
                           (float("inf"), "must be a finite number (got inf)")]:
        with pytest.raises(mp.Refused) as raised:
            via(message, unique("nobody"), b64(ed), None, "soft_freshness", window)
        assert raised.value.args == ("invalid_argument",)
        assert raised.value.detail.startswith("soft_freshness_window_seconds " + detail), raised.value.detail
    # A window is not read by the other policies; negative zero is a zero window.
    assert via(message, pending_id, b64(ed), None, "ed25519_fallback", float("nan"))["outcome"] == "ed25519_fallback"
    with pytest.raises(ValueError) as raised:
        via(message, pending_id, b64(ed), None, "soft_freshness", -0.0, 0.0)
    assert str(raised.value) == "verify_hybrid_soft_freshness_expired"
    for bad in ("text", bytearray(message)):
        with pytest.raises(TypeError):
            via(bad, pending_id, b64(ed), None, "strict")

    # The same rules with the keys given.
    ed_pub, pq_pub = engine.local_public_key_b64(), engine.local_pqc_public_key_b64()
    assert engine.verify_hybrid(message, b64(ed), b64(pq), ed_pub, pq_pub, "strict")["outcome"] == "hybrid_verified"
    with pytest.raises(ValueError) as raised:
        engine.verify_hybrid(message, b64(ed), None, ed_pub, None, "strict")
    assert str(raised.value) == "verify_hybrid_pending_rejected"
    with pytest.raises(ValueError) as raised:
        engine.verify_hybrid(message, b64(ed), None, ed_pub, None, "soft_freshness", 60.0, -5.0)
    assert str(raised.value) == "verify_hybrid_soft_freshness_expired"


@pytest.mark.parametrize("backend", BACKENDS)
def test_signed_record_verification(make_engine, backend):
    engine = make_engine(backend)
    key_id = unique("steward")
    row = signed_row(engine, key_id, {"b": 1, "a": "\u00e9"})
    engine.put_public_key(record_json(row))
    assert engine.verify_signed_key_record(record_json(row), "strict")["outcome"] == "hybrid_verified"
    with pytest.raises(ValueError, match="^SignedKeyRecord JSON decode: "):
        engine.verify_signed_key_record("not json", "no such policy")
    with pytest.raises(ValueError) as raised:
        engine.verify_signed_key_record(record_json(dict(row, scrub_key_id=unique("nobody"))), "strict")
    assert is_refusal(raised.value, "verify_unknown_key", "")
    assert "register_federation_key" in raised.value.__notes__[0]


def _batch(engine, key_id, trace_id, hybrid=True, valid=True):
    trace = {
        "trace_id": trace_id, "thought_id": "th-1", "task_id": "task-1", "agent_id_hash": "agent-hash",
        "started_at": "2026-03-01T10:00:00Z", "completed_at": "2026-03-01T10:00:02Z",
        "trace_level": "detailed", "trace_schema_version": "2.7.0",
        "signature": b64(bytes(64)), "signature_key_id": key_id,
        "components": [{"component_type": "observation", "event_type": "THOUGHT_START",
                        "timestamp": "2026-03-01T10:00:00Z", "data": {"attempt_index": 0}}],
    }
    envelope = {"events": [{"event_type": "complete_trace", "trace_level": "detailed", "trace": trace}],
                "batch_timestamp": "2026-03-01T10:00:10Z", "consent_timestamp": "2026-02-01T00:00:00Z",
                "trace_level": "detailed", "trace_schema_version": "2.7.0"}
    shapes = engine.debug_canonicalize(json.dumps(envelope).encode())
    signed = base64.b64decode(shapes[0]["canonical_9field_b64"])
    ed = engine.local_sign(signed if valid else signed + b"x")
    trace["signature"] = b64(ed)
    if hybrid:
        trace["signature_ml_dsa_65"] = b64(engine.local_pqc_sign(signed + ed))
    return json.dumps(envelope).encode(), trace


@pytest.mark.parametrize("backend", BACKENDS)
def test_trace_verification_and_receipt(make_engine, backend):
    engine = make_engine(backend)
    key_id = unique("agent")
    engine.register_federation_key(record_json(signed_row(engine, key_id, {"agent": key_id})))
    body, trace = _batch(engine, key_id, unique("trace"))
    shapes = engine.canonical_trace_shapes(body)
    assert engine.debug_canonicalize(body) == shapes  # the signing step's diagnostic name
    assert len(shapes) == 1 and shapes[0]["trace_id"] == trace["trace_id"]
    assert shapes[0]["canonical_9field_bytes_len"] == len(base64.b64decode(shapes[0]["canonical_9field_b64"]))
    assert engine.verify_trace(json.dumps(trace)) == {"verified": True, "schema_version": "2.7.0"}
    for change, token in (({"trace_schema_version": "2.7.1"}, "verify_unsupported_schema_version"),
                          ({"signature": b64(bytes(63))}, "verify_invalid_signature"),
                          ({"signature_key_id": unique("nobody")}, "verify_unknown_key"),
                          ({"task_id": "changed"}, "verify_signature_mismatch")):
        with pytest.raises(ValueError) as raised:
            engine.verify_trace(json.dumps(dict(trace, **change)))
        assert str(raised.value).split(":")[0] == token
    with pytest.raises(ValueError, match="^CompleteTrace JSON decode: "):
        engine.verify_trace("{}")

    summary = engine.receive_and_persist(body)
    assert list(summary) == ["envelopes_processed", "trace_events_inserted", "trace_events_conflicted",
                             "trace_llm_calls_inserted", "scrubbed_fields", "signatures_verified"]
    assert summary["signatures_verified"] == 1 and summary["trace_events_inserted"] >= 1
    assert engine.receive_and_persist(body, False)["trace_events_conflicted"] >= 1

    # The host's claim of an upstream verification skips nothing: a bad signature is refused.
    bad_body, _ = _batch(engine, key_id, unique("trace"), valid=False)
    for flag in (False, True):
        with pytest.raises(ValueError) as raised:
            engine.receive_and_persist(bad_body, flag)
        assert raised.value.args[0].startswith("verify_")
    # A refusal names the key and what to do in its note, not only in the log.
    stranger = unique("stranger")
    unsigned_body, _ = _batch(engine, stranger, unique("trace"))
    with pytest.raises(mp.Refused) as raised:
        engine.receive_and_persist(unsigned_body)
    error = raised.value
    assert error.args[0] == "verify_unknown_key" and error.token == "verify_unknown_key"
    assert stranger in error.__notes__[0] and "register_federation_key" in error.__notes__[0], error.__notes__
    with pytest.raises(mp.Refused) as raised:
        engine.receive_and_persist(bad_body)
    error = raised.value
    assert error.args[0] == error.token == "verify_hybrid_failed"
    assert error.detail and "ML-DSA-65" in error.__notes__[0], error.__notes__
    with pytest.raises(ValueError) as raised:
        engine.receive_and_persist(b"{not json")
    assert raised.value.args[0] == "schema_malformed_json"
    with pytest.raises(TypeError):
        engine.receive_and_persist(body, None)
    with pytest.raises(TypeError):
        engine.receive_and_persist(body.decode())
    engine.close(force=True)
    with pytest.raises(mp.EngineClosed):
        engine.receive_and_persist(body)


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_failed_directory_read_is_the_backend_error(make_engine, backend, data_dir):
    """The signer's key cannot be looked up (its revocations table is gone, as when the server is):
    each verification raises the backend failure a host retries or reports, never a refusal of a
    signature that may be sound."""
    engine = make_engine(backend)
    key_id = unique("agent")
    row = signed_row(engine, key_id, {"agent": key_id})
    engine.register_federation_key(record_json(row))
    _, trace = _batch(engine, key_id, unique("trace"))
    message = b"canonical bytes"
    ed = engine.local_sign(message)
    pq = engine.local_pqc_sign(message + ed)
    cases = [
        ("verify_hybrid_via_directory",
         lambda: engine.verify_hybrid_via_directory(message, key_id, b64(ed), b64(pq), "strict"), "federation_backend"),
        ("verify_signed_key_record", lambda: engine.verify_signed_key_record(record_json(row), "strict"),
         "federation_backend"),
        ("verify_trace", lambda: engine.verify_trace(json.dumps(trace)), "federation_backend"),
    ]
    if backend == "sqlite":
        rename = lambda old, new: sqlite_sql(data_dir / "engine.db", f"ALTER TABLE {old} RENAME TO {new}")
    else:
        rename = lambda old, new: pg_sql(f"ALTER TABLE morvalens.{old} RENAME TO {new}")
    rename("federation_revocations", "revocations_gone")
    try:
        for name, call, token in cases:
            with pytest.raises(RuntimeError) as raised:
                call()
            error = raised.value
            assert isinstance(error, (mp.Transient, mp.Permanent)) and not isinstance(error, ValueError), name
            assert str(error) == token, name
            assert "revocations" in error.__notes__[0], (name, error.__notes__)
    finally:
        rename("revocations_gone", "federation_revocations")


# ---- the identity aggregate --------------------------------------------------------------------

AGGREGATE_NO_SIGNER = ("local_identity_aggregate: no local signing key configured (the signing role is mandatory — "
                       "pass local_key_id + local_key_path to the Engine constructor)")
AGGREGATE_MEMBERS = ["aggregate_version", "key_id", "pqc_key_id", "ed25519_pubkey_b64", "ml_dsa_65_pubkey_b64",
                     "mesh_x25519_pubkey_b64", "mesh_ed25519_pubkey_b64", "content_x25519_pubkey_b64",
                     "content_ml_kem_768_pubkey_b64", "did_key", "identity_hash", "evaluated_at_unix_ms"]
CONTENT_TABLES = ["federation_content_kem_identity", "federation_content_master"]


def content_sql(backend, data_dir, statement):
    """Runs one statement on the engine's database and returns the first column of each row. The
    Postgres statement names the schema; the test database is shared, so its content rows are
    cleared before each case here."""
    if backend == "sqlite":
        return [str(row[0]) for row in sqlite_sql(data_dir / "engine.db", statement.replace("morvalens.", ""))]
    return pg_sql(statement)


@pytest.fixture
def content_rows(request, data_dir):
    """Clears the content rows of the asked backend; returns the statement runner."""
    def prepare(backend):
        if backend == "postgres":
            request.getfixturevalue("pg_dsn")
            for table in CONTENT_TABLES:
                content_sql(backend, data_dir, f"DELETE FROM morvalens.{table}")
        return lambda statement: content_sql(backend, data_dir, statement)
    return prepare


@pytest.mark.parametrize("backend", ["sqlite"])
def test_local_identity_aggregate(make_engine, content_rows, data_dir, backend):
    sql = content_rows(backend)
    engine = make_engine(backend)
    first = json.loads(engine.local_identity_aggregate())
    assert list(first) == AGGREGATE_MEMBERS
    assert first["aggregate_version"] == 1 and first["did_key"] is None
    assert first["key_id"] == LOCAL_KEY_ID and first["pqc_key_id"] == "local-node-pq"
    assert first["ed25519_pubkey_b64"] == engine.local_public_key_b64()
    assert first["ml_dsa_65_pubkey_b64"] == engine.local_pqc_public_key_b64()
    assert first["mesh_x25519_pubkey_b64"] is None and first["mesh_ed25519_pubkey_b64"] is None
    assert len(base64.b64decode(first["content_x25519_pubkey_b64"], validate=True)) == 32
    assert len(base64.b64decode(first["content_ml_kem_768_pubkey_b64"], validate=True)) == 1184
    assert len(first["identity_hash"]) == 64 and isinstance(first["evaluated_at_unix_ms"], int)

    # The key-encryption key of the content master sits beside the bootstrap lock, owner-only;
    # the database holds the master only sealed, and the private halves sealed under it.
    kek = data_dir / ".content-at-rest.kek"
    assert kek.stat().st_size == 32 and kek.stat().st_mode & 0o777 == 0o600
    master = sql("SELECT master_key_b64 FROM morvalens.federation_content_master")
    assert len(master) == 1 and len(base64.b64decode(master[0])) > 32
    sealed = sql("SELECT content_x25519_privkey_sealed_b64 || ' ' || content_ml_kem_768_privkey_sealed_b64 "
                 "FROM morvalens.federation_content_kem_identity")
    assert [len(text) for text in sealed[0].split()] == [80, 124]

    mesh_x, mesh_ed = b64(os.urandom(32)), b64(os.urandom(32))
    second = json.loads(engine.local_identity_aggregate(transport_x25519_b64=mesh_x, transport_ed25519_b64=mesh_ed))
    assert (second["mesh_x25519_pubkey_b64"], second["mesh_ed25519_pubkey_b64"]) == (mesh_x, mesh_ed)
    assert second["identity_hash"] != first["identity_hash"]
    for member in ("content_x25519_pubkey_b64", "content_ml_kem_768_pubkey_b64"):
        assert second[member] == first[member]

    # Transport keys are both or neither, and never the content key reused: the caller's mistake,
    # refused as every wrong argument is (no retry helps, so never a Transient).
    for arguments, detail in (((mesh_x, None), "both-or-neither"), ((None, mesh_ed), "both-or-neither"),
                              ((first["content_x25519_pubkey_b64"], mesh_ed), "equals the content-KEM x25519"),
                              (("not base64", mesh_ed), "transport x25519 base64"),
                              ((b64(bytes(31)), mesh_ed), "transport x25519 is 31 bytes, expected 32")):
        with pytest.raises(mp.Refused) as raised:
            engine.local_identity_aggregate(*arguments)
        assert raised.value.args == ("invalid_argument",) and detail in raised.value.detail
        assert not isinstance(raised.value, mp.Transient)
    with pytest.raises(TypeError):
        engine.local_identity_aggregate(b"bytes")

    # After a restart the stored pair is returned again.
    engine.close(force=True)
    with pytest.raises(mp.EngineClosed):
        engine.local_identity_aggregate()
    again = json.loads(make_engine(backend).local_identity_aggregate())
    assert again["identity_hash"] == first["identity_hash"]
    assert sql("SELECT count(*) FROM morvalens.federation_content_kem_identity") == ["1"]


@pytest.mark.parametrize("backend", ["sqlite"])
def test_local_identity_aggregate_signer_roles(make_engine, content_rows, backend):
    sql = content_rows(backend)
    engine = make_engine(backend, local=False)
    with pytest.raises(ValueError) as raised:
        engine.local_identity_aggregate()
    assert str(raised.value) == AGGREGATE_NO_SIGNER
    assert sql("SELECT count(*) FROM morvalens.federation_content_master") == ["0"]
    engine.close(force=True)

    aggregate = json.loads(make_engine(backend, pqc=False).local_identity_aggregate())
    assert aggregate["pqc_key_id"] is None and aggregate["ml_dsa_65_pubkey_b64"] is None
    assert aggregate["key_id"] == LOCAL_KEY_ID


@pytest.mark.parametrize("backend", ["sqlite", "postgres"])
def test_a_content_master_sealed_under_another_key_is_permanent(make_engine, content_rows, data_dir, backend):
    """The store's content master opened with another node's key-encryption key: a retry never
    reads it, so it is a Permanent store fault that names the cause."""
    content_rows(backend)
    engine = make_engine(backend)
    engine.local_identity_aggregate()
    engine.close(force=True)
    kek = data_dir / ".content-at-rest.kek"
    kek.unlink()
    with open(os.open(kek, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
        f.write(os.urandom(32))
    with pytest.raises(mp.PermanentBackendError) as raised:
        make_engine(backend).local_identity_aggregate()
    assert str(raised.value) == "blob_backend" and raised.value.token == "blob_backend"
    (note,) = raised.value.__notes__
    assert note.startswith("store_fault: ") and "sealed under another key-encryption key" in note, note


@pytest.mark.parametrize("backend", ["sqlite"])
@pytest.mark.parametrize("stored", ["NULL", "'not base64'", "'" + b64(bytes(16)) + "'"])
def test_local_identity_aggregate_damaged_master(make_engine, content_rows, backend, stored):
    sql = content_rows(backend)
    engine = make_engine(backend)
    sql("INSERT INTO morvalens.federation_content_master (id, key_kind, master_key_b64, descriptor) "
        f"VALUES (0, 'software', {stored}, 'test')")
    with pytest.raises(RuntimeError) as raised:
        engine.local_identity_aggregate()
    assert str(raised.value) == "blob_backend"
    assert sql("SELECT count(*) FROM morvalens.federation_content_kem_identity") == ["0"]


# ---- records that leave a granting member unsigned ---------------------------------------------


def without_members(engine, record, *members):
    """`record` with `members` left out of its registration envelope, signed anew over what is left."""
    from test_error_kinds import resigned
    envelope = {k: v for k, v in record["registration_envelope"].items() if k not in members}
    return resigned(engine, dict(record, registration_envelope=envelope))


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_record_that_signs_its_start_alone_is_put_in_force_by_the_declaration_it_names(make_engine, backend):
    """A key record whose envelope signs valid_from but no valid_until is refused at the put, in
    force for no time, its note naming the operator's declaration; that declaration puts the key in
    force from its signed start, open-ended, and a signature by the key then verifies through the
    directory."""
    engine = make_engine(backend)
    key_id = unique("start-only")
    record = without_members(engine, signed_row(engine, key_id, {"k": 1}), "valid_until")
    message = b"signed by the start-only key"
    ed = engine.local_sign(message)
    pq = engine.local_pqc_sign(message + ed)
    with pytest.raises(mp.Refused) as raised:
        engine.register_federation_key(record_json(record))
    assert is_refusal(raised.value, "key_stored_not_in_force")
    assert "add_peer_record_json" in "\n".join(raised.value.__notes__)
    with pytest.raises(ValueError):
        engine.verify_hybrid_via_directory(message, key_id, b64(ed), b64(pq), "strict")

    assert engine.add_peer_record_json(json.dumps({"key_id": key_id, "identity_type": "agent",
                                                   "pubkey_ed25519_base64": engine.local_public_key_b64()})) is None
    assert engine.verify_hybrid_via_directory(message, key_id, b64(ed), b64(pq), "strict") == {
        "outcome": "hybrid_verified", "row_age_seconds": None}
    stored = json.loads(engine.lookup_public_key(key_id))
    assert stored["valid_from"].startswith("2024-01-01T00:00:00") and stored.get("valid_until") is None, stored


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_record_whose_envelope_leaves_out_its_identity_ref_is_refused_at_the_put(make_engine, backend):
    """A record in force as signed whose envelope does not carry the identity_ref its row names is
    refused with its token, and nothing is stored: never kept with the identity blanked."""
    engine = make_engine(backend)
    key_id = unique("no-ref")
    record = without_members(engine, signed_row(engine, key_id, {"k": 1}), "identity_ref")
    with pytest.raises(mp.Refused) as raised:
        engine.register_federation_key(record_json(record))
    error = raised.value
    assert error.args[0] == error.token and error.token.startswith("federation_"), error
    assert "identity_ref" in error.detail and "nobody's word" in error.detail, error.detail
    assert engine.lookup_public_key(key_id) is None
