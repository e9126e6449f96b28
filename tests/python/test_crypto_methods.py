"""The stateless helper methods of Engine: storage-budget and corpus-want documents, both sides of
the key exchange, the locale leaf hash, root and inclusion check, and the skill-import check.

Cross-checks use independent implementations: this interpreter's `cryptography` (X25519, Ed25519,
HKDF) and, for ML-KEM-768 and ML-DSA-65, a reference interpreter whose `cryptography` has them
(MORVA_REFERENCE_PYTHON, by default the pyenv 3.11 one); those cases are skipped without it. The
signing bytes, leaf hashes and tree rule are rebuilt here from their definitions."""

import base64
import hashlib
import json
import os
import struct
import subprocess

import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, NoEncryption, PrivateFormat, PublicFormat

REFERENCE_PYTHON = os.environ.get(
    "MORVA_REFERENCE_PYTHON", os.path.expanduser("~/.pyenv/versions/3.11.7/bin/python"))

ED_SEED = bytes(range(1, 33))
PQ_SEED = bytes(range(101, 133))
OTHER_ED_SEED = bytes(range(2, 34))
OTHER_PQ_SEED = bytes(range(102, 134))


def b64(data):
    return base64.b64encode(data).decode()


def unb64(text):
    return base64.b64decode(text, validate=True)


# ---- the reference interpreter ----

_REFERENCE_SCRIPT = r"""
import base64, json, sys
from cryptography.hazmat.primitives.asymmetric import mldsa, mlkem
d = lambda t: base64.b64decode(t)
e = lambda b: base64.b64encode(b).decode()
out = []
for op in json.load(sys.stdin):
    kind = op["op"]
    if kind == "mldsa_public":
        out.append(e(mldsa.MLDSA65PrivateKey.from_seed_bytes(d(op["seed"])).public_key().public_bytes_raw()))
    elif kind == "mldsa_sign":
        out.append(e(mldsa.MLDSA65PrivateKey.from_seed_bytes(d(op["seed"])).sign(d(op["message"]))))
    elif kind == "mldsa_verify":
        key = mldsa.MLDSA65PublicKey.from_public_bytes(d(op["public"]))
        try:
            key.verify(d(op["signature"]), d(op["message"]))
            out.append(True)
        except Exception:
            out.append(False)
    elif kind == "mlkem_keypair":
        key = mlkem.MLKEM768PrivateKey.from_seed_bytes(d(op["seed"]))
        out.append(e(key.public_key().public_bytes_raw()))
    elif kind == "mlkem_decapsulate":
        out.append(e(mlkem.MLKEM768PrivateKey.from_seed_bytes(d(op["seed"])).decapsulate(d(op["ciphertext"]))))
    elif kind == "mlkem_encapsulate":
        secret, ciphertext = mlkem.MLKEM768PublicKey.from_public_bytes(d(op["public"])).encapsulate()
        out.append([e(secret), e(ciphertext)])
json.dump(out, sys.stdout)
"""

_reference_ok = None


def reference(*ops):
    """Runs the operations in the reference interpreter; skips when it has no ML-KEM/ML-DSA."""
    global _reference_ok
    if _reference_ok is None:
        try:
            probe = subprocess.run([REFERENCE_PYTHON, "-c", "from cryptography.hazmat.primitives.asymmetric "
                                    "import mldsa, mlkem"], capture_output=True, timeout=60)
            _reference_ok = probe.returncode == 0
        except (OSError, subprocess.TimeoutExpired):
            _reference_ok = False
    if not _reference_ok:
        pytest.skip(f"no reference interpreter with ML-KEM and ML-DSA at {REFERENCE_PYTHON}")
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONPATH")}
    done = subprocess.run([REFERENCE_PYTHON, "-c", _REFERENCE_SCRIPT], input=json.dumps(list(ops)), env=env,
                          capture_output=True, text=True, timeout=120, check=True)
    results = json.loads(done.stdout)
    return results[0] if len(ops) == 1 else results


# ---- engines ----

@pytest.fixture
def make_engine(mp, tmp_path, monkeypatch):
    """Builds the process's engine on a fresh SQLite file; `local` and `pqc` choose the local signer."""
    monkeypatch.setenv("MORVA_DATA_DIR", str(tmp_path / "data"))
    monkeypatch.setenv("MORVA_PERSIST_KEYRING_PATH_OK", "1")
    (tmp_path / "ed.seed").write_bytes(ED_SEED)
    (tmp_path / "pq.seed").write_bytes(PQ_SEED)
    mp.reset_engine()

    def make(local=True, pqc=True):
        kwargs = {}
        if local:
            kwargs.update(local_key_id="cm-local", local_key_path=str(tmp_path / "ed.seed"))
        if pqc:
            kwargs.update(local_pqc_key_id="cm-local-pqc", local_pqc_key_path=str(tmp_path / "pq.seed"))
        return mp.Engine(f"sqlite:///{tmp_path / 'engine.db'}", "cm-signer", pqc_sweep_on_init=False,
                         replication_sweeper_enabled=False, **kwargs)

    yield make
    mp.reset_engine()


