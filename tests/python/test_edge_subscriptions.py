"""The edge's subscriptions (the verified feed and the network-event channels as asyncio iterators),
its metrics snapshot, the content and blob-swarm fetches and the peer short authentication strings,
from Python. Envelopes from outside come in through dispatch_inbound_bytes, signed by a registered
key whose seed the test holds; a second edge on the mesh loopback is the peer the fetches ask."""

import asyncio
import base64
import gc
import hashlib
import json
import os
import re
import threading
import time

import pytest

import morva_edge as me
import morva_persist
from support import b64, free_port, joined, peer_pair, pubkey_of, refused, register_key, unique, wait_for

SEED = bytes(range(100, 132))
SAS_TAG = b"morva-edge/peer-sas/v1.0\x00"
NETWORK_EVENT_KEYS = ["at", "kind", "severity", "message", "peer_key_id", "transport_id", "aspect", "identity_hash",
                      "app_data", "rssi_dbm", "snr_db", "link_id", "destination_hash", "hops", "resource_kind",
                      "measurement", "unit", "lagged_count"]
FEED_KEYS = ["message_type", "signing_key_id", "destination_key_id", "body_sha256_prefix", "transport_id",
             "received_at_ms"]
METRIC_KEYS = ["envelopes_sent_total", "envelopes_received_total", "send_failures_total", "verify_failures_total",
               "durable_queue_depth", "transport_bytes_in_total", "transport_bytes_out_total",
               "peer_reachability_ratio"]
RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")


def start_edge(engine, path, **settings):
    settings.setdefault("listen_addr", f"127.0.0.1:{free_port()}")
    settings.setdefault("hybrid_policy", "ed25519_fallback")
    return me.init_edge_runtime(engine, str(path), **settings)


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 60))


async def take(subscription, count):
    return [await subscription.__anext__() for _ in range(count)]


async def take_past_transport_up(subscription, count):
    """`take` on an all-events subscription: the mesh transport may announce that it is up after
    the subscription began."""
    items = []
    while len(items) < count:
        item = await subscription.__anext__()
        if item["kind"] != "TransportUp":
            items.append(item)
    return items


async def nothing_within(subscription, seconds=0.3):
    """True when no item arrives in time; the cancelled await gives its turn up."""
    try:
        await asyncio.wait_for(subscription.__anext__(), seconds)
    except asyncio.TimeoutError:
        return True
    return False


class Harness:
    """An edge on an engine with a registered outside sender whose seed signs envelopes."""

    def __init__(self, engine, tmp_path):
        self.engine = engine
        self.listen_addr = f"127.0.0.1:{free_port()}"
        self.edge = start_edge(engine, tmp_path / "a", listen_addr=self.listen_addr)
        self.me = self.edge.signer_key_id()
        self.sender = unique("sender")
        register_key(engine, self.sender, pubkey_of(SEED))

    def envelope(self, message_type, body):
        return self.edge.build_signed_inbound_envelope(self.sender, SEED, self.me, message_type, json.dumps(body))

    def dispatch(self, message_type, body, transport_id="mesh"):
        return self.edge.dispatch_inbound_bytes(self.envelope(message_type, body), transport_id)["outcome"]

    def dispatch_from(self, peer, message_type, body):
        """An envelope of a peer process, signed with its key, handed in as the mesh would."""
        envelope = self.edge.build_signed_inbound_envelope(peer.identity["key_id"], peer.seed, self.me, message_type,
                                                          json.dumps(body))
        return self.edge.dispatch_inbound_bytes(envelope, "mesh")["outcome"]

    def event(self, kind=1):
        return self.dispatch("OpaqueEvent", {"kind": kind, "payload": [1, 2, 3]})

    def attestation(self, medium="mesh"):
        """A delivery attestation of the sender: a PathDiscovered event and a reach success."""
        return self.dispatch("DeliveryAttestation", {
            "announcement_id": unique("ann"), "announcement_canonical_hash_base64": "",
            "peer_key_id": self.sender, "peer_pubkey_ed25519_base64": b64(pubkey_of(SEED)),
            "received_at": "2026-01-01T00:00:00Z", "transport_id": medium, "signature_classical_base64": ""})


@pytest.fixture
def harness(edge_engine, tmp_path):
    h = Harness(edge_engine, tmp_path)
    yield h
    del h.edge
    gc.collect()


