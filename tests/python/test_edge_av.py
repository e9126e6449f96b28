"""The AV surfaces of morva_edge: chunk sealing and opening, the federation key exchange, mesh
destination hashes, the layer-policy filter, AvSession and RelayNode. None needs a running Edge."""

import hashlib
import re
import struct
import subprocess
import sys

import pytest
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.serialization import Encoding, NoEncryption, PrivateFormat, PublicFormat

import morva_edge as me

STREAM = bytes(range(32))
DEK = bytes([2]) * 32
TRANSIT = bytes([1]) * 32
LINK = b"link"
# A well-formed ML-KEM-768 encapsulation key (every coefficient 0) and the X25519 base point:
# enough for a committer, which only encrypts to a member.
KEM_PUB = bytes(1184)
X_PUB = bytes([9]) + bytes(31)


def raw(public_key):
    return public_key.public_bytes(Encoding.Raw, PublicFormat.Raw)


def x25519_pair():
    private = x25519.X25519PrivateKey.generate()
    return private.private_bytes(Encoding.Raw, PrivateFormat.Raw, NoEncryption()), raw(private.public_key())


def stream_debug(stream):
    return "StreamId([" + ", ".join(str(b) for b in stream) + "])"


# ---- sealing -------------------------------------------------------------------------------

def test_sealing_layers_wire_form_and_open_failures():
    inner = me.seal_av_inner(b"frame", DEK, STREAM, 3, 9)
    assert len(inner) == 12 + 5 + 16  # its nonce, then ciphertext and tag
    wire = me.seal_av_chunk(b"frame", TRANSIT, LINK, 4, DEK, STREAM, 3, 9)
    split = me.seal_av_outer(inner, TRANSIT, LINK, 4, STREAM, 3, 9)
    assert len(wire) == len(split) == 52 + 5 + 2 * (12 + 16)
    assert me.open_av_chunk(split, TRANSIT, LINK, 4, DEK) == b"frame"
    assert wire[:52] == STREAM + struct.pack(">QQ", 3, 9) + bytes([255, 0, 0, 0])
    assert me.open_av_chunk(wire, TRANSIT, LINK, 4, DEK) == b"frame"
    empty = me.seal_av_chunk(b"", TRANSIT, LINK, 0, DEK, STREAM, 0, 0)
    assert len(empty) == 108 and me.open_av_chunk(empty, TRANSIT, LINK, 0, DEK) == b""

    with pytest.raises(ValueError, match=r"^open_av_chunk: parse: sealed wire too short: got 51 bytes, need at least 52$"):
        me.open_av_chunk(bytes(51), TRANSIT, LINK, 0, DEK)
    outer = "open_av_chunk: aead: outer AEAD failed: "
    inner_failed = "open_av_chunk: aead: inner AEAD failed: "
    # Both layers authenticate the whole header: codec and layer bytes (read by relays) included.
    changed = [bytearray(wire) for _ in range(3)]
    changed[0][48] ^= 1
    changed[1][51] ^= 1
    changed[2][20] ^= 1
    cases = [
        ("52 bytes", bytes(52), TRANSIT, 0, DEK, outer),
        ("link counter", wire, TRANSIT, 5, DEK, outer),
        ("transit key", wire, DEK, 4, DEK, outer),
        ("epoch key", wire, TRANSIT, 4, TRANSIT, inner_failed),
        ("codec byte", bytes(changed[0]), TRANSIT, 4, DEK, outer),
        ("layer byte", bytes(changed[1]), TRANSIT, 4, DEK, outer),
        ("stream byte", bytes(changed[2]), TRANSIT, 4, DEK, outer),
    ]
    for name, data, transit, seq, dek, prefix in cases:
        with pytest.raises(RuntimeError) as raised:
            me.open_av_chunk(data, transit, LINK, seq, dek)
        assert str(raised.value).startswith(prefix + 'Aes256Gcm { operation: "decrypt"'), name


_RESTARTED = """
import sys
import morva_edge as me
dek, stream, transit = bytes([9]) * 32, bytes(range(32)), bytes([3]) * 32
inner = me.seal_av_inner(sys.argv[1].encode(), dek, stream, 5, 1)
outer = me.seal_av_outer(inner, transit, b"link", 0, stream, 5, 1)
relay = me.RelayNode.with_synthetic_node(bytes(16))
relay.subscribe(stream, "A", transit, (255, 255, 255))
[(_, forwarded)] = relay.forward(stream, inner, me.CODEC_OPAQUE, (0, 0, 0), 5, 1)
sys.stdout.write(" ".join(x.hex() for x in (inner, outer, forwarded)))
"""