@pytest.fixture
def engine(make_engine):
    return make_engine()


def ed_public(seed):
    return ed25519.Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def ed_sign(seed, message):
    return ed25519.Ed25519PrivateKey.from_private_bytes(seed).sign(message)


# ---- storage budgets and corpus wants ----

BUDGET = {"node_id": "node-a", "epoch_id": "epoch-9", "revision": 7,
          "scopes": [{"cohort_scope": "community", "budget_bytes": 1000, "pin_reserve_bytes": 100},
                     {"cohort_scope": "federation", "budget_bytes": 50, "pin_reserve_bytes": 50}],
          "pinned_class": ["archive", "audit"]}
WANT = {"node_id": "node-a", "epoch_id": "epoch-9", "cohort_scope": "community", "size_cap_bytes": 4096,
        "remaining_budget_bytes": 10, "want": ["content-1", "content-2"]}


def text_field(value):
    data = value.encode()
    return struct.pack(">I", len(data)) + data


def budget_preimage(payload):
    out = b"MORVA-STORBUDGET" + struct.pack(">I", 1) + text_field(payload["node_id"])
    out += text_field(payload["epoch_id"]) + struct.pack(">Q", payload["revision"])
    out += struct.pack(">I", len(payload["scopes"]))
    for scope in payload["scopes"]:
        out += text_field(scope["cohort_scope"]) + struct.pack(">QQ", scope["budget_bytes"], scope["pin_reserve_bytes"])
    out += struct.pack(">I", len(payload["pinned_class"]))
    return out + b"".join(text_field(c) for c in payload["pinned_class"])


def want_preimage(payload):
    out = b"MORVA-WANT-HAVE\0" + struct.pack(">I", 1) + text_field(payload["node_id"]) + text_field(payload["epoch_id"])
    out += text_field(payload["cohort_scope"])
    out += struct.pack(">QQ", payload["size_cap_bytes"], payload["remaining_budget_bytes"])
    out += struct.pack(">I", len(payload["want"]))
    return out + b"".join(text_field(c) for c in payload["want"])


def engine_public_keys():
    return b64(ed_public(ED_SEED)), reference({"op": "mldsa_public", "seed": b64(PQ_SEED)})


DOCUMENTS = [
    pytest.param("build_storage_budget_v1", "verify_storage_budget_v1", BUDGET, budget_preimage, id="budget"),
    pytest.param("build_corpus_want_v1", "verify_corpus_want_v1", WANT, want_preimage, id="want"),
]


@pytest.mark.parametrize("build,verify,payload,preimage", DOCUMENTS)
def test_built_document_carries_the_bound_hybrid_signature(engine, build, verify, payload, preimage):
    wire = json.loads(getattr(engine, build)(json.dumps(payload)))
    assert list(wire) == list(payload) + ["signature_ed25519_base64", "signature_ml_dsa_65_base64"]
    assert {k: wire[k] for k in payload} == payload
    message = preimage(payload)
    ed_sig, pq_sig = unb64(wire["signature_ed25519_base64"]), unb64(wire["signature_ml_dsa_65_base64"])
    assert len(ed_sig) == 64 and len(pq_sig) == 3309
    ed25519.Ed25519PublicKey.from_public_bytes(ed_public(ED_SEED)).verify(ed_sig, message)
    ed_key, pq_key = engine_public_keys()
    bound, alone = reference(
        {"op": "mldsa_verify", "public": pq_key, "message": b64(message + ed_sig), "signature": b64(pq_sig)},
        {"op": "mldsa_verify", "public": pq_key, "message": b64(message), "signature": b64(pq_sig)})
    assert bound is True and alone is False

    text = json.dumps(wire)
    assert getattr(engine, verify)(text, ed_key, pq_key) is True
    other_ed = b64(ed_public(OTHER_ED_SEED))
    other_pq = reference({"op": "mldsa_public", "seed": b64(OTHER_PQ_SEED)})
    assert getattr(engine, verify)(text, other_ed, pq_key) is False
    assert getattr(engine, verify)(text, ed_key, other_pq) is False
    for name, value in payload.items():
        changed = dict(wire, **{name: value + 1 if isinstance(value, int) else value[:-1] if value else ["x"]})
        assert getattr(engine, verify)(json.dumps(changed), ed_key, pq_key) is False, name