@pytest.fixture
def peer(harness, tmp_path):
    """A peer edge in a process of its own, rooted both ways with the harness edge over the mesh
    loopback: what the harness edge sends it arrives and is taken, and it never answers."""
    pairing = peer_pair(harness.engine, tmp_path)
    _, _, make = next(pairing)
    other = make({"listen_addr": f"127.0.0.1:{free_port()}", "bootstrap_peers": [harness.listen_addr],
                  "hybrid_policy": "ed25519_fallback"})
    started = other.ask(op="start")
    assert started["ok"], started
    harness.edge.prime_peer(other.identity["key_id"], started["mesh_dest_hash_hex"],
                            started["transport_identity_pubkeys"]["ed25519_pub_base64"])
    assert other.ask(op="prime_peer", key_id=harness.me, dest=harness.edge.mesh_dest_hash_hex(),
                     ed25519=harness.edge.transport_identity_pubkeys()["ed25519_pub_base64"])["ok"]
    yield other
    next(pairing, None)


def sent(edge, message_type):
    return edge.metrics_snapshot()["envelopes_sent_total"].get(message_type, 0)


class InThread:
    """A blocking call on its own thread, its result or exception kept."""

    def __init__(self, call):
        self.result = self.error = None
        self.thread = threading.Thread(target=self._run, args=(call,))
        self.thread.start()

    def _run(self, call):
        try:
            self.result = call()
        except BaseException as error:  # handed to the test
            self.error = error

    def join(self):
        joined(self.thread, "the call on its own thread", 90)
        if self.error is not None:
            raise self.error
        return self.result


# ---- subscriptions -----------------------------------------------------------------------------

SUBSCRIBERS = [
    ("subscribe_feed", "VerifiedFeedSubscription"),
    ("subscribe_announces", "NetworkEventSubscription"),
    ("subscribe_link_events", "NetworkEventSubscription"),
    ("subscribe_interface_events", "NetworkEventSubscription"),
    ("subscribe_path_events", "NetworkEventSubscription"),
    ("subscribe_resource_events", "NetworkEventSubscription"),
    ("subscribe_all", "NetworkEventSubscription"),
]


@pytest.mark.parametrize("method, class_name", SUBSCRIBERS)
def test_subscribing_returns_an_iterator_that_needs_a_running_loop(harness, method, class_name):
    subscription = getattr(harness.edge, method)()
    assert type(subscription) is getattr(me, class_name)
    assert subscription.__aiter__() is subscription
    with pytest.raises(RuntimeError, match="no running event loop"):
        subscription.__anext__()
    with pytest.raises(TypeError):
        type(subscription)()


def test_feed_yields_one_record_per_verified_envelope_after_subscribing(harness):
    assert harness.event() == "received"  # before the subscription: never seen
    feed = harness.edge.subscribe_feed()
    other = harness.edge.subscribe_feed()
    before = int(time.time() * 1000)
    envelopes = [harness.envelope("OpaqueEvent", {"kind": k, "payload": [k]}) for k in (7, 8)]
    assert [harness.edge.dispatch_inbound_bytes(e, "mesh")["outcome"] for e in envelopes] == ["received"] * 2
    assert harness.edge.dispatch_inbound_bytes(b"{}", "mesh")["outcome"] == "verify_failed"  # not in the feed
    after = int(time.time() * 1000)

    async def read():
        items = await take(feed, 2)
        return items, await take(other, 2), await nothing_within(feed)

    items, copies, quiet = run(read())
    assert copies == items and quiet
    prefixes = set()
    for item in items:
        assert list(item) == FEED_KEYS
        assert item["message_type"] == "OpaqueEvent"
        assert (item["signing_key_id"], item["destination_key_id"]) == (harness.sender, harness.me)
        assert item["transport_id"] == "mesh"
        assert re.fullmatch("[0-9a-f]{16}", item["body_sha256_prefix"])
        assert before <= item["received_at_ms"] <= after
        prefixes.add(item["body_sha256_prefix"])
    assert len(prefixes) == 2


def test_a_cancelled_await_does_not_take_the_next_item(harness):
    feed = harness.edge.subscribe_feed()

    async def read():
        assert await nothing_within(feed)
        assert await nothing_within(feed)
        assert harness.event() == "received"
        return await feed.__anext__()

    assert run(read())["message_type"] == "OpaqueEvent"


