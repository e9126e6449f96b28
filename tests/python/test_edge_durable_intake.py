"""A durable event is the receiver's only once its host has it: the receiver keeps each event in its
store until a subscriber of its kind has had it, across kills, and hands the events of a kind nobody
subscribed to yet when one subscribes; a sender that stops cleanly gives back what its dispatcher
claimed, so a restart sends it within the retry delay. Two processes on loopback (the receiver on
SQLite or on the test PostgreSQL), over the mesh and over HTTPS.

MORVA_RECEIVER_KILLS sets how many times the receiver is killed (3 by default)."""

import base64
import datetime
import gc
import hashlib
import http.client
import json
import os
import random
import signal
import ssl
import threading
import time
import urllib.request

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

import morva_edge as me
from support import (joined_all, joined, BACKENDS, Peer, b64, free_port, own_identity, pg_sql, pg_url, pubkey_of, register_key, sqlite_sql,
                     unique, wait_for)

KIND = 40
SEED = bytes(range(1, 33))  # the Ed25519 seed of the sender over HTTPS
KILLS = int(os.environ.get("MORVA_RECEIVER_KILLS", "3"))


def start_edge(engine, tmp_path, **settings):
    settings.setdefault("listen_addr", f"127.0.0.1:{free_port()}")
    settings.setdefault("hybrid_policy", "ed25519_fallback")
    return me.init_edge_runtime(engine, str(tmp_path / "identity"), **settings)


@pytest.fixture(params=BACKENDS)
def receiver_env(request):
    """The receiver's store: its own SQLite file, or the test PostgreSQL (emptied of other rows)."""
    if request.param == "sqlite":
        return {}
    for table in ("edge_outbound_queue", "edge_durable_intake", "edge_durable_intake_senders"):
        pg_sql(f"DO $$ BEGIN IF to_regclass('morvalens.{table}') IS NOT NULL THEN DELETE FROM morvalens.{table}; "
               "END IF; END $$")
    return {"EDGE_PEER_DSN": pg_url()}


class Receiver:
    """The receiving node in a process of its own, restarted on its data directory after a kill."""

    def __init__(self, engine, tmp_path, sender_port, env, https=False):
        self.engine, self.tmp_path, self.env = engine, tmp_path, env
        self.settings = {"listen_addr": f"127.0.0.1:{free_port()}", "bootstrap_peers": [f"127.0.0.1:{sender_port}"],
                         "hybrid_policy": "ed25519_fallback"}
        if https:  # every life on the same port, with a development certificate of its own
            self.https_port = free_port()
            self.settings.update(https_listen_addr=f"127.0.0.1:{self.https_port}", https_dev_self_signed=True)
        self.key_id, self.pubkey = own_identity(engine)
        self.lives = []
        self.peer = None

    def start(self, edge, subscribe_after=None):
        self.peer = Peer(self.tmp_path, self.settings, self.env, name="receiver")
        self.lives.append(self.peer)
        if len(self.lives) == 1:
            register_key(self.engine, self.peer.identity["key_id"], self.peer.identity["pubkey"])
            assert self.peer.ask(op="add_peer", key_id=self.key_id, pubkey=self.pubkey)["ok"]
        command = {"op": "start", "prime": {"key_id": self.key_id, "dest": edge.mesh_dest_hash_hex(),
                                            "ed25519": edge.transport_identity_pubkeys()["ed25519_pub_base64"]}}
        if subscribe_after is not None:
            command["subscribe_after"] = subscribe_after
        started = self.peer.ask(**command)
        assert started["ok"], started
        return started

    def payloads(self):
        """Every event any life of the receiver handed its host, in order."""
        return [base64.b64decode(e["event"]["payload"]).decode() for life in self.lives for e in life.events]