def test_a_nonce_never_repeats_under_a_key_across_processes():
    """Two processes (a sender or relay restarted) seal other bytes under one epoch key, stream,
    epoch and sequence, and under one transit key, link and counter: every nonce differs, and
    each chunk opens to its own bytes."""
    sealed = {}
    for text in ("one", "two"):
        done = subprocess.run([sys.executable, "-c", _RESTARTED, text], capture_output=True, text=True,
                              timeout=120, check=True, stdin=subprocess.DEVNULL)
        sealed[text] = [bytes.fromhex(x) for x in done.stdout.split()]
    dek, transit = bytes([9]) * 32, bytes([3]) * 32
    (inner1, outer1, relay1), (inner2, outer2, relay2) = sealed["one"], sealed["two"]
    assert inner1[:12] != inner2[:12]
    for first, second, link in ((outer1, outer2, b"link"), (relay1, relay2, b"A")):
        assert first[52:64] != second[52:64]
        assert me.open_av_chunk(first, transit, link, 0, dek) == b"one"
        assert me.open_av_chunk(second, transit, link, 0, dek) == b"two"
    # In one process, the same bytes sealed again are a new chunk, never a refusal.
    again = [me.seal_av_chunk(b"one", transit, b"link", 0, dek, bytes(range(32)), 5, 1) for _ in range(2)]
    assert again[0] != again[1]
    assert {me.open_av_chunk(chunk, transit, b"link", 0, dek) for chunk in again} == {b"one"}


@pytest.mark.parametrize("call, message", [
    (lambda: me.seal_av_chunk(b"", TRANSIT[:31], LINK, 0, DEK, STREAM, 0, 0), "transit_key: expected 32 bytes, got 31"),
    (lambda: me.seal_av_inner(b"", DEK, STREAM[:16], 0, 0), "stream_id: expected 32 bytes, got 16"),
    (lambda: me.open_av_chunk(bytes(60), TRANSIT, LINK, 0, DEK + b"x"), "epoch_dek: expected 32 bytes, got 33"),
])
def test_fixed_width_arguments(call, message):
    with pytest.raises(ValueError, match="^" + message + "$"):
        call()


# ---- federation key exchange ----------------------------------------------------------------

def test_federation_session_modes():
    priv, pub = x25519_pair()
    handshake, key, algorithm = me.federation_session_initiate(pub, None, "hybrid")
    assert algorithm == "classical-x25519-hkdf-sha256-v1" and len(key) == 32
    assert me.federation_session_respond(priv, None, None, handshake) == key
    again = me.federation_session_initiate(pub, None, "classical")
    assert again[1] != key  # a fresh ephemeral key every time

    hybrid, _, algorithm = me.federation_session_initiate(pub, KEM_PUB, "hybrid")
    assert algorithm == "hybrid-x25519-mlkem768-hkdf-sha256-v1"
    with pytest.raises(RuntimeError, match="^respond: hybrid responder missing ML-KEM-768 private key$"):
        me.federation_session_respond(priv, None, None, hybrid)

    refusals = [
        (lambda: me.federation_session_initiate(pub, None, "hybrid-required"), RuntimeError,
         "initiate: HybridRequired mode rejects classical-fallback peer (HNDL discipline)"),
        (lambda: me.federation_session_initiate(bytes(32), KEM_PUB, "classical"), RuntimeError,
         "initiate: ML-KEM-only mode rejected \u2014 both peers MUST support X25519"),
        (lambda: me.federation_session_initiate(pub, None, "Hybrid"), ValueError,
         "algorithm: expected 'hybrid' | 'hybrid-required' | 'classical', got Hybrid"),
        (lambda: me.federation_session_respond(priv, None, None, b"{}"), ValueError, "handshake missing `algorithm` field"),
        (lambda: me.federation_session_respond(priv, None, None, b'{"algorithm": 1}'), ValueError,
         "handshake missing `algorithm` field"),
        (lambda: me.federation_session_respond(priv, None, None, b'{"algorithm": "x"}'), ValueError, "unknown algorithm: x"),
    ]
    for call, kind, message in refusals:
        with pytest.raises(kind) as raised:
            call()
        assert str(raised.value) == message
    with pytest.raises(ValueError, match="^handshake decode: "):
        me.federation_session_respond(priv, None, None, b"not json")