def test_overlapping_awaits_take_items_one_after_the_other(harness):
    feed = harness.edge.subscribe_feed()

    async def read():
        pending = [asyncio.ensure_future(feed.__anext__()) for _ in range(3)]
        await asyncio.sleep(0.05)
        for kind in (1, 2, 3):
            assert harness.event(kind) == "received"
        return await asyncio.gather(*pending)

    items = run(read())
    assert len({item["body_sha256_prefix"] for item in items}) == 3


def test_network_events_by_channel(harness):
    """A path event reaches both path subscriptions and the all-events one, a resource event the
    resource and all-events ones, each as its 18-key dict; the all-events order is publication order."""
    paths = [harness.edge.subscribe_path_events(), harness.edge.subscribe_path_events()]
    resources = harness.edge.subscribe_resource_events()
    links = harness.edge.subscribe_link_events()
    everything = harness.edge.subscribe_all()

    assert harness.attestation() == "received"
    harness.edge.install_trust_resolver(lambda key_id, depth: 0.25)
    harness.edge.set_trust_threshold(0.5)
    assert harness.event() == "trust_short_circuited"

    async def read():
        path_events = [(await take(p, 1))[0] for p in paths]
        return (path_events, await take(resources, 1), await take_past_transport_up(everything, 2),
                await nothing_within(links),
                await nothing_within(paths[0]))

    path_events, resource_events, all_events, no_link, no_second_path = run(read())
    assert no_link and no_second_path
    assert path_events[0] == path_events[1] == all_events[0]
    assert resource_events[0] == all_events[1]
    for event in all_events:
        assert list(event) == NETWORK_EVENT_KEYS
        assert RFC3339.match(event["at"]), event["at"]

    path = all_events[0]
    assert {k: path[k] for k in ("kind", "severity", "message", "peer_key_id", "transport_id", "hops")} == {
        "kind": "PathDiscovered", "severity": "info", "message": "delivery attestation confirms reach",
        "peer_key_id": harness.sender, "transport_id": "mesh", "hops": 0}
    assert isinstance(path["destination_hash"], bytes) and len(path["destination_hash"]) == 32
    assert [k for k, v in path.items() if v is None] == [
        "aspect", "identity_hash", "app_data", "rssi_dbm", "snr_db", "link_id", "resource_kind", "measurement",
        "unit", "lagged_count"]

    short = all_events[1]
    assert {k: short[k] for k in ("kind", "severity", "peer_key_id", "resource_kind", "measurement", "unit")} == {
        "kind": "TrustShortCircuited", "severity": "warning", "peer_key_id": harness.sender,
        "resource_kind": "trust_short_circuit", "measurement": 0.25, "unit": "ratio"}
    assert short["message"].startswith("trust short-circuit: sender scored 0.25 below threshold 0.5")


def test_a_reader_that_fell_behind_is_told_once_and_keeps_iterating(harness):
    """The channels hold the last 1024 items: 1030 unread ones lose the first 6, reported on the next
    await of each subscription, which then continues with the oldest held."""
    feed = harness.edge.subscribe_feed()
    paths = harness.edge.subscribe_path_events()
    for _ in range(1030):
        assert harness.attestation() == "received"

    async def read():
        outcomes = []
        for subscription in (feed, paths):
            try:
                await subscription.__anext__()
                outcomes.append("no lag")
            except RuntimeError as error:
                outcomes.append(str(error))
            outcomes.append(await subscription.__anext__())
        return outcomes

    feed_lag, feed_item, path_lag, path_item = run(read())
    assert feed_lag == "feed subscription lagged by 6 events"
    assert path_lag == "network event subscription lagged by 6 events"
    assert feed_item["message_type"] == "DeliveryAttestation" and path_item["kind"] == "PathDiscovered"


