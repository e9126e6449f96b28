"""Replication of kind "key" to a peer process that is killed (SIGKILL) while it takes the records
and started again on its store, or stopped (SIGSTOP) past a round's time-out: the transfer
completes, the peer asks for nothing it took, and once it is whole a round carries summaries
only. This process's edge publishes a few hundred self-registered keys (on SQLite and on
PostgreSQL); the peer starts empty on SQLite."""

import gc
import json
import os
import signal
import subprocess
import sys

import pytest

import morva_edge as me
from support import NODE_SEEDS, Peer, free_port, peer_pair, start_and_prime, unique, wait_for

COUNT = 300

# A node of its own (one engine a process) with both halves of its key signs the registration of
# each key id given (its own keys under every id, each record signed as the id's own) and prints
# the records as a lookup gives them.
MINT = r"""
import hashlib, base64, json, os, sys
import morva_persist
home, names = sys.argv[1], json.loads(sys.argv[2])
sys.path.insert(0, sys.argv[3])
from support import key_granting_members
""" + NODE_SEEDS + r"""
engine = morva_persist.Engine(f"sqlite:///{home}/store.db", "mint-key", local_key_id="node",
                              local_key_path=seeds[0], local_pqc_key_id="node-pq", local_pqc_key_path=seeds[1])
b64 = lambda data: base64.b64encode(data).decode()
ed_pub, pq_pub = engine.local_public_key_b64(), engine.local_pqc_public_key_b64()
at = "2024-01-01T00:00:00Z"
made = []
for key_id in names:
    envelope = {**key_granting_members(key_id, "agent", "ref-" + key_id, at),
                "pubkey_ed25519_base64": ed_pub, "pubkey_ml_dsa_65_base64": pq_pub}
    body = engine.canonicalize_envelope(json.dumps(envelope))
    ed = engine.local_sign(body)
    made.append({"key_id": key_id, "pubkey_ed25519_base64": ed_pub, "pubkey_ml_dsa_65_base64": pq_pub,
                 "algorithm": "hybrid", "identity_type": "agent", "identity_ref": "ref-" + key_id,
                 "valid_from": at, "registration_envelope": envelope,
                 "original_content_hash": hashlib.sha256(body).hexdigest(), "scrub_signature_classical": b64(ed),
                 "scrub_signature_pqc": b64(engine.local_pqc_sign(body + ed)), "scrub_key_id": key_id,
                 "scrub_timestamp": at, "pqc_completed_at": at, "persist_row_hash": "", "roles": []})
print(json.dumps(made))
engine.close(force=True)
"""


def minted(tmp_path, names):
    home = tmp_path / "mint"
    home.mkdir()
    done = subprocess.run([sys.executable, "-c", MINT, str(home), json.dumps(names),
                           os.path.dirname(os.path.abspath(__file__))], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-4000:]
    return json.loads(done.stdout)


def one_status(rows, what):
    assert len(rows) == 1, f"{what}: {rows}"
    return rows[0]


@pytest.fixture
def publisher(edge_engine, tmp_path):
    """This process's engine holding COUNT keys to publish, its edge, a peer process linked with it
    (a Responder for "key" with this node), the peer's settings, and the peers started later."""
    for engine, key_id, make in peer_pair(edge_engine, tmp_path):
        run = unique("restart")  # a worker's tests share one PostgreSQL database
        keys = [f"{run}-{i:04}" for i in range(COUNT)]
        for record in minted(tmp_path, keys):
            engine.put_public_key(json.dumps({"record": record}))
        port = free_port()
        edge = me.init_edge_runtime(engine, str(tmp_path / "identity"), listen_addr=f"127.0.0.1:{port}",
                                    hybrid_policy="ed25519_fallback")
        settings = {"listen_addr": f"127.0.0.1:{free_port()}", "bootstrap_peers": [f"127.0.0.1:{port}"],
                    "hybrid_policy": "ed25519_fallback"}
        peer = make(settings)
        start_and_prime(edge, peer, key_id)
        assert peer.ask(op="replicate", pairs=[[key_id, "key"]])["ok"]
        later = []
        made = [key_id, keys, edge, peer, settings, later]
        yield made
        for restarted in later:
            restarted.close()
        made.clear()  # the edge goes before the peers and the engine do
        del edge
        gc.collect()


def at_peer(peer):
    return one_status(peer.ask(op="status")["status"], "the peer's pairs")