def test_documents_signed_elsewhere_verify_by_their_rules(engine):
    """A document signed here by the definition (not by the engine) verifies; one signed in a shape
    the checks refuse verifies False; a short Ed25519 key is False, not an error."""
    ed_key, pq_key = engine_public_keys()

    def signed(payload, preimage):
        message = preimage(payload)
        ed_sig = ed_sign(ED_SEED, message)
        pq_sig = reference({"op": "mldsa_sign", "seed": b64(PQ_SEED), "message": b64(message + ed_sig)})
        return json.dumps(dict(payload, signature_ed25519_base64=b64(ed_sig), signature_ml_dsa_65_base64=pq_sig))

    assert engine.verify_storage_budget_v1(signed(BUDGET, budget_preimage), ed_key, pq_key) is True
    assert engine.verify_corpus_want_v1(signed(WANT, want_preimage), ed_key, pq_key) is True
    self_scope = dict(BUDGET, scopes=[{"cohort_scope": "self", "budget_bytes": 1, "pin_reserve_bytes": 0}])
    over = dict(BUDGET, scopes=[{"cohort_scope": "community", "budget_bytes": 10, "pin_reserve_bytes": 11}])
    family_want = dict(WANT, cohort_scope="family")
    assert engine.verify_storage_budget_v1(signed(self_scope, budget_preimage), ed_key, pq_key) is False
    assert engine.verify_storage_budget_v1(signed(over, budget_preimage), ed_key, pq_key) is False
    assert engine.verify_corpus_want_v1(signed(family_want, want_preimage), ed_key, pq_key) is False
    assert engine.verify_storage_budget_v1(signed(BUDGET, budget_preimage), b64(bytes(31)), pq_key) is False


def lens_error(mp, call, kind):
    with pytest.raises(mp.LensQueryError) as caught:
        call()
    assert not isinstance(caught.value, ValueError)
    assert str(caught.value).endswith(f" (kind={kind})"), str(caught.value)
    return str(caught.value)


@pytest.mark.parametrize("payload,kind,detail", [
    (dict(BUDGET, scopes=[{"cohort_scope": "self", "budget_bytes": 1, "pin_reserve_bytes": 0}]),
     "storage_contention_invalid", "suppressed cohort_scope self MUST NOT appear"),
    (dict(BUDGET, scopes=[{"cohort_scope": "community", "budget_bytes": 10, "pin_reserve_bytes": 11}]),
     "storage_contention_invalid", "pin_reserve_bytes (11) exceeds budget_bytes (10) for scope community"),
    (dict(BUDGET, pinned_class=["b", "a"]), "storage_contention_invalid",
     "pinned_class is not lexicographically sorted + deduplicated (PIN-NORMATIVE)"),
    (dict(BUDGET, pinned_class=["a", "a"]), "storage_contention_invalid", "pinned_class is not lexicographically"),
    (dict(BUDGET, scopes=list(reversed(BUDGET["scopes"]))), "storage_contention_invalid",
     "scopes[].cohort_scope is not lexicographically"),
    ({k: v for k, v in BUDGET.items() if k != "node_id"}, "storage_contention_malformed_json", "node_id"),
    (dict(BUDGET, revision=-1), "storage_contention_malformed_json", ""),
])
def test_build_storage_budget_refusals(mp, engine, payload, kind, detail):
    text = lens_error(mp, lambda: engine.build_storage_budget_v1(json.dumps(payload)), kind)
    assert detail in text


def test_pinned_class_order(engine):
    assert json.loads(engine.build_storage_budget_v1(json.dumps(dict(BUDGET, pinned_class=["a", "b"]))))
    assert json.loads(engine.build_storage_budget_v1(json.dumps(dict(BUDGET, pinned_class=[]))))["pinned_class"] == []


def test_build_corpus_want_refusals(mp, engine):
    assert "suppressed cohort_scope family" in lens_error(
        mp, lambda: engine.build_corpus_want_v1(json.dumps(dict(WANT, cohort_scope="family"))),
        "storage_contention_invalid")
    assert "want is not lexicographically" in lens_error(
        mp, lambda: engine.build_corpus_want_v1(json.dumps(dict(WANT, want=["b", "a"]))), "storage_contention_invalid")
    lens_error(mp, lambda: engine.build_corpus_want_v1("not json"), "storage_contention_malformed_json")


NO_LOCAL = "no local signing key configured (pass local_key_id + local_key_path to the Engine constructor)"


def test_build_without_a_local_signer(mp, make_engine):
    engine = make_engine(local=False, pqc=False)
    # A malformed payload is refused before the missing signer is noticed.
    lens_error(mp, lambda: engine.build_storage_budget_v1("{"), "storage_contention_malformed_json")
    with pytest.raises(ValueError) as caught:
        engine.build_storage_budget_v1(json.dumps(BUDGET))
    assert str(caught.value) == NO_LOCAL
    with pytest.raises(ValueError, match="^no local signing key configured"):
        engine.build_corpus_want_v1(json.dumps(WANT))


def test_build_without_a_post_quantum_key(make_engine):
    engine = make_engine(local=True, pqc=False)
    with pytest.raises(ValueError) as caught:
        engine.build_corpus_want_v1(json.dumps(WANT))
    assert str(caught.value) == "PQC local not configured (set local_pqc_key_id + local_pqc_key_path)"
    assert caught.value.token == "local_signer_pqc_not_configured"


