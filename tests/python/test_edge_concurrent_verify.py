"""Inbound verification from several host threads at once, on SQLite and on PostgreSQL: each
thread registers a fresh sender key and at once dispatches envelopes that key signed. Every one is
received, and the edge counts no verification failure of any kind."""

import json
import os
import threading

from support import b64, joined_all, pubkey_of, register_key, unique
from test_edge_messaging import start_edge

THREADS = 4
SENDERS_PER_THREAD = 25
ENVELOPES_PER_SENDER = 3


def test_fresh_keys_verify_from_four_threads(edge_engine, tmp_path):
    edge = start_edge(edge_engine, tmp_path)
    me = edge_engine.register_self_federation_key("agent", "test-node")
    refused = []
    start = threading.Barrier(THREADS)

    def client(worker):
        start.wait(120)
        for s in range(SENDERS_PER_THREAD):
            seed = os.urandom(32)
            sender = unique(f"sender-{worker}")
            register_key(edge_engine, sender, b64(pubkey_of(seed)))
            for n in range(ENVELOPES_PER_SENDER):
                body = json.dumps({"kind": 7, "payload": [worker, s, n]})
                envelope = edge.build_signed_inbound_envelope(sender, seed, me, "OpaqueEvent", body)
                outcome = edge.dispatch_inbound_bytes(envelope)["outcome"]
                if outcome != "received":
                    refused.append((sender, n, outcome))

    clients = [threading.Thread(target=client, args=(w,)) for w in range(THREADS)]
    for c in clients:
        c.start()
    joined_all(clients, "the verifying clients", 300)
    failures = edge.metrics_snapshot()["verify_failures_total"]
    assert (refused, failures) == ([], {})
    del edge