def test_iteration_ends_once_the_edge_is_gone(harness):
    feed = harness.edge.subscribe_feed()
    events = harness.edge.subscribe_all()
    assert harness.event() == "received"

    async def read(subscription):
        return [item async for item in subscription]

    async def both():
        waiting = asyncio.ensure_future(read(events))
        await asyncio.sleep(0.1)
        harness.edge = None
        gc.collect()
        return await read(feed), await waiting

    feed_items, event_items = run(both())
    assert [item["message_type"] for item in feed_items] == ["OpaqueEvent"]
    # The mesh transport may announce that it is up after the subscription began; nothing else
    # reached the event channel before the edge went.
    assert [item for item in event_items if item["kind"] != "TransportUp"] == []

    async def again():
        with pytest.raises(StopAsyncIteration):
            await feed.__anext__()

    run(again())


# ---- metrics -----------------------------------------------------------------------------------


def test_metrics_snapshot(harness, tmp_path):
    first = harness.edge.metrics_snapshot()
    assert list(first) == METRIC_KEYS and all(value == {} for value in first.values())
    assert harness.edge.metrics_snapshot() == first

    for _ in range(3):
        assert harness.attestation() == "received"
    assert harness.edge.dispatch_inbound_bytes(b"{}", "mesh")["outcome"] == "verify_failed"
    # A send to the sender, who has no route: one failed attempt on the mesh.
    with pytest.raises(RuntimeError, match="^fetch_content: "):
        harness.edge.fetch_content(harness.sender, "00" * 32, 1000)

    snapshot = harness.edge.metrics_snapshot()
    assert snapshot["envelopes_received_total"] == {"DeliveryAttestation": 3}
    assert sum(snapshot["verify_failures_total"].values()) == 1
    assert snapshot["peer_reachability_ratio"] == {f"{harness.sender}:mesh": 0.75}
    assert snapshot["send_failures_total"] and all(key.count(":") == 1 for key in snapshot["send_failures_total"])
    assert all(isinstance(v, int) for v in snapshot["envelopes_received_total"].values())
    assert first == {key: {} for key in METRIC_KEYS}  # an earlier snapshot is a copy


# ---- content fetch -----------------------------------------------------------------------------

E_ACUTE = "\u00e9"  # two bytes of UTF-8


@pytest.mark.parametrize(
    "sha256, message",
    [
        ("a" * 63, "sha256 must be a 64-char hex string, got 63 chars"),
        ("a" * 63 + "g", "sha256 hex parse: invalid digit found in string"),
        ("a" * 63 + "+", "sha256 hex parse: invalid digit found in string"),
        ("a" * 62 + E_ACUTE, "sha256 hex parse: invalid digit found in string"),
        ("a" * 63 + E_ACUTE, "sha256 must be a 64-char hex string, got 65 chars"),
    ],
)
def test_fetch_content_digest_refusals(harness, sha256, message):
    refused(lambda: harness.edge.fetch_content(harness.sender, sha256), ValueError, message)
    assert sent(harness.edge, "ContentFetch") == 0


@pytest.mark.parametrize(
    "args, exc",
    [
        ((5, "00" * 32), TypeError),
        (("peer", b"00" * 32), TypeError),
        (("peer", "00" * 32, None), TypeError),
        (("peer", "00" * 32, -1), ValueError),
        (("peer",), TypeError),
    ],
)
def test_fetch_content_argument_types(harness, args, exc):
    with pytest.raises(exc):
        harness.edge.fetch_content(*args)


CONTENT = b"content held by the peer"
DIGEST = hashlib.sha256(CONTENT).digest()


@pytest.mark.parametrize(
    "message_type, body, expected",
    [
        ("ContentBody", {"sha256": list(DIGEST), "bytes": list(CONTENT)}, {"kind": "bytes", "bytes": CONTENT}),
        ("ContentMiss", {"sha256": list(DIGEST), "reason": "withdrawn"},
         {"kind": "content_miss", "reason": "Withdrawn"}),
        ("ContentBody", {"kind": "external", "external_uri": "https://example.org/x",
                         "external_sha256_hex": DIGEST.hex()},
         {"kind": "external", "external_uri": "https://example.org/x", "external_sha256_hex": DIGEST.hex()}),
    ],
)
def test_fetch_content_answers(harness, peer, message_type, body, expected):
    """The request goes out to the peer; the answer, signed by the peer asked, comes in through the
    inbound pipeline. An upper-case digest names the same bytes."""
    fetch = InThread(lambda: harness.edge.fetch_content(peer.identity["key_id"], DIGEST.hex().upper(), 30000))
    assert wait_for(lambda: sent(harness.edge, "ContentFetch") == 1)
    assert harness.dispatch_from(peer, message_type, body) == "received"
    assert fetch.join() == expected


