"""The Edge's trust overrides and default scope, its identity and directory accessors, and peer
rooting and reachability: each method's answers and refusals on an edge with the mesh and on one
started without it; the directory reads on SQLite and on the test PostgreSQL."""

import base64
import json
import math
import os
import threading
import time

import pytest

import morva_edge as me
import morva_persist
from support import b64, free_port, pg_sql, pubkey_of, refused, register_key, sqlite_sql, unique


TRUST_DEPTH = 3  # the recursion depth the edges without the mesh hand their resolver


def start_edge(engine, tmp_path, mesh=True):
    # Envelopes minted from a bare seed carry no post-quantum signature.
    settings = {"hybrid_policy": "ed25519_fallback"}
    identity = str(tmp_path / "mesh-identity")
    if mesh:
        return me.init_edge_runtime(engine, identity, listen_addr=f"127.0.0.1:{free_port()}", bootstrap_peers=[],
                                    **settings)
    return me.init_edge_runtime(engine, identity, disable_mesh=True, https_listen_addr=f"127.0.0.1:{free_port()}",
                                https_dev_self_signed=True, trust_recursion_depth=TRUST_DEPTH, **settings)


@pytest.fixture
def engine(edge_engine):
    return edge_engine


@pytest.fixture
def backend(request, edge_engine):
    return request.node.callspec.params["edge_engine"]


@pytest.fixture
def edge(engine, tmp_path):
    e = start_edge(engine, tmp_path)
    yield e
    e.close()


@pytest.fixture
def meshless_edge(sqlite_edge_engine, tmp_path):
    e = start_edge(sqlite_edge_engine, tmp_path, mesh=False)
    yield e
    e.close()


def run_sql(backend, data_dir, statement):
    """One statement on the engine's own database; "{schema}" stands before each table name."""
    if backend == "sqlite":
        sqlite_sql(data_dir / "engine.db", statement.replace("{schema}", ""))
    else:
        pg_sql(statement.replace("{schema}", "morvalens."))


def add_key(engine, seed=None, identity_type="agent"):
    key_id = unique(identity_type)
    register_key(engine, key_id, pubkey_of(os.urandom(32) if seed is None else seed), identity_type)
    return key_id


# ---- trust threshold, trust resolver, default scope -------------------------------------------------


@pytest.mark.parametrize("value, exception, message", [
    (math.nan, morva_persist.Refused, "threshold must be a finite number (got NaN)"),
    (math.inf, morva_persist.Refused, "threshold must be a finite number (got inf)"),
    (-math.inf, morva_persist.Refused, "threshold must be a finite number (got -inf)"),
    ("0.5", TypeError, None),
    (None, TypeError, None),
])
def test_trust_threshold_refusals(meshless_edge, value, exception, message):
    with pytest.raises(exception) as raised:
        meshless_edge.set_trust_threshold(value)
    assert message is None or (raised.value.args, raised.value.detail) == (("invalid_argument",), message)


@pytest.mark.parametrize("value", [-1, -0.5, 0, -0.0, 0.25, 1.5, 42])
def test_trust_threshold_accepts_finite_numbers(meshless_edge, value):
    assert meshless_edge.set_trust_threshold(value) is None
    assert meshless_edge.set_trust_threshold(threshold=value) is None


def test_install_trust_resolver_takes_callables_and_none(meshless_edge):
    refused(lambda: meshless_edge.install_trust_resolver(42), TypeError,
            "install_trust_resolver: callback must be a Python callable")
    assert meshless_edge.install_trust_resolver(None) is None  # nothing installed: no change
    assert meshless_edge.install_trust_resolver(lambda key_id, depth: 1.0) is None
    assert meshless_edge.install_trust_resolver(callback=None) is None
    with pytest.raises(TypeError):
        meshless_edge.install_trust_resolver()


class Scorer:
    """A trust resolver that answers `answer` (or raises it) and records what it was asked."""

    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def __call__(self, key_id, depth):
        self.calls.append((key_id, depth, threading.current_thread() is threading.main_thread()))
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


def signed_envelope(edge, engine):
    seed = os.urandom(32)
    sender = add_key(engine, seed)
    envelope = edge.build_signed_inbound_envelope(sender, seed, edge.signer_key_id(), "OpaqueEvent",
                                                  json.dumps({"kind": 7, "payload": [1, 2]}))
    return sender, envelope


# What the resolver answers, and whether a threshold of 0.5 then drops the sender: every answer
# is clamped to 0.0..1.0, and anything that is not a finite number scores 0.0.
SCORES = [
    (0.7, False),
    (1.5, False),
    (2, False),
    (True, False),
    (0.2, True),
    (-3, True),
    ("0.9", True),
    (None, True),
    (math.nan, True),
    (math.inf, True),
    (KeyError("no such sender"), True),
]


