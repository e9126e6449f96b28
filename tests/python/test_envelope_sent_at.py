"""The written forms of an envelope's `sent_at`, on both backends, through the three paths that
judge them: the bytes a host signs (Engine.canonicalize_envelope_for_signing), the canonical-form
check (Engine.validate_envelope_canonical_form) and the edge's inbound verifier. The verifier
rebuilds the signed bytes from the instant it read, so only the text the envelope itself writes for
that instant can carry a signature; every other text of it is refused on all three paths with one
reason that names the form to write, never as a signature mismatch."""

import base64
import datetime
import json

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from support import b64, pubkey_of, register_key, unique
from test_edge_messaging import start_edge

SEED = bytes(range(1, 33))

# (fraction and zone as written, the same instant as the envelope writes it)
FORMS = [
    ("Z", "Z"),
    (".123456Z", ".123456Z"),
    (".123Z", ".123Z"),
    (".123456789Z", ".123456789Z"),
    (".001Z", ".001Z"),
    (".360Z", ".360Z"),
    (".120Z", ".120Z"),
    (".000001Z", ".000001Z"),
    (".123000Z", ".123Z"),
    (".120000Z", ".120Z"),
    (".100000Z", ".100Z"),
    (".000000Z", "Z"),
    (".5Z", ".500Z"),
    (".100000000Z", ".100Z"),
    (".123456000Z", ".123456Z"),
    (".000Z", "Z"),
    (".12Z", ".120Z"),
    (".123z", ".123Z"),
    (".123+00:00", ".123Z"),
    (".1234567891Z", ".123456789Z"),
]


def signed_form_reason(written, signed):
    return f'sent_at "{written}" is not written in its signed form "{signed}"'


def judged(engine, edge, key, base_envelope, sent_at):
    """What each path says of the envelope with `sent_at` as written, signed by a host over the
    bytes it was given (or, where the host method refuses, over the text as written)."""
    envelope = dict(base_envelope, sent_at=sent_at)
    text = json.dumps(envelope)
    try:
        signing, host = engine.canonicalize_envelope_for_signing(text), None
    except ValueError as refusal:
        signing, host = engine.canonicalize_envelope(text), str(refusal)
    envelope["signature"] = b64(key.sign(signing))
    signed = json.dumps(envelope)
    try:
        engine.validate_envelope_canonical_form(signed)
        validator = None
    except ValueError as refusal:
        validator = str(refusal)
    answer = edge.dispatch_inbound_bytes(signed.encode())
    verifier = None if answer["outcome"] == "received" else (answer["token"], answer["detail"])
    return host, validator, verifier


def test_each_written_form_of_sent_at_is_signed_validated_and_verified_alike(edge_engine, tmp_path):
    edge = start_edge(edge_engine, tmp_path)
    me = edge_engine.register_self_federation_key("agent", "test-node")
    sender = unique("host")
    register_key(edge_engine, sender, b64(pubkey_of(SEED)))
    key = Ed25519PrivateKey.from_private_bytes(SEED)
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")

    # The edge's own envelopes (nine digits of fraction, mostly) pass the check and verify.
    for n in range(3):
        own = edge.build_signed_inbound_envelope(sender, SEED, me, "OpaqueEvent", json.dumps({"kind": 7, "payload": [n]}))
        assert edge_engine.validate_envelope_canonical_form(own.decode()) is None, own
        assert edge.dispatch_inbound_bytes(own)["outcome"] == "received"

    seen, expected = [], []
    for written, signed in FORMS:
        own = json.loads(edge.build_signed_inbound_envelope(sender, SEED, me, "OpaqueEvent", '{"kind":7,"payload":[]}'))
        own.pop("signature")
        own.pop("signature_pqc", None)
        sent_at = now + written
        host, validator, verifier = judged(edge_engine, edge, key, own, sent_at)
        if written == signed:
            seen.append((written, host, validator, verifier))
            expected.append((written, None, None, None))
            continue
        reason = signed_form_reason(sent_at, now + signed)
        # The host method and the check raise the same ValueError; the verifier names the same reason.
        seen.append((written, host == validator, reason in (host or ""), verifier[0] if verifier else None,
                     reason in (verifier[1] if verifier else "")))
        expected.append((written, True, True, "schema_invalid", True))
    assert seen == expected
    failures = edge.metrics_snapshot()["verify_failures_total"]
    assert failures == {"schema_invalid": sum(1 for w, s in FORMS if w != s)}, failures
    del edge