def signed_sent_at():
    """Now, written as the verifier signs an instant: the fraction in the fewest groups of three."""
    text = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f").rstrip("0")
    whole, fraction = text.split(".")
    return whole + ("." + fraction.ljust(3 * -(-len(fraction) // 3), "0") if fraction else "") + "Z"


class HttpsSender:
    """A sender over HTTPS as the edge's dispatcher is one: each event is one message (its nonce),
    posted until the receiver answers 202, and every re-send is signed again with a fresh time over
    the same nonce and body."""

    class Message:
        def __init__(self, envelope):
            self.envelope, self.acknowledged = envelope, False

        def is_acknowledged(self):
            return self.acknowledged

    def __init__(self, engine, edge, port, to, posters=4):
        self.engine, self.edge, self.to = engine, edge, to
        self.key_id, self.key = unique("https-sender"), Ed25519PrivateKey.from_private_bytes(SEED)
        self.url = f"https://127.0.0.1:{port}/edge/inbound"
        self.context = ssl.create_default_context()
        self.context.check_hostname = False
        self.context.verify_mode = ssl.CERT_NONE  # each life of the receiver has a self-signed certificate
        self.pending, self.ready, self.running = [], threading.Condition(), True
        self.posters = [threading.Thread(target=self._post, daemon=True) for _ in range(posters)]
        for poster in self.posters:
            poster.start()

    def send(self, payload):
        first = self.edge.build_signed_inbound_envelope(self.key_id, SEED, self.to, "OpaqueEvent",
                                                        json.dumps({"kind": KIND, "payload": list(payload)}))
        message = self.Message(json.loads(first))
        with self.ready:
            self.pending.append((message, first))
            self.ready.notify()
        return message

    def signed_again(self, message):
        envelope = {k: v for k, v in message.envelope.items() if k not in ("signature", "signature_pqc")}
        envelope["sent_at"] = signed_sent_at()
        envelope["signature"] = b64(self.key.sign(self.engine.canonicalize_envelope_for_signing(json.dumps(envelope))))
        return json.dumps(envelope).encode()

    def _post(self):
        while True:
            with self.ready:
                self.ready.wait_for(lambda: self.pending or not self.running)
                if not self.running:
                    return
                message, body = self.pending.pop(0)
            request = urllib.request.Request(self.url, data=body, method="POST",
                                             headers={"content-type": "application/json"})
            try:
                with urllib.request.urlopen(request, context=self.context, timeout=30) as answer:
                    message.acknowledged = answer.status == 202
            except (OSError, http.client.HTTPException):  # refused, cut by a kill, or an error status
                pass
            if not message.acknowledged:
                time.sleep(0.05)
                with self.ready:
                    self.pending.append((message, self.signed_again(message)))
                    self.ready.notify()

    def close(self):
        with self.ready:
            self.running = False
            self.ready.notify_all()
        joined_all(self.posters, "the posters")


@pytest.mark.parametrize("transport", ["mesh", "https"])
def test_a_receiver_killed_at_any_point_loses_no_acknowledged_event(sqlite_edge_engine, tmp_path, receiver_env,
                                                                     transport):
    engine = sqlite_edge_engine
    port = free_port()
    edge = start_edge(engine, tmp_path, listen_addr=f"127.0.0.1:{port}")
    receiver = Receiver(engine, tmp_path, port, receiver_env, https=transport == "https")
    started = receiver.start(edge)
    to = receiver.peer.identity["key_id"]
    https = None
    if transport == "mesh":
        edge.prime_peer(to, started["mesh_dest_hash_hex"], started["transport_identity_pubkeys"]["ed25519_pub_base64"])
        send = lambda payload: edge.send_opaque_event(to, KIND, payload)  # noqa: E731
    else:
        https = HttpsSender(engine, edge, receiver.https_port, to)
        assert receiver.peer.ask(op="add_peer", key_id=https.key_id, pubkey=b64(pubkey_of(SEED)))["ok"]
        send = https.send

    handles, sending = [], threading.Event()
    sending.set()

    def send_at_30_a_second():
        n = 0
        while sending.is_set():
            handles.append(send(str(n).encode()))
            n += 1
            time.sleep(1 / 30)

    sender = threading.Thread(target=send_at_30_a_second)
    sender.start()
    rng = random.Random(KILLS)
    try:
        kill_and_count(receiver, edge, handles, sending, sender, rng)
    finally:
        if https is not None:
            https.close()
        try:
            receiver.peer.close()
        except Exception:  # a life that did not come up: ended as it is
            receiver.peer.kill()
        del edge
        gc.collect()


def kill_and_count(receiver, edge, handles, sending, sender, rng):
    try:
        for kill in range(KILLS):
            time.sleep(rng.uniform(0.3, 1.5))
            receiver.peer.kill()
            time.sleep(rng.uniform(0.1, 1.0))
            # Every other life subscribes only after events arrived (re-sends come in at once).
            receiver.start(edge, subscribe_after=0.5 if kill % 2 == 0 else None)
        time.sleep(1)
    finally:
        sending.clear()
        joined(sender, "the sender thread")
    assert wait_for(lambda: all(h.is_acknowledged() for h in handles), 90), (
        f"{sum(not h.is_acknowledged() for h in handles)} of {len(handles)} not acknowledged")
    sent = {str(n) for n in range(len(handles))}
    assert wait_for(lambda: sent <= set(receiver.payloads()), 30), sorted(sent - set(receiver.payloads()))
    got = receiver.payloads()
    repeats = len(got) - len(set(got))
    # Again only for a kill between a callback's return and its record: one a kill at most.
    assert repeats <= KILLS, (repeats, KILLS)
    print(f"acknowledged {len(handles)}, missing 0, repeats {repeats} over {KILLS} kills")


@pytest.mark.parametrize("signed_by", ["edge", "host"])
def test_a_row_the_receiver_took_before_its_kill_is_settled_delivered_on_the_next_try(edge_engine, tmp_path,
                                                                                       native_log, signed_by):
    """The receiver kills itself right after it took an event into its store, before its answer (a
    test build's hook), so the sender's try fails. Restarted, it answers the row's next try as taken
    and hands the event once; the row is settled delivered and no send of it was refused. A row its
    edge signed goes out signed afresh; one a host put in, signed by another key, goes out as stored,
    by then dated past the receiver's replay window (a second here). The sender on either backend."""
    engine = edge_engine
    port = free_port()
    edge = start_edge(engine, tmp_path, listen_addr=f"127.0.0.1:{port}")
    window = {"MORVA_EDGE_TEST_REPLAY_WINDOW_SECS": "1"}
    receiver = Receiver(engine, tmp_path, port, {**window, "MORVA_EDGE_TEST_KILL_AFTER_TAKES": "1"})
    try:
        started = receiver.start(edge, subscribe_after=3600)  # what it takes waits in its store
        to = receiver.peer.identity["key_id"]
        edge.prime_peer(to, started["mesh_dest_hash_hex"], started["transport_identity_pubkeys"]["ed25519_pub_base64"])
        if signed_by == "edge":
            queue_id = edge.send_opaque_event(to, KIND, b"once").queue_id
        else:
            host = unique("host")
            register_key(engine, host, b64(pubkey_of(SEED)))
            assert receiver.peer.ask(op="add_peer", key_id=host, pubkey=b64(pubkey_of(SEED)))["ok"]
            envelope = edge.build_signed_inbound_envelope(host, SEED, to, "OpaqueEvent",
                                                          json.dumps({"kind": KIND, "payload": list(b"once")}))
            body = json.dumps(json.loads(envelope)["body"], separators=(",", ":"), sort_keys=True).encode()
            queue_id = engine.enqueue_outbound(host, to, "OpaqueEvent", "1.0.0", envelope, hashlib.sha256(body).digest(),
                                               len(envelope), False, 10, 3600, signed_sent_at())
        assert receiver.peer.process.wait(60) == -signal.SIGKILL
        assert sqlite_sql(receiver.peer.data_dir / "engine.db", "SELECT count(*) FROM edge_durable_intake") == [(1,)]
        assert engine.outbound_status(queue_id)["status"] != "delivered"

        receiver.env = window
        receiver.start(edge)
        assert wait_for(lambda: engine.outbound_status(queue_id)["status"] == "delivered", 60), (
            engine.outbound_status(queue_id))
        assert wait_for(lambda: receiver.payloads(), 20)
        assert receiver.payloads() == ["once"]
        assert "the receiver refused" not in native_log.take()
    finally:
        try:
            receiver.peer.close()
        except Exception:  # a life that did not come up, or the one its hook ended: ended as it is
            receiver.peer.kill()
        del edge
        gc.collect()


@pytest.mark.parametrize("how", ["edge", "engine", "exit"])
def test_a_clean_stop_gives_back_what_the_dispatcher_claimed(sqlite_edge_engine, tmp_path, how):
    """The sender stops while its send waits for the receiver's link (the receiver is down): the row
    it claimed is pending again at once, nothing is logged at ERROR, and after a restart the event
    arrives within the retry delay, not after the claim's 30 s."""
    engine = sqlite_edge_engine
    key_id, pubkey = own_identity(engine)
    port, sender_port = free_port(), free_port()
    edge = start_edge(engine, tmp_path, listen_addr=f"127.0.0.1:{port}")
    dest, ed25519 = edge.mesh_dest_hash_hex(), edge.transport_identity_pubkeys()["ed25519_pub_base64"]
    log = tmp_path / "sender.log"
    settings = {"listen_addr": f"127.0.0.1:{sender_port}", "bootstrap_peers": [f"127.0.0.1:{port}"],
                "hybrid_policy": "ed25519_fallback"}
    prime = {"key_id": key_id, "dest": dest, "ed25519": ed25519}
    sender = Peer(tmp_path, settings, {"EDGE_PEER_LOG": str(log)}, name="sender")
    register_key(engine, sender.identity["key_id"], sender.identity["pubkey"])
    assert sender.ask(op="add_peer", key_id=key_id, pubkey=pubkey)["ok"]
    assert sender.ask(op="start", prime=prime)["ok"]
    del edge  # the receiver goes down
    gc.collect()

    store = sender.data_dir / "engine.db"
    queue_id = sender.ask(op="send", to=key_id, kind=KIND, payload=base64.b64encode(b"after the stop").decode())
    status = f"SELECT status, claimed_by IS NULL FROM edge_outbound_queue WHERE queue_id = '{queue_id['queue_id']}'"
    assert wait_for(lambda: sqlite_sql(store, status)[0][0] == "sending", 20), sqlite_sql(store, status)
    assert sender.ask(op="stop", how=how)["ok"]
    assert sender.process.wait(60) == 0
    assert sqlite_sql(store, status) == [("pending", 1)]
    errors = [line for line in log.read_text().splitlines() if line.startswith(("ERROR", "CRITICAL"))]
    assert errors == []

    got = []
    edge = start_edge(engine, tmp_path, listen_addr=f"127.0.0.1:{port}")
    subscription = edge.subscribe_opaque(KIND, lambda sender_key, kind, payload: got.append(payload))
    again = Peer(tmp_path, settings, name="sender")
    restarted = again.ask(op="start", prime=prime)
    assert restarted["ok"], restarted
    began = time.monotonic()
    edge.prime_peer(again.identity["key_id"], restarted["mesh_dest_hash_hex"],
                    restarted["transport_identity_pubkeys"]["ed25519_pub_base64"])
    try:
        assert wait_for(lambda: got, 30)
        assert time.monotonic() - began < 5
        assert got == [b"after the stop"]
    finally:
        again.close()
        subscription.unsubscribe()
        del edge
        gc.collect()


def test_two_edges_on_one_database_each_hand_their_own_events_only(sqlite_edge_engine, tmp_path, receiver_env):
    """Two receiving edges in processes of their own share one database (one SQLite file, or the test
    PostgreSQL). Events for edge A wait in it while A's host has not subscribed; B's host subscribes
    at once: B gets the events sent to B and none of A's, and A gets all of its own."""
    engine = sqlite_edge_engine
    port = free_port()
    edge = start_edge(engine, tmp_path, listen_addr=f"127.0.0.1:{port}")
    key_id, pubkey = own_identity(engine)
    env = receiver_env or {"EDGE_PEER_DSN": f"sqlite:///{tmp_path}/shared.db"}
    settings = {"bootstrap_peers": [f"127.0.0.1:{port}"], "hybrid_policy": "ed25519_fallback"}
    prime = {"key_id": key_id, "dest": edge.mesh_dest_hash_hex(),
             "ed25519": edge.transport_identity_pubkeys()["ed25519_pub_base64"]}
    peers = {}
    try:
        for name in ("edge-a", "edge-b"):
            peers[name] = Peer(tmp_path, {**settings, "listen_addr": f"127.0.0.1:{free_port()}"}, env, name=name)
            register_key(engine, peers[name].identity["key_id"], peers[name].identity["pubkey"])
        assert peers["edge-a"].ask(op="add_peer", key_id=key_id, pubkey=pubkey)["ok"]  # one store: once

        def start(name, **command):
            started = peers[name].ask(op="start", prime=prime, **command)
            assert started["ok"], started
            to = peers[name].identity["key_id"]
            pubkeys = started["transport_identity_pubkeys"]
            edge.prime_peer(to, started["mesh_dest_hash_hex"], pubkeys["ed25519_pub_base64"])
            return to

        to_a = start("edge-a", subscribe_after=10)
        sent_a = [edge.send_opaque_event(to_a, KIND, f"a{n}".encode()) for n in range(20)]
        assert wait_for(lambda: all(h.is_acknowledged() for h in sent_a), 9), "edge A did not take its events"
        to_b = start("edge-b")
        sent_b = [edge.send_opaque_event(to_b, KIND, f"b{n}".encode()) for n in range(5)]
        assert wait_for(lambda: all(h.is_acknowledged() for h in sent_b), 30), "edge B did not take its events"

        def payloads(name):
            return [base64.b64decode(e["event"]["payload"]).decode() for e in peers[name].events]

        assert wait_for(lambda: len(payloads("edge-a")) >= 20 and len(payloads("edge-b")) >= 5, 30), (
            payloads("edge-a"), payloads("edge-b"))
        time.sleep(0.5)  # anything handed to the wrong edge would come by now
        assert sorted(payloads("edge-b")) == sorted(f"b{n}" for n in range(5))
        assert sorted(payloads("edge-a")) == sorted(f"a{n}" for n in range(20))
    finally:
        for peer in peers.values():
            try:
                peer.close()
            except Exception:  # a peer that did not come up: ended as it is
                peer.kill()
        del edge
        gc.collect()