def test_verify_raises_only_for_what_does_not_decode(mp, engine):
    ed_key, pq_key = b64(ed_public(ED_SEED)), b64(bytes(1952))
    wire = json.loads(engine.build_storage_budget_v1(json.dumps(BUDGET)))
    bad_sig = json.dumps(dict(wire, signature_ed25519_base64="not*base64",
                              scopes=[{"cohort_scope": "self", "budget_bytes": 1, "pin_reserve_bytes": 0}]))
    text = lens_error(mp, lambda: engine.verify_storage_budget_v1(bad_sig, ed_key, pq_key),
                      "storage_contention_malformed_base64")
    assert text == "storage-contention: malformed base64 (sig_ed25519) (kind=storage_contention_malformed_base64)"
    for args, name in [(("AAA", pq_key), "ed25519_pubkey"), ((ed_key, "A"), "ml_dsa_65_pubkey")]:
        assert f"({name})" in lens_error(mp, lambda: engine.verify_storage_budget_v1(json.dumps(wire), *args),
                                         "storage_contention_malformed_base64")
    bad_pq = json.dumps(dict(wire, signature_ml_dsa_65_base64="=="))
    assert "(sig_ml_dsa_65)" in lens_error(mp, lambda: engine.verify_storage_budget_v1(bad_pq, ed_key, pq_key),
                                           "storage_contention_malformed_base64")
    lens_error(mp, lambda: engine.verify_corpus_want_v1("[", ed_key, pq_key), "storage_contention_malformed_json")
    no_node = {k: v for k, v in wire.items() if k != "node_id"}
    lens_error(mp, lambda: engine.verify_storage_budget_v1(json.dumps(no_node), ed_key, pq_key),
               "storage_contention_malformed_json")


def test_supersedes_and_admits(mp, engine):
    budget = json.loads(engine.build_storage_budget_v1(json.dumps(BUDGET)))
    newer = json.dumps(dict(budget, revision=8))
    other_node = json.dumps(dict(budget, revision=9, node_id="node-b"))
    same = json.dumps(budget)
    assert engine.storage_budget_supersedes(newer, same) is True
    assert engine.storage_budget_supersedes(same, same) is False
    assert engine.storage_budget_supersedes(same, newer) is False
    assert engine.storage_budget_supersedes(other_node, same) is False
    lens_error(mp, lambda: engine.storage_budget_supersedes("{}", same), "storage_contention_malformed_json")
    lens_error(mp, lambda: engine.storage_budget_supersedes(same, "[1]"), "storage_contention_malformed_json")

    want = engine.build_corpus_want_v1(json.dumps(WANT))
    assert engine.corpus_want_admits(want, "content-1", 4096) is True
    assert engine.corpus_want_admits(want, "content-1", 4097) is False
    assert engine.corpus_want_admits(want, "Content-1", 1) is False
    assert engine.corpus_want_admits(want, "content-3", 0) is False
    assert engine.corpus_want_admits(wire_json=want, content_id="content-2", object_bytes=0) is True
    for bad in (-1, 2 ** 64):
        with pytest.raises(ValueError):
            engine.corpus_want_admits(want, "content-1", bad)
    with pytest.raises(TypeError):
        engine.corpus_want_admits(want, "content-1", "1")
    lens_error(mp, lambda: engine.corpus_want_admits("{}", "c", 1), "storage_contention_malformed_json")


def test_closed_engine_verifies_but_does_not_build(mp, engine):
    wire = engine.build_storage_budget_v1(json.dumps(BUDGET))
    want = engine.build_corpus_want_v1(json.dumps(WANT))
    ed_key = b64(ed_public(ED_SEED))
    engine.close()
    with pytest.raises(mp.EngineClosed):
        engine.build_storage_budget_v1("{")  # the alive check comes before the payload
    with pytest.raises(mp.EngineClosed):
        engine.build_corpus_want_v1(json.dumps(WANT))
    assert engine.verify_storage_budget_v1(wire, ed_key, b64(bytes(1952))) is False
    assert engine.verify_corpus_want_v1(want, ed_key, b64(bytes(1952))) is False
    assert engine.storage_budget_supersedes(wire, wire) is False
    assert engine.corpus_want_admits(want, "content-1", 1) is True


# ---- key exchange ----

HYBRID = "hybrid-x25519-mlkem768-hkdf-sha256-v1"
CLASSICAL = "classical-x25519-hkdf-sha256-v1"