@pytest.mark.parametrize("answer, dropped", SCORES)
def test_resolver_scores_gate_inbound_senders(meshless_edge, sqlite_edge_engine, answer, dropped):
    scorer = Scorer(answer)
    meshless_edge.install_trust_resolver(scorer)
    meshless_edge.set_trust_threshold(0.5)
    sender, envelope = signed_envelope(meshless_edge, sqlite_edge_engine)
    outcome = meshless_edge.dispatch_inbound_bytes(envelope)["outcome"]
    assert outcome == ("trust_short_circuited" if dropped else "received")
    # Called once, with the key id and the depth, off the calling (main) thread.
    assert scorer.calls == [(sender, TRUST_DEPTH, False)]


def test_resolver_without_an_answer_in_time_drops_the_sender(meshless_edge, sqlite_edge_engine):
    # The dispatch waits a bounded time for the callback (5 s), then scores the sender 0.0.
    release = threading.Event()
    meshless_edge.install_trust_resolver(lambda key_id, depth: 1.0 if release.wait(60) else 0.0)
    meshless_edge.set_trust_threshold(0.5)
    try:
        outcome = meshless_edge.dispatch_inbound_bytes(signed_envelope(meshless_edge, sqlite_edge_engine)[1])
    finally:
        release.set()
    assert (outcome["outcome"], outcome["token"], outcome["retry"]) == ("trust_short_circuited",
                                                                       "trust_short_circuited", False)
    assert outcome["detail"].startswith("trust_short_circuited: ")


def test_threshold_and_resolver_overrides_decide_together(meshless_edge, sqlite_edge_engine):
    scorer = Scorer(0.9)
    meshless_edge.install_trust_resolver(scorer)

    def outcome():
        return meshless_edge.dispatch_inbound_bytes(signed_envelope(meshless_edge, sqlite_edge_engine)[1])["outcome"]

    # Above every score the resolver can give: every sender dropped.
    meshless_edge.set_trust_threshold(1.5)
    assert outcome() == "trust_short_circuited"
    # 0.0 lets every sender pass without asking the resolver.
    calls = len(scorer.calls)
    meshless_edge.set_trust_threshold(0)
    assert outcome() == "received" and len(scorer.calls) == calls
    # A negative threshold gives the configured one back (0.0 here: nobody is scored).
    meshless_edge.set_trust_threshold(1.5)
    meshless_edge.set_trust_threshold(-1)
    assert outcome() == "received"
    # A threshold without any resolver drops nothing.
    meshless_edge.set_trust_threshold(1.5)
    meshless_edge.install_trust_resolver(None)
    assert outcome() == "received"


@pytest.mark.parametrize("args, kwargs, expected", [
    ((), {}, {"kind": "self"}),
    ((None, False), {}, {"kind": "self"}),
    ((), {"in_family_context": True}, {"kind": "family"}),
    (("alpha", True), {}, {"kind": "cohort", "cohort_id": "alpha"}),
    ((), {"active_community_id": ""}, {"kind": "cohort", "cohort_id": ""}),
])
def test_default_scope(meshless_edge, args, kwargs, expected):
    scope = meshless_edge.resolve_default_scope(*args, **kwargs)
    assert scope == expected and list(scope) == list(expected)


@pytest.mark.parametrize("kwargs", [{"active_community_id": 5}, {"in_family_context": 1},
                                    {"in_family_context": None}, {"unknown": 1}])
def test_default_scope_refuses_wrong_types(meshless_edge, kwargs):
    with pytest.raises(TypeError):
        meshless_edge.resolve_default_scope(**kwargs)


# ---- identity accessors ---------------------------------------------------------------------------


def test_identity_of_an_edge_with_the_mesh(edge, engine):
    assert edge.signer_key_id() and isinstance(edge.signer_key_id(), str)
    dest = edge.mesh_dest_hash_hex()
    assert len(dest) == 32 and set(dest) <= set("0123456789abcdef")
    keys = edge.transport_identity_pubkeys()
    assert list(keys) == ["x25519_pub_base64", "ed25519_pub_base64"]
    for text in keys.values():
        assert len(text) == 44 and text.endswith("=") and len(base64.b64decode(text, validate=True)) == 32
    assert keys["x25519_pub_base64"] != keys["ed25519_pub_base64"]


def test_identity_of_an_edge_without_the_mesh(meshless_edge):
    assert meshless_edge.mesh_dest_hash_hex() is None
    assert meshless_edge.transport_identity_pubkeys() is None
    assert isinstance(meshless_edge.signer_key_id(), str) and meshless_edge.signer_key_id()
    assert me.Edge.crate_version() == me.__version__


# ---- directory reads ------------------------------------------------------------------------------


JOINED = "2024-01-01T00:00:00Z"