def test_fetch_content_takes_the_answer_of_the_peer_asked_only(harness, peer):
    """An answer for the same digest signed by another registered key leaves the fetch waiting."""
    fetch = InThread(lambda: harness.edge.fetch_content(peer.identity["key_id"], DIGEST.hex(), 30000))
    assert wait_for(lambda: sent(harness.edge, "ContentFetch") == 1)
    other, other_seed = unique("other"), bytes(range(1, 33))
    register_key(harness.engine, other, pubkey_of(other_seed))
    forged = harness.edge.build_signed_inbound_envelope(
        other, other_seed, harness.me, "ContentMiss", json.dumps({"sha256": list(DIGEST), "reason": "withdrawn"}))
    assert harness.edge.dispatch_inbound_bytes(forged, "mesh")["outcome"] == "received"
    assert harness.dispatch_from(peer, "ContentBody", {"sha256": list(DIGEST), "bytes": list(CONTENT)}) == "received"
    assert fetch.join() == {"kind": "bytes", "bytes": CONTENT}


def test_fetch_content_from_a_silent_peer_times_out(harness, peer):
    fetch = InThread(lambda: harness.edge.fetch_content(peer.identity["key_id"], "11" * 32, 1500))
    with pytest.raises(RuntimeError) as raised:
        fetch.join()
    assert str(raised.value).startswith("fetch_content: ") and "fetch_content timeout after 1.5s" in str(raised.value)


# ---- blob swarm --------------------------------------------------------------------------------

CHUNKS = [b"first chunk of the blob", b"second chunk"]
BLOB = b"".join(CHUNKS)
BLOB_HEX = hashlib.sha256(BLOB).hexdigest()
MANIFEST = [(hashlib.sha256(c).hexdigest(), len(c)) for c in CHUNKS]


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((BLOB_HEX[:63], MANIFEST, len(BLOB), ["h"]), ValueError,
         "blob_sha256_hex must be a 64-char hex string, got 63 chars"),
        (("z" * 64, MANIFEST, len(BLOB), ["h"]), ValueError, "blob_sha256 hex parse: invalid digit found in string"),
        ((BLOB_HEX, MANIFEST + [("ab" * 5, 3)], len(BLOB) + 3, ["h"]), ValueError,
         "manifest_chunks[2].sha_hex must be 64 chars, got 10"),
        ((BLOB_HEX, [(BLOB_HEX[:62] + "x!", 3)], 3, ["h"]), ValueError, "chunk_sha hex parse: invalid digit found in string"),
        ((BLOB_HEX, MANIFEST, len(BLOB), []), RuntimeError, f"fetch_blob_swarm: no holders registered for blob {BLOB_HEX}"),
        ((BLOB_HEX, [(MANIFEST[0][0], 10), (MANIFEST[1][0], 20)], 25, []), RuntimeError,
         f"fetch_blob_swarm: invalid manifest for blob {BLOB_HEX}: chunk sizes sum to 30 but manifest total_size is 25"),
        ((BLOB_HEX, [], 0, ["h"]), RuntimeError,
         f"fetch_blob_swarm: invalid manifest for blob {BLOB_HEX}: manifest has zero chunks"),
    ],
)
def test_fetch_blob_swarm_refusals(harness, args, exc, message):
    refused(lambda: harness.edge.fetch_blob_swarm(*args), exc, message)
    assert sent(harness.edge, "BlobChunkFetch") == 0


@pytest.mark.parametrize(
    "args, exc",
    [
        ((BLOB_HEX, "abc", 3, ["h"]), TypeError),
        ((BLOB_HEX, MANIFEST, len(BLOB), "h"), TypeError),
        ((BLOB_HEX, [(MANIFEST[0][0],)], 3, ["h"]), ValueError),
        ((BLOB_HEX, [[MANIFEST[0][0], 3]], 3, ["h"]), TypeError),
        ((BLOB_HEX, MANIFEST, -1, ["h"]), ValueError),
        ((BLOB_HEX, MANIFEST, len(BLOB), ["h"], None), TypeError),
    ],
)
def test_fetch_blob_swarm_argument_types(harness, args, exc):
    with pytest.raises(exc):
        harness.edge.fetch_blob_swarm(*args)