def x25519_pair():
    key = x25519.X25519PrivateKey.generate()
    raw = key.private_bytes(Encoding.Raw, PrivateFormat.Raw, NoEncryption())
    return key, raw, key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def hkdf(ikm, salt, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(ikm)


def test_classical_exchange_against_an_independent_x25519(engine):
    responder, responder_priv, responder_pub = x25519_pair()
    first = engine.initiate_classical_kex_b64(b64(responder_pub))
    result = json.loads(first)
    assert list(result) == ["algorithm", "x25519_ephemeral_pub_b64", "session_key_b64"]
    assert result["algorithm"] == CLASSICAL
    ephemeral = unb64(result["x25519_ephemeral_pub_b64"])
    shared = responder.exchange(x25519.X25519PublicKey.from_public_bytes(ephemeral))
    expected = hkdf(shared, ephemeral + responder_pub, b"morva-classical-kex-x25519")
    assert unb64(result["session_key_b64"]) == expected
    answer = engine.respond_classical_kex_b64(b64(responder_priv), first)
    assert answer == json.dumps({"session_key_b64": b64(expected)}, separators=(",", ":"))
    again = json.loads(engine.initiate_classical_kex_b64(b64(responder_pub)))
    assert again["x25519_ephemeral_pub_b64"] != result["x25519_ephemeral_pub_b64"]
    assert again["session_key_b64"] != result["session_key_b64"]

    # The other direction: an initiator built here, the engine responding.
    initiator, _, initiator_pub = x25519_pair()
    shared = initiator.exchange(x25519.X25519PublicKey.from_public_bytes(responder_pub))
    message = json.dumps({"algorithm": CLASSICAL, "x25519_ephemeral_pub_b64": b64(initiator_pub)})
    assert json.loads(engine.respond_classical_kex_b64(b64(responder_priv), message)) == {
        "session_key_b64": b64(hkdf(shared, initiator_pub + responder_pub, b"morva-classical-kex-x25519"))}


def test_hybrid_exchange_against_an_independent_ml_kem(engine):
    _, x_priv, x_pub = x25519_pair()
    kem_seed = os.urandom(64)
    kem_pub = reference({"op": "mlkem_keypair", "seed": b64(kem_seed)})
    first = engine.initiate_hybrid_kex_b64(b64(x_pub), kem_pub)
    result = json.loads(first)
    assert list(result) == ["algorithm", "x25519_ephemeral_pub_b64", "mlkem768_ciphertext_b64", "session_key_b64"]
    assert result["algorithm"] == HYBRID
    ephemeral, ciphertext = unb64(result["x25519_ephemeral_pub_b64"]), unb64(result["mlkem768_ciphertext_b64"])
    assert len(ciphertext) == 1088
    kem_secret = unb64(reference({"op": "mlkem_decapsulate", "seed": b64(kem_seed), "ciphertext": b64(ciphertext)}))
    x_secret = x25519.X25519PrivateKey.from_private_bytes(x_priv).exchange(
        x25519.X25519PublicKey.from_public_bytes(ephemeral))
    expected = hkdf(x_secret + kem_secret, ephemeral + x_pub + ciphertext + unb64(kem_pub), b"morva-hybrid-kex")
    assert unb64(result["session_key_b64"]) == expected
    assert json.loads(engine.respond_hybrid_kex_b64(b64(x_priv), b64(kem_seed), kem_pub, first)) == {
        "session_key_b64": b64(expected)}

    # An initiator built here: the reference encapsulates, this interpreter agrees.
    initiator, _, initiator_pub = x25519_pair()
    kem_secret, ciphertext_b64 = reference({"op": "mlkem_encapsulate", "public": kem_pub})
    x_secret = initiator.exchange(x25519.X25519PublicKey.from_public_bytes(x_pub))
    expected = hkdf(x_secret + unb64(kem_secret), initiator_pub + x_pub + unb64(ciphertext_b64) + unb64(kem_pub),
                    b"morva-hybrid-kex")
    message = json.dumps({"algorithm": HYBRID, "x25519_ephemeral_pub_b64": b64(initiator_pub),
                          "mlkem768_ciphertext_b64": ciphertext_b64})
    assert json.loads(engine.respond_hybrid_kex_b64(b64(x_priv), b64(kem_seed), kem_pub, message)) == {
        "session_key_b64": b64(expected)}


def test_hybrid_round_trip_and_mismatches(engine):
    """Engine to engine, with keys from the engine's own key-grant recipients' forms."""
    kem_seed = os.urandom(64)
    kem_pub = reference({"op": "mlkem_keypair", "seed": b64(kem_seed)})
    _, x_priv, x_pub = x25519_pair()
    hybrid = engine.initiate_hybrid_kex_b64(b64(x_pub), kem_pub)
    classical = engine.initiate_classical_kex_b64(b64(x_pub))
    with pytest.raises(RuntimeError, match="^classical_kex respond failed: .*algorithm mismatch"):
        engine.respond_classical_kex_b64(b64(x_priv), hybrid)
    with pytest.raises(ValueError, match="^handshake_msg_json parse failed: "):
        engine.respond_hybrid_kex_b64(b64(x_priv), b64(kem_seed), kem_pub, classical)
    edited = json.dumps(dict(json.loads(hybrid), algorithm=HYBRID + "x"))
    with pytest.raises(RuntimeError, match="^hybrid_kex respond failed: .*algorithm mismatch"):
        engine.respond_hybrid_kex_b64(b64(x_priv), b64(kem_seed), kem_pub, edited)


KEY32 = b64(bytes(range(32)))


@pytest.mark.parametrize("method,args,error,message", [
    ("initiate_classical_kex_b64", [b64(bytes(31))], ValueError,
     "recipient_x25519_pub_b64: X25519 key MUST be 32 bytes (got 31)"),
    ("initiate_hybrid_kex_b64", [b64(bytes(33)), "not base64"], ValueError,
     "recipient_x25519_pub_b64: X25519 key MUST be 32 bytes (got 33)"),
    ("initiate_classical_kex_b64", [KEY32.rstrip("=")], ValueError,
     "recipient_x25519_pub_b64: base64 decode failed: "),
    ("initiate_classical_kex_b64", ["AB=="], ValueError, "recipient_x25519_pub_b64: base64 decode failed: "),
    ("initiate_hybrid_kex_b64", [KEY32, "@"], ValueError, "recipient_mlkem768_pub_b64: base64 decode failed: "),
    ("initiate_hybrid_kex_b64", [KEY32, b64(bytes(1183))], RuntimeError, "hybrid_kex initiate failed: "),
    ("initiate_classical_kex_b64", [b64(bytes(32))], RuntimeError, "classical_kex initiate failed: "),
    ("respond_hybrid_kex_b64", [KEY32, b64(bytes(64)), b64(bytes(1184)), "{"], ValueError,
     "handshake_msg_json parse failed: "),
    ("respond_hybrid_kex_b64", [KEY32, "!", "!", "{"], ValueError,
     "recipient_mlkem768_priv_b64: base64 decode failed: "),
    ("respond_hybrid_kex_b64",
     [KEY32, b64(bytes(64)), b64(bytes(1184)),
      json.dumps({"algorithm": HYBRID, "x25519_ephemeral_pub_b64": b64(bytes(16)), "mlkem768_ciphertext_b64": ""})],
     ValueError, "x25519_ephemeral_pub_b64: X25519 key MUST be 32 bytes (got 16)"),
    ("respond_hybrid_kex_b64",
     [KEY32, b64(bytes(63)), b64(bytes(1184)),
      json.dumps({"algorithm": HYBRID, "x25519_ephemeral_pub_b64": KEY32, "mlkem768_ciphertext_b64": b64(bytes(1088))})],
     RuntimeError, "hybrid_kex respond failed: "),
    ("respond_classical_kex_b64", [KEY32, "[1"], ValueError, "handshake_msg_json parse failed: "),
    ("respond_classical_kex_b64", [KEY32, json.dumps({"algorithm": CLASSICAL})], ValueError,
     "handshake_msg_json parse failed: "),
])
def test_key_exchange_refusals(engine, method, args, error, message):
    with pytest.raises(error) as caught:
        getattr(engine, method)(*args)
    assert type(caught.value) is error
    assert str(caught.value).startswith(message), str(caught.value)
    if not message.endswith(": "):
        assert str(caught.value) == message


# ---- locale manifests ----

def leaf(lang, target="web"):
    return {"target": target, "lang_code": lang, "files_root": "sha256:" + "c" * 64, "build_id": "b-7",
            "signer_identity": "ci@acme"}


def leaf_hash(entry):
    text = ("morva.locale.manifest.v1\n" f"target={entry['target']}\nlocale={entry['lang_code']}\n"
            f"files_root={entry['files_root']}\nbuild_id={entry['build_id']}\nsigner_identity={entry['signer_identity']}")
    return hashlib.sha256(b"\x00" + text.encode()).digest()


def node(left, right):
    return hashlib.sha256(b"\x01" + left + right).digest()


def root_of(hashes):
    level = list(hashes)
    while len(level) & (len(level) - 1):
        level.append(level[-1])
    while len(level) > 1:
        level = [node(level[i], level[i + 1]) for i in range(0, len(level), 2)]
    return level[0]


def test_locale_hashes_against_the_definition(engine):
    leaves = [leaf("de"), leaf("en"), leaf("fr")]
    assert engine.locale_leaf_hash_hex(json.dumps(leaves[0])) == leaf_hash(leaves[0]).hex()
    assert engine.locale_leaf_hash_hex(json.dumps(leaves[0], indent=3, sort_keys=True)) == leaf_hash(leaves[0]).hex()
    root = engine.locale_merkle_root_hex(json.dumps(leaves))
    assert root == root_of(leaf_hash(e) for e in leaves).hex()
    assert root == engine.locale_merkle_root_hex(json.dumps(leaves + [leaves[-1]]))
    assert root != engine.locale_merkle_root_hex(json.dumps(list(reversed(leaves))))
    assert engine.locale_merkle_root_hex(json.dumps(leaves[:1])) == engine.locale_leaf_hash_hex(json.dumps(leaves[0]))
    five = [leaf(c) for c in ("a", "b", "c", "d", "e")]
    assert engine.locale_merkle_root_hex(json.dumps(five)) == root_of(leaf_hash(e) for e in five).hex()


def test_locale_inclusion(engine):
    leaves = [leaf("de"), leaf("en"), leaf("fr"), leaf("it")]
    hashes = [leaf_hash(e) for e in leaves]
    root = root_of(hashes).hex()
    proof = {"lang_code": "fr", "leaf_hash": hashes[2].hex(), "leaf_index": 2, "tree_size": 4,
             "sibling_hashes": [hashes[3].hex(), node(hashes[0], hashes[1]).hex()]}
    accepted = '{"lang_code":"fr","target":"web","valid":true}'
    for expected in (root, "sha256:" + root, root.upper()):
        assert engine.verify_locale_inclusion_json(json.dumps(leaves[2]), json.dumps(proof), expected) == accepted
    with pytest.raises(RuntimeError, match="^locale_inclusion verify failed: .*reconstructed root"):
        engine.verify_locale_inclusion_json(json.dumps(leaves[2]), json.dumps(proof), "00" * 32)
    with pytest.raises(ValueError) as caught:
        engine.verify_locale_inclusion_json(json.dumps(leaves[2]), json.dumps(proof), root[:62])
    assert str(caught.value) == "expected_root_hex must be 32 bytes (64 hex chars), got 31"
    with pytest.raises(ValueError) as caught:
        engine.verify_locale_inclusion_json(json.dumps(leaves[2]), json.dumps(proof), "sha256:")
    assert str(caught.value) == "expected_root_hex must be 32 bytes (64 hex chars), got 0"
    with pytest.raises(ValueError, match="^expected_root_hex hex decode: "):
        engine.verify_locale_inclusion_json(json.dumps(leaves[2]), json.dumps(proof), "g" * 64)
    with pytest.raises(ValueError, match="^LocaleInclusionProof decode: "):
        engine.verify_locale_inclusion_json(json.dumps(leaves[2]), "{}", root)


def test_locale_refusals(engine):
    with pytest.raises(ValueError) as caught:
        engine.locale_merkle_root_hex("[]")
    assert str(caught.value) == "leaves array must be non-empty (§3.2.1.2 forbids empty trees)"
    with pytest.raises(ValueError, match="^leaves array decode: "):
        engine.locale_merkle_root_hex(json.dumps(leaf("de")))
    with pytest.raises(ValueError, match="^LocaleLeaf decode: "):
        engine.locale_leaf_hash_hex('{"target":"web"}')
    # A line feed in a field would let this leaf hash like one with another lang_code.
    smuggled = dict(leaf("de"), target="web\nlocale=xx")
    with pytest.raises(ValueError, match="^LocaleLeaf decode: "):
        engine.locale_leaf_hash_hex(json.dumps(smuggled))
    with pytest.raises(ValueError, match="^leaves array decode: "):
        engine.locale_merkle_root_hex(json.dumps([smuggled]))


# ---- skill-import manifests ----

PQ_STEWARD_SEED = bytes(range(150, 182))


def skill_manifest(source, ed_seed=ED_SEED, pq_seed=PQ_STEWARD_SEED, capabilities=("net", "fs")):
    manifest = {"source": source, "skill_manifest_sha256": "e" * 64, "signer_identity": "steward@acme",
                "import_timestamp": "2026-01-31T12:00:00.000Z", "capability_declaration": list(capabilities),
                "valid_until": "2099-01-31T12:00:00.000Z"}
    signed = ("morva.skill.import.v1\n" f"source={source}\nskill_manifest_sha256={'e' * 64}\n"
              "signer_identity=steward@acme\nimport_timestamp=2026-01-31T12:00:00.000Z\n"
              f"capability_declaration={json.dumps(sorted(capabilities), separators=(',', ':'))}\n"
              "valid_until=2099-01-31T12:00:00.000Z").encode()
    ed_sig = ed_sign(ed_seed, signed)
    pq_sig = reference({"op": "mldsa_sign", "seed": b64(pq_seed), "message": b64(signed + ed_sig)})
    manifest["signature"] = {"classical": b64(ed_sig), "classical_algorithm": "Ed25519", "pqc": pq_sig,
                             "pqc_algorithm": "ML-DSA-65", "key_id": "steward-key"}
    return b64(json.dumps(manifest).encode())


def steward_keys():
    return b64(ed_public(ED_SEED)), reference({"op": "mldsa_public", "seed": b64(PQ_STEWARD_SEED)})


def test_skill_import_manifest(engine):
    ed_key, pq_key = steward_keys()
    result = engine.verify_skill_import_manifest_b64(skill_manifest("registry:acme/weather"), ed_key, pq_key)
    assert result == ('{"import_timestamp":"2026-01-31T12:00:00.000Z","signer_identity":"steward@acme",'
                      f'"skill_manifest_sha256":"{"e" * 64}","source":"Registry","valid":true}}')
    assert json.loads(engine.verify_skill_import_manifest_b64(skill_manifest("local:/opt/x"), ed_key, pq_key))[
        "source"] == "Local"
    assert json.loads(engine.verify_skill_import_manifest_b64(skill_manifest("direct:https://x"), ed_key, pq_key))[
        "source"] == "Direct"
    other = skill_manifest("registry:acme/weather", ed_seed=OTHER_ED_SEED)
    with pytest.raises(RuntimeError, match="^skill_import verify failed: .*signature verification failed"):
        engine.verify_skill_import_manifest_b64(other, ed_key, pq_key)
    with pytest.raises(RuntimeError, match="^skill_import verify failed: .*source prefix"):
        engine.verify_skill_import_manifest_b64(skill_manifest("ftp://x"), ed_key, pq_key)


def test_skill_import_argument_refusals(engine):
    manifest = b64(b"{}")
    with pytest.raises(ValueError, match="^manifest_bytes_b64 decode: "):
        engine.verify_skill_import_manifest_b64("%", KEY32, KEY32)
    with pytest.raises(ValueError) as caught:  # before the malformed ML-DSA key is looked at
        engine.verify_skill_import_manifest_b64(manifest, b64(bytes(33)), "%")
    assert str(caught.value) == "steward_ed25519_pub_b64 must be 32 bytes, got 33"
    with pytest.raises(ValueError) as caught:
        engine.verify_skill_import_manifest_b64(manifest, KEY32, b64(bytes(1951)))
    assert str(caught.value) == "steward_ml_dsa_65_pub_b64 must be 1952 bytes, got 1951"
    with pytest.raises(ValueError, match="^steward_ml_dsa_65_pub_b64 decode: "):
        engine.verify_skill_import_manifest_b64(manifest, KEY32, "%")
    with pytest.raises(RuntimeError, match="^skill_import verify failed: "):
        engine.verify_skill_import_manifest_b64(manifest, KEY32, b64(bytes(1952)))


def test_helpers_answer_on_a_closed_engine(mp, engine):
    _, x_priv, x_pub = x25519_pair()
    engine.close()
    first = engine.initiate_classical_kex_b64(b64(x_pub))
    assert engine.respond_classical_kex_b64(b64(x_priv), first)
    assert len(engine.locale_leaf_hash_hex(json.dumps(leaf("de")))) == 64
    assert len(engine.locale_merkle_root_hex(json.dumps([leaf("de")]))) == 64
    with pytest.raises(ValueError, match="^steward_ed25519_pub_b64 must be"):
        engine.verify_skill_import_manifest_b64(b64(b"{}"), b64(bytes(1)), KEY32)
    with pytest.raises(ValueError, match="^LocaleLeaf decode: "):
        engine.verify_locale_inclusion_json("{}", "{}", "00")


SIGNATURES = {
    "build_storage_budget_v1": "($self, payload_json)",
    "build_corpus_want_v1": "($self, payload_json)",
    "verify_storage_budget_v1": "($self, wire_json, ed25519_pubkey_base64, ml_dsa_65_pubkey_base64)",
    "verify_corpus_want_v1": "($self, wire_json, ed25519_pubkey_base64, ml_dsa_65_pubkey_base64)",
    "storage_budget_supersedes": "($self, candidate_json, existing_json)",
    "corpus_want_admits": "($self, wire_json, content_id, object_bytes)",
    "initiate_hybrid_kex_b64": "($self, recipient_x25519_pub_b64, recipient_mlkem768_pub_b64)",
    "respond_hybrid_kex_b64": "($self, recipient_x25519_priv_b64, recipient_mlkem768_priv_b64, "
                              "recipient_mlkem768_pub_b64, handshake_msg_json)",
    "initiate_classical_kex_b64": "($self, recipient_x25519_pub_b64)",
    "respond_classical_kex_b64": "($self, recipient_x25519_priv_b64, handshake_msg_json)",
    "locale_leaf_hash_hex": "($self, leaf_json)",
    "locale_merkle_root_hex": "($self, leaves_json)",
    "verify_locale_inclusion_json": "($self, leaf_json, proof_json, expected_root_hex)",
    "verify_skill_import_manifest_b64": "($self, manifest_bytes_b64, steward_ed25519_pub_b64, "
                                        "steward_ml_dsa_65_pub_b64)",
}


@pytest.mark.parametrize("name,signature", SIGNATURES.items())
def test_signatures(mp, name, signature):
    assert getattr(mp.Engine, name).__text_signature__ == signature


def test_argument_binding(engine):
    with pytest.raises(TypeError):
        engine.locale_leaf_hash_hex()
    with pytest.raises(TypeError):
        engine.locale_leaf_hash_hex(b"{}")
    with pytest.raises(TypeError):
        engine.initiate_classical_kex_b64(KEY32, "extra")
    assert engine.locale_leaf_hash_hex(leaf_json=json.dumps(leaf("de"))) == leaf_hash(leaf("de")).hex()