def reached(peer, instant, what):
    """Waits until the peer's own status meets `instant`, short of the whole set; that status."""
    seen = {}

    def met():
        seen.update(at_peer(peer))
        return instant(seen)

    assert wait_for(met, 120, poll=0.01), f"the peer never reached the instant of the {what}: {seen}"
    assert seen["records_received"] < COUNT, f"the peer was whole before the {what}: {seen}"
    return seen


def whole_then_quiet(here, peer, keys, taken):
    """Waits until the peer holds all COUNT keys, having taken `taken` of them in its present run,
    each once (a record taken again counts again) and none refused; then two more rounds end and
    send no record."""
    assert wait_for(lambda: peer.ask(op="held", key_ids=keys)["held"] == COUNT, 240), \
        f"the peer never held all {COUNT}: {peer.ask(op='held', key_ids=keys)}, {at_peer(peer)}"
    assert wait_for(lambda: at_peer(peer)["records_received"] == taken, 30), (taken, at_peer(peer))
    status = at_peer(peer)
    assert (status["records_refused"], status["still_to_come"]) == (0, 0), status
    whole = here()
    assert wait_for(lambda: here()["rounds_complete"] + here()["rounds_partial"] >=
                    whole["rounds_complete"] + whole["rounds_partial"] + 2, 60), f"no two rounds once whole: {here()}"
    after = here()
    assert (after["records_sent"], after["still_to_come"]) == (whole["records_sent"], 0), (whole, after)
    assert at_peer(peer)["records_received"] == taken


# When the peer is killed, read from its own status: past its first frame, or once it has asked
# for the set and taken nothing yet.
INSTANTS = {
    "past_a_frame": lambda s: s["records_received"] >= 40,
    "asked_took_nothing": lambda s: s["still_to_come"] > 0,
}


@pytest.mark.parametrize("instant", INSTANTS)
def test_a_peer_killed_mid_transfer_takes_the_rest_and_asks_for_nothing_it_took(publisher, tmp_path, instant):
    key_id, keys, edge, peer, settings, later = publisher
    to_peer = peer.identity["key_id"]
    edge_replication = edge.start_replication([(to_peer, "key")], cadence_seconds=1, key_publish_set=keys)

    def here():
        return one_status(edge_replication.status(), "this node's pairs")

    try:
        seen = reached(peer, INSTANTS[instant], "kill")
        peer.kill()
        # The round open at the kill ends by the peer's silence; only then is what this side sent known.
        assert wait_for(lambda: here()["rounds_timed_out"] >= 1, 60), f"no round ended after the kill: {here()}"
        sent_before = here()["records_sent"]

        again = Peer(tmp_path, settings)  # the same directory: the same node on its store
        later.append(again)
        assert again.identity["key_id"] == to_peer
        held = again.ask(op="held", key_ids=keys)["held"]
        assert seen["records_received"] <= held < COUNT, (held, seen)
        start_and_prime(edge, again, key_id)
        assert again.ask(op="replicate", pairs=[[key_id, "key"]])["ok"]

        # It takes exactly what its store lacked, and this side sends it no more than that: a
        # deliver made for the killed process and carried to the new one later counts among what
        # was sent before.
        whole_then_quiet(here, again, keys, COUNT - held)
        assert here()["records_sent"] - sent_before <= COUNT - held, f"{here()} since {sent_before}, {held} held"
    finally:
        edge_replication.stop()


def test_a_peer_stopped_past_a_rounds_time_out_takes_the_rest_once(publisher):
    """SIGSTOP past the round's time-out while the peer takes the set, then SIGCONT: the round ends
    by the silence, the transfer carries on, the peer takes each record once, and once whole its
    rounds send no record."""
    key_id, keys, edge, peer, settings, later = publisher
    edge_replication = edge.start_replication([(peer.identity["key_id"], "key")], cadence_seconds=1,
                                              key_publish_set=keys)

    def here():
        return one_status(edge_replication.status(), "this node's pairs")

    try:
        reached(peer, lambda s: s["records_received"] >= 40, "stop")
        os.kill(peer.process.pid, signal.SIGSTOP)
        try:
            assert wait_for(lambda: here()["rounds_timed_out"] >= 1, 60), f"no round timed out: {here()}"
        finally:
            os.kill(peer.process.pid, signal.SIGCONT)
        whole_then_quiet(here, peer, keys, COUNT)
    finally:
        edge_replication.stop()