def test_fetch_blob_swarm_assembles_the_chunks_of_the_holder(harness, peer):
    fetch = InThread(lambda: harness.edge.fetch_blob_swarm(BLOB_HEX, MANIFEST, len(BLOB), [peer.identity["key_id"]],
                                                           30000))
    assert wait_for(lambda: sent(harness.edge, "BlobChunkFetch") == len(CHUNKS))
    blob_digest = list(bytes.fromhex(BLOB_HEX))
    for chunk in CHUNKS:
        assert harness.dispatch_from(peer, "BlobChunkBody", {"blob_sha256": blob_digest,
                                                             "chunk_sha256": list(hashlib.sha256(chunk).digest()),
                                                             "bytes": list(chunk)}) == "received"
    assert fetch.join() == BLOB


# ---- short authentication strings --------------------------------------------------------------


def bip39_words():
    """The English word list as an independent package ships it, not as the build generates it."""
    from mnemonic import Mnemonic
    return list(Mnemonic("english").wordlist)


def reference_digest(key_a, key_b):
    return hashlib.sha256(bytes(sorted(key_a + key_b)) + SAS_TAG).digest()


@pytest.fixture
def sas(harness):
    """The harness edge's own key as the directory holds it, and a peer registered with another."""
    own = harness.engine.register_self_federation_key("agent", "test-node")
    local = base64.b64decode(json.loads(harness.engine.lookup_public_key(own))["pubkey_ed25519_base64"])
    peer = unique("sas-peer")
    peer_key = pubkey_of(bytes(32))
    register_key(harness.engine, peer, peer_key)
    return harness.edge, peer, reference_digest(local, peer_key), reference_digest(peer_key, local)


def test_peer_sas_words_and_digits(sas):
    edge, peer, digest, swapped = sas
    assert digest == swapped  # the other edge, with the roles exchanged, derives the same value
    words = bip39_words()
    assert len(words) == 2048
    bits = int.from_bytes(digest, "big")
    expected = [words[(bits >> (256 - 11 * (i + 1))) & 0x7FF] for i in range(23)]
    assert edge.peer_sas(peer) == expected[:5]
    assert edge.peer_sas(peer, 23) == expected
    assert edge.peer_sas(peer_key_id=peer, words=1) == expected[:1]
    first64 = int.from_bytes(digest[:8], "big")
    assert edge.peer_sas_digits(peer) == str(first64 % 10**6).zfill(6)
    assert edge.peer_sas_digits(peer, 19) == str(first64 % 10**19).zfill(19)
    assert edge.peer_sas_digits(peer, digits=1) == str(first64 % 10)


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda e, p: e.peer_sas(p, 0), ValueError, "invalid_argument"),
        (lambda e, p: e.peer_sas(p, 24), ValueError, "invalid_argument"),
        (lambda e, p: e.peer_sas_digits(p, 0), ValueError, "invalid_argument"),
        (lambda e, p: e.peer_sas_digits(p, 20), ValueError, "invalid_argument"),
        (lambda e, p: e.peer_sas("no \"such\" peer", 1), ValueError, 'peer not found: "no \\"such\\" peer"'),
        (lambda e, p: e.peer_sas_digits("nobody", 9), ValueError, 'peer not found: "nobody"'),
    ],
)
def test_peer_sas_refusals(sas, call, exc, message):
    edge, peer, _, _ = sas
    error = refused(lambda: call(edge, peer), exc, message)
    if message.startswith("peer not found"):
        assert type(error) is me.EdgeInputRefused and error.token == "peer_not_found"
    else:
        # A count outside 1 to 23 (or 19) is the one wrong-number refusal of both modules.
        assert type(error) is morva_persist.Refused and error.detail.startswith(("words must be", "digits must be"))


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda e, p: e.peer_sas(p, None), TypeError),
        (lambda e, p: e.peer_sas_digits(p, None), TypeError),
        (lambda e, p: e.peer_sas(p, -1), ValueError),
        (lambda e, p: e.peer_sas(5), TypeError),
        (lambda e, p: e.peer_sas_digits(p, 2.0), TypeError),
    ],
)
def test_peer_sas_argument_types(sas, call, exc):
    edge, peer, _, _ = sas
    with pytest.raises(exc):
        call(edge, peer)