def put_occurrence(engine, occurrence_key_id, x25519, ml_kem):
    identity = add_key(engine, identity_type="member")
    engine.put_identity_occurrence_json(json.dumps({
        "identity_key_id": identity, "occurrence_key_id": occurrence_key_id, "device_class": "laptop",
        "asserted_at": JOINED, "persist_row_hash": "",
        "encryption_pubkeys": {"x25519_base64": b64(x25519), "ml_kem_768_base64": b64(ml_kem)}}))


def test_resolve_peer_kex_pubkeys_is_refused_by_the_directory_proxy(edge, engine):
    """An engine-started edge reads the directory through the capsule proxy, which carries no
    occurrence lookup: the resolution is refused by name, even for an occurrence that is stored.
    The decode and length rules are covered over a local directory in the edge's own tests."""
    occ = add_key(engine)
    put_occurrence(engine, occ, os.urandom(32), os.urandom(1184))
    refusal = ("resolve_peer_kex_pubkeys: persist error: resolve_encryption_keys: directory ops proxy: method "
               "lookup_identity_for_occurrence has no DirectoryOp — the consumer needs it; add the op in persist "
               "(MORVAPersist#329)")
    for key_id in (occ, unique("nobody")):
        refused(lambda: edge.resolve_peer_kex_pubkeys(occurrence_key_id=key_id), RuntimeError, refusal)
    with pytest.raises(TypeError):
        edge.resolve_peer_kex_pubkeys(b"bytes")


def test_list_transport_destinations_for(edge, engine, backend, data_dir):
    occ = add_key(engine)
    assert edge.list_transport_destinations_for(occ) == []
    table = "{schema}transport_destinations"
    half_second, whole = ("2026-01-02T03:04:05.500+00:00", "2026-01-02T03:04:06+00:00")
    run_sql(backend, data_dir, f"INSERT INTO {table} (occurrence_key_id, transport_kind, destination, asserted_at, "
                               f"last_seen_at) VALUES ('{occ}', 'mesh', 'ab12', '{half_second}', NULL), "
                               f"('{occ}', 'http', 'https://peer.example/', '{whole}', '{half_second}')")
    rows = edge.list_transport_destinations_for(occurrence_key_id=occ)
    assert [list(r) for r in rows] == [["occurrence_key_id", "transport_kind", "destination", "asserted_at",
                                        "last_seen_at"]] * 2
    assert rows == [
        {"occurrence_key_id": occ, "transport_kind": "http", "destination": "https://peer.example/",
         "asserted_at": whole, "last_seen_at": half_second},
        {"occurrence_key_id": occ, "transport_kind": "mesh", "destination": "ab12", "asserted_at": half_second,
         "last_seen_at": None},
    ]
    with pytest.raises(TypeError):
        edge.list_transport_destinations_for(None)


# ---- rooting and reachability ---------------------------------------------------------------------


ED25519 = b64(bytes(range(32)))


@pytest.mark.parametrize("dest, key, exception, message", [
    ("ab" * 15, ED25519, ValueError, "prime_peer: mesh_dest_hash_hex must decode to 16 bytes; got 15 bytes"),
    ("a" * 31, ED25519, ValueError,
     'prime_peer: mesh_dest_hash_hex must be lowercase hex; got "' + "a" * 31 + '": Odd number of digits'),
    ("zz" * 16, ED25519, ValueError,
     'prime_peer: mesh_dest_hash_hex must be lowercase hex; got "' + "zz" * 16 + "\": Invalid character 'z' at "
     "position 0"),
    ("ab" * 16, ED25519.rstrip("="), ValueError, "prime_peer: transport_ed25519_pubkey_b64 must be base64-standard: "),
    ("ab" * 16, b64(bytes(33)), ValueError,
     "prime_peer: transport_ed25519_pubkey_b64 must decode to 32 bytes; got 33 bytes"),
])
@pytest.mark.parametrize("with_mesh", [True, False])
def test_prime_peer_refuses_malformed_bindings(engine, tmp_path, with_mesh, dest, key, exception, message):
    # The argument checks come before the transport check, so both edges refuse alike.
    e = start_edge(engine, tmp_path, mesh=with_mesh)
    try:
        error = refused(lambda: e.prime_peer("peer", dest, key), exception, message)
        assert type(error) is me.EdgeInputRefused
        assert error.token == ("invalid_destination_hash" if "mesh_dest_hash_hex" in message else
                               "invalid_transport_key")
        assert error.__notes__
    finally:
        e.close()