def test_mesh_destination_hash_and_layer_plan():
    _, x_pub = x25519_pair()
    ed_pub = raw(ed25519.Ed25519PrivateKey.generate().public_key())
    name = hashlib.sha256(b"app.a.b").digest()[:10]
    identity = hashlib.sha256(x_pub + ed_pub).digest()[:16]
    assert me.mesh_destination_hash("app", ["a", "b"], x_pub, ed_pub) == hashlib.sha256(name + identity).digest()[:16]
    with pytest.raises(ValueError, match="^ed25519_pub: expected 32 bytes, got 3$"):
        me.mesh_destination_hash("app", [], x_pub, b"abc")

    people = [("a", (255, 255, 255)), ("b", (1, 255, 255)), ("a", (0, 0, 0))]
    assert me.plan_layered_by_policy([], (0, 0, 0)) == []
    assert me.plan_layered_by_policy(people, (0, 0, 0)) == ["a", "b", "a"]
    assert me.plan_layered_by_policy(people, (2, 0, 0)) == ["a"]
    with pytest.raises(ValueError):
        me.plan_layered_by_policy(people, (1, 2))


@pytest.mark.parametrize("call, message", [
    (lambda: me.plan_layered_by_policy("ab", (0, 0, 0)), "argument 'participants_with_policy': Can't extract `str` to `Vec`"),
    (lambda: me.plan_layered_by_policy(5, (0, 0, 0)),
     "argument 'participants_with_policy': 'int' object is not an instance of 'Sequence'"),
    (lambda: me.AvSession.create(STREAM, "me", "ab"), "argument 'initial_members': Can't extract `str` to `Vec`"),
    (lambda: me.AvSession.create(STREAM, "me", 5),
     "argument 'initial_members': 'int' object is not an instance of 'Sequence'"),
], ids=["policy_str", "policy_int", "members_str", "members_int"])
def test_a_list_of_tuples_refuses_a_str_and_a_non_sequence(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message


# ---- AvSession ------------------------------------------------------------------------------

def member(key_id):
    return (key_id, X_PUB, KEM_PUB)


def test_av_session_roster_changes():
    with pytest.raises(TypeError):
        me.AvSession()
    solo, dek0 = me.AvSession.create(STREAM, "me", [])
    assert (solo.epoch(), solo.roster_size(), len(dek0)) == (0, 1, 32)

    session, dek = me.AvSession.create(STREAM, "me", [member("a"), member("b")])
    assert (session.epoch(), session.roster_size(), session.stream_id()) == (1, 3, STREAM)
    epoch, commit, welcome, new_dek = session.advance_epoch_join(member("c"))
    assert (epoch, session.epoch(), session.roster_size()) == (2, 2, 4)
    assert commit and welcome and new_dek != dek and len(new_dek) == 32
    epoch, commit, left_dek = session.advance_epoch_leave("a")
    assert (epoch, session.roster_size()) == (3, 3) and left_dek != new_dek

    failures = [
        (lambda: session.advance_epoch_leave("zed"), RuntimeError, "MLS layer error: member not found in group: zed"),
        (lambda: session.process_commit(commit), RuntimeError, "MLS layer error: MLS message processing failed: "),
        (lambda: session.process_commit(b"\x00"), RuntimeError,
         "MLS layer error: MLS wire deserialize failed: commit decode: "),
        (lambda: session.advance_epoch_join(member("b")), RuntimeError,
         "MLS layer error: MLS Add commit failed: member b is already in the group"),
        (lambda: session.advance_epoch_join(("d", X_PUB, None)), ValueError,
         "new_member: ML-KEM-768 pubkey required by ciphersuite 0x004D (HNDL discipline) \u2014 peer d"),
        (lambda: session.advance_epoch_join(("d", X_PUB[:31], KEM_PUB)), ValueError,
         "new_member.x25519_pub: expected 32 bytes, got 31"),
        (lambda: session.advance_epoch_join(("d", X_PUB)), ValueError,
         "argument 'new_member': expected tuple of length 3"),
    ]
    for call, kind, prefix in failures:
        with pytest.raises(kind) as raised:
            call()
        assert str(raised.value).startswith(prefix), str(raised.value)
    assert session.epoch() == 3

    with pytest.raises(ValueError, match=r"^initial_members\[1\]: ML-KEM-768 pubkey required"):
        me.AvSession.create(STREAM, "me", [member("a"), ("b", X_PUB, None)])
    with pytest.raises(ValueError, match=r"^initial_members\[0\]\.x25519_pub: expected 32 bytes, got 31$"):
        me.AvSession.create(STREAM, "me", [("b", X_PUB[:31], None)])


def test_av_session_own_leave_and_welcome_refusal():
    session, _ = me.AvSession.create(STREAM, "me", [member("a")])
    epoch, commit, dek = session.advance_epoch_leave("me")
    assert (epoch, dek) == (2, None) and commit
    with pytest.raises(RuntimeError, match="^MLS layer error: "):
        session.advance_epoch_join(member("b"))

    with pytest.raises(ValueError, match="^own_x25519_priv: expected 32 bytes, got 16$"):
        me.AvSession.process_welcome(b"", bytes(16), bytes(64), None)
    with pytest.raises(ValueError, match="^peer joiner lacks ML-KEM-768"):
        me.AvSession.process_welcome(b"", bytes(32), bytes(64), None)
    # The joiner's private key is bytes: None is refused as a wrong type, before anything else.
    with pytest.raises(TypeError, match="own_mlkem768_priv"):
        me.AvSession.process_welcome(b"", bytes(32), None, KEM_PUB)
    with pytest.raises(RuntimeError, match="^process_welcome: "):
        me.AvSession.process_welcome(b"", bytes(32), bytes(64), KEM_PUB)


def test_av_refusals_carry_their_token_and_a_class_that_says_so(tmp_path, monkeypatch):
    """Each AV refusal is raised as a morva_edge class with its token: the input's faults as
    EdgeInputRefused (a ValueError, as they always were), the rest as EdgeRefused or EdgePermanent
    (RuntimeErrors), their texts unchanged."""
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    priv, pub = x25519_pair()
    hybrid, _, _ = me.federation_session_initiate(pub, KEM_PUB, "hybrid")
    session, _ = me.AvSession.create(STREAM, "me", [member("a")])
    relay = me.RelayNode.with_synthetic_node(bytes(16))
    inner = me.seal_av_inner(b"x", DEK, STREAM, 1, 1)
    cases = [
        (lambda: me.open_av_chunk(bytes(51), TRANSIT, LINK, 0, DEK), me.EdgeInputRefused, "av_chunk_malformed"),
        (lambda: me.open_av_chunk(bytes(52), TRANSIT, LINK, 0, DEK), me.EdgeRefused, "av_chunk_unopened"),
        (lambda: me.federation_session_initiate(pub, None, "Hybrid"), me.EdgeInputRefused, "av_invalid_algorithm"),
        (lambda: me.federation_session_initiate(pub, None, "hybrid-required"), me.EdgeRefused, "kex_initiate_failed"),
        (lambda: me.federation_session_respond(priv, None, None, b"not json"), me.EdgeInputRefused,
         "kex_handshake_malformed"),
        (lambda: me.federation_session_respond(priv, None, None, b"{}"), me.EdgeInputRefused,
         "kex_handshake_malformed"),
        (lambda: me.federation_session_respond(priv, None, None, b'{"algorithm": "x"}'), me.EdgeInputRefused,
         "kex_unknown_algorithm"),
        (lambda: me.federation_session_respond(priv, None, None, hybrid), me.EdgeRefused, "kex_respond_failed"),
        (lambda: session.advance_epoch_leave("zed"), me.EdgeRefused, "av_group"),
        (lambda: session.advance_epoch_join(("d", X_PUB, None)), me.EdgeInputRefused, "av_peer_lacks_mlkem"),
        (lambda: me.AvSession.process_welcome(b"", bytes(32), bytes(64), None), me.EdgeInputRefused,
         "av_peer_lacks_mlkem"),
        (lambda: me.AvSession.process_welcome(b"", bytes(32), bytes(64), KEM_PUB), me.EdgePermanent,
         "av_unsupported"),
        (lambda: relay.forward(STREAM, inner, 1, (0, 0, 0), 1, 1), me.EdgeInputRefused, "av_no_roster"),
        (lambda: relay.unsubscribe(STREAM, "C"), me.EdgeInputRefused, "av_not_subscribed"),
    ]
    for call, cls, token in cases:
        with pytest.raises(me.EdgeError) as raised:
            call()
        error = raised.value
        assert type(error) is cls, (token, type(error))
        assert error.token == token and error.detail == str(error) == error.args[0], token
        assert isinstance(error, ValueError) == (cls is me.EdgeInputRefused), token
        assert isinstance(error, RuntimeError), token
        (note,) = error.__notes__
        assert note and note != str(error), token
    relay.subscribe(STREAM, "A", TRANSIT, (255, 255, 255))
    with pytest.raises(me.EdgeInputRefused) as raised:
        relay.subscribe(bytes(32), "A", TRANSIT, (255, 255, 255))
    assert raised.value.token == "av_transit_key_reused"


# ---- RelayNode ------------------------------------------------------------------------------

def test_relay_rosters_policies_and_counters(tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    with pytest.raises(ValueError, match="^address_hash_bytes: expected 16 bytes, got 15$"):
        me.RelayNode.with_synthetic_node(bytes(15))
    relay = me.RelayNode.with_synthetic_node(bytes(16))
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith("morva-edge-pyrelay-")]

    inner = me.seal_av_inner(b"x", DEK, STREAM, 1, 1)
    no_roster = "stream " + stream_debug(STREAM) + " has no subscriber roster"
    with pytest.raises(ValueError, match="^" + re.escape(no_roster) + "$"):
        relay.forward(STREAM, inner, 1, (0, 0, 0), 1, 1)

    relay.subscribe(STREAM, "A", TRANSIT, (255, 255, 255))
    relay.subscribe(STREAM, "B", DEK, (0, 0, 0))
    # The outer layer binds the subscriber and a counter that starts at 0 on every link: under A's
    # key on a second stream, the first link's chunks would open as the second's.
    with pytest.raises(ValueError, match="was used before"):
        relay.subscribe(bytes(32), "A", TRANSIT, (255, 255, 255))
    first = relay.forward(STREAM, inner, me.CODEC_AV1_SVC, (1, 0, 0), 1, 1)
    assert [who for who, _ in first] == ["A"]
    assert first[0][1][48:52] == bytes([me.CODEC_AV1_SVC, 1, 0, 0])  # the caller's codec and layer
    second = dict(relay.forward(STREAM, inner, me.CODEC_OPAQUE, (0, 0, 0), 1, 1))
    assert me.open_av_chunk(second["A"], TRANSIT, b"A", 1, DEK) == b"x"
    assert me.open_av_chunk(second["B"], DEK, b"B", 0, DEK) == b"x"  # B's counter did not move before
    relay.set_policy(STREAM, "A", (0, 0, 0))
    third = dict(relay.forward(STREAM, inner, me.CODEC_OPAQUE, (0, 0, 0), 1, 1))
    assert me.open_av_chunk(third["A"], TRANSIT, b"A", 2, DEK) == b"x"

    # A re-subscription restarts the counter, so it must bring a new transit key.
    with pytest.raises(ValueError, match="was used before"):
        relay.subscribe(STREAM, "A", TRANSIT, (255, 255, 255))
    fresh = bytes([7]) * 32
    relay.subscribe(STREAM, "A", fresh, (255, 255, 255))
    again = dict(relay.forward(STREAM, inner, me.CODEC_OPAQUE, (0, 0, 0), 1, 1))
    assert me.open_av_chunk(again["A"], fresh, b"A", 0, DEK) == b"x"

    not_subscribed = "subscriber C not subscribed to stream " + stream_debug(STREAM)
    for call in (lambda: relay.unsubscribe(STREAM, "C"), lambda: relay.set_policy(STREAM, "C", (0, 0, 0))):
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == not_subscribed
    relay.unsubscribe(STREAM, "A")
    relay.unsubscribe(STREAM, "B")
    with pytest.raises(ValueError):
        relay.unsubscribe(STREAM, "B")
    with pytest.raises(ValueError, match="has no subscriber roster"):
        relay.forward(STREAM, inner, 1, (0, 0, 0), 1, 1)