def test_prime_peer_roots_a_peer_knows_peer_sees_it(edge):
    peer = unique("peer")
    assert edge.knows_peer(peer) is False
    assert edge.prime_peer(peer, "AB" * 16, ED25519) is None  # upper-case digits are accepted
    assert edge.knows_peer(destination_key_id=peer) is True
    # Priming again replaces the binding; the peer stays known.
    assert edge.prime_peer(destination_key_id=peer, mesh_dest_hash_hex="cd" * 16,
                           transport_ed25519_pubkey_b64=ED25519) is None
    assert edge.knows_peer(peer) is True
    assert edge.knows_peer(unique("stranger")) is False
    with pytest.raises(TypeError):
        edge.prime_peer(peer, "ab" * 16)
    with pytest.raises(TypeError):
        edge.knows_peer(7)


def test_rooting_is_answered_on_an_engine_of_one_worker(sqlite_dsn, data_dir, tmp_path):
    """On one core the engine's runtime has a single worker. prime_peer and knows_peer ask the
    directory from that worker, which answers them itself instead of waiting for a free one (until
    the reply's time-out, a minute)."""
    seed = data_dir / "edge-local.seed"
    seed.write_bytes(os.urandom(32))
    cores = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(cores)})  # the runtime takes a worker for each core of its opener
    try:
        engine = morva_persist.Engine(sqlite_dsn, "test-node-key", local_key_id="edge-local",
                                      local_key_path=str(seed))
    finally:
        os.sched_setaffinity(0, cores)
    e = start_edge(engine, tmp_path)
    try:
        peer = unique("peer")
        asked = time.monotonic()
        assert e.prime_peer(peer, "ab" * 16, ED25519) is None
        assert e.knows_peer(peer) is True and e.knows_peer(unique("stranger")) is False
        assert time.monotonic() - asked < 90  # a worker waiting for itself: a minute a lookup
    finally:
        e.close()
        engine.close(force=True)


def test_rooting_on_an_edge_without_the_mesh(meshless_edge):
    assert meshless_edge.knows_peer("anyone") is False
    refused(lambda: meshless_edge.prime_peer("peer", "ab" * 16, ED25519), RuntimeError,
            "prime_peer: edge has no Mesh transport wired (disable_mesh=True, or wheel built without _mesh-module)")


def test_peer_reachability(edge):
    assert edge.peer_reachability(unique("never-contacted")) == {}
    with pytest.raises(TypeError):
        edge.peer_reachability(None)
    # An ephemeral send (a content fetch) to a peer nobody can route to is one failed attempt on the
    # mesh; opaque requests keep no reachability record.
    peer = unique("unreachable")
    refused(lambda: edge.fetch_content(peer, "11" * 32, 100), RuntimeError,
            f"fetch_content: transport error: destination unreachable: no Mesh destination known for "
            f"destination_key_id={peer} (not directory-resolvable and no announce received)")
    assert edge.peer_reachability(key_id=peer) == {"mesh": {"ratio": 0.0, "last_ok_ts": 0}}
    assert list(edge.peer_reachability(peer)["mesh"]) == ["ratio", "last_ok_ts"]


# A refusal as a caller meets it, and the words of it that the method's "Raises:" section states.
EDGE_REFUSALS = [
    ("a threshold that is no number", "set_trust_threshold", lambda e: e.set_trust_threshold(float("nan")),
     ValueError, "invalid_argument"),
    ("a peer the directory does not hold", "peer_sas", lambda e: e.peer_sas(unique("nobody")), ValueError,
     "peer not found: "),
    ("a digest that is not hex", "fetch_content", lambda e: e.fetch_content("peer", "zz", 1), ValueError,
     "must be a 64-char hex string"),
    ("a handler that is not callable", "register_opaque_handler", lambda e: e.register_opaque_handler(40, 5),
     TypeError, "callback must be callable"),
    ("no mesh to prime", "prime_peer", lambda e: e.prime_peer("k", "00" * 16, b64(bytes(32))), RuntimeError,
     "prime_peer: edge has no Mesh transport wired"),
    # A wrong number: the one refusal of both modules, its Raises line the same in both.
    ("a replication cadence of zero", "start_replication", lambda e: e.start_replication([], 0), ValueError,
     "invalid_argument"),
]


@pytest.mark.parametrize("method, call, exception, words", [row[1:] for row in EDGE_REFUSALS],
                         ids=[row[0] for row in EDGE_REFUSALS])
def test_an_edge_refusal_is_what_its_method_says_it_raises(meshless_edge, method, call, exception, words):
    with pytest.raises(exception) as raised:
        call(meshless_edge)
    assert words in str(raised.value), raised.value
    doc = getattr(me.Edge, method).__doc__
    raises = doc[doc.index("\nRaises:\n"):]
    # Named by the class raised: a builtin by its name, an edge class with the builtin it also is.
    name = type(raised.value).__name__
    named = [f"{name}: "] if name == exception.__name__ else [f"{name} (a {exception.__name__}): ",
                                                              f"{name} ({exception.__name__}): "]
    assert any(form in raises for form in named) and words in raises, raises
