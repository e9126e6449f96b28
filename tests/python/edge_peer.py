"""The second process of the two-process messaging tests: one Engine and one Edge, driven by JSON
commands on stdin, one answer line per command on stdout (events that arrive are written as lines
of their own).

    python3 edge_peer.py <data_dir> <settings JSON>

The settings are init_edge_runtime's keyword arguments besides the engine and the identity path.
A data directory used before is the same node again (its seed, store and transport identity);
EDGE_PEER_DSN names another store than the directory's SQLite file.
"""

import base64
import gc
import json
import logging
import os
import sys
import threading

# The native log goes to Python's logging (its warnings to standard error, where the parent's
# capture shows them), never to standard output: the answers have it to themselves.
_answers = sys.stdout

import morva_persist  # noqa: E402
import morva_edge as me  # noqa: E402

_write_lock = threading.Lock()
_kept = []  # what "stop" with how="exit" leaves to the interpreter's exit


def emit(record):
    with _write_lock:
        _answers.write(json.dumps(record) + "\n")
        _answers.flush()


def shapes(kind):
    """The answer of the handler of `kind`: each kind answers with one result shape."""
    table = {
        1: (200, b"ok"),
        2: [200, b"ok"],
        3: (70000, b""),
        4: (200, "ok"),
        5: (204, b""),
    }
    if kind == 6:
        raise RuntimeError("handler failed on purpose")
    return table[kind]


def main():
    data_dir, settings = sys.argv[1], json.loads(sys.argv[2])
    if os.environ.get("EDGE_PEER_LOG"):  # the records at WARNING (or EDGE_PEER_LOG_LEVEL) and above
        logging.basicConfig(filename=os.environ["EDGE_PEER_LOG"],
                            level=getattr(logging, os.environ.get("EDGE_PEER_LOG_LEVEL", "WARNING")),
                            format="%(levelname)s %(name)s %(message)s")
    os.environ["MORVA_DATA_DIR"] = data_dir
    # The edge derives its federation key from an Ed25519 key: the engine gets a local one.
    seed = os.path.join(data_dir, "edge-local.seed")
    if not os.path.exists(seed):
        with open(os.open(seed, os.O_WRONLY | os.O_CREAT, 0o600), "wb") as out:  # a key file is its owner's
            out.write(os.urandom(32))
    dsn = os.environ.get("EDGE_PEER_DSN") or f"sqlite:///{data_dir}/engine.db"
    engine = morva_persist.Engine(dsn, "peer-node-key", local_key_id="edge-local", local_key_path=seed)
    key_id = engine.local_derived_key_id()
    if engine.lookup_public_key(key_id) is None:  # a node started before has its key already
        key_id = engine.register_self_federation_key("agent", "peer-node")
    record = json.loads(engine.lookup_public_key(key_id))
    emit({"key_id": key_id, "pubkey": record["pubkey_ed25519_base64"]})

    edge = None
    subscriptions = []
    replications = []
    for line in sys.stdin:
        command = json.loads(line)
        op = command["op"]
        try:
            if op == "add_peer":
                engine.add_peer_record_json(json.dumps({"key_id": command["key_id"], "identity_type": "agent",
                                                        "pubkey_ed25519_base64": command["pubkey"]}))
                emit({"ok": True})
            elif op == "start":
                edge = me.init_edge_runtime(engine, os.path.join(data_dir, "identity"), **settings)
                for kind in range(1, 7):
                    edge.register_opaque_handler(kind, lambda sender, payload, kind=kind: shapes(kind))
                edge.register_opaque_handler(9, lambda sender, payload: (200, sender.encode() + b"|" + payload))

                def on_event(sender, kind, payload):
                    emit({"event": {"sender": sender, "kind": kind, "payload": base64.b64encode(payload).decode()}})

                # "subscribe_after": the host subscribes only that many seconds after the start.
                later = command.get("subscribe_after")
                if later is None:
                    subscriptions.append(edge.subscribe_opaque(40, on_event))
                else:
                    threading.Timer(later, lambda: subscriptions.append(edge.subscribe_opaque(40, on_event))).start()
                if "prime" in command:  # before anything arrives from that peer
                    prime = command["prime"]
                    edge.prime_peer(prime["key_id"], prime["dest"], prime["ed25519"])
                info = {"ok": True}
                for name in ("mesh_dest_hash_hex", "transport_identity_pubkeys"):
                    if hasattr(edge, name):
                        info[name] = getattr(edge, name)()
                emit(info)
            elif op == "prime_peer":
                edge.prime_peer(command["key_id"], command["dest"], command["ed25519"])
                emit({"ok": True})
            elif op == "request":
                status, payload = edge.send_opaque_request(command["to"], command["kind"],
                                                           base64.b64decode(command["payload"]),
                                                           command.get("timeout_ms", 5000))
                emit({"ok": True, "status": status, "payload": base64.b64encode(payload).decode()})
            elif op == "event":
                handle = edge.send_opaque_event(command["to"], command["kind"], base64.b64decode(command["payload"]))
                emit({"ok": True, "acknowledged": handle.await_ack(command.get("timeout_ms", 10000))})
            elif op == "send":  # queued, not waited for
                handle = edge.send_opaque_event(command["to"], command["kind"], base64.b64decode(command["payload"]))
                emit({"ok": True, "queue_id": handle.queue_id})
            elif op == "replicate":  # a Responder for each (peer, kind) pair
                replication = edge.start_replication([], cadence_seconds=3600)
                for peer_key_id, kind in command["pairs"]:
                    replication.register_peer(peer_key_id, kind)
                replications.append(replication)
                emit({"ok": True})
            elif op == "status":  # what each replication handle tells, in the order started
                emit({"ok": True, "status": [row for replication in replications for row in replication.status()]})
            elif op == "held":  # how many of the key ids the store holds a record of
                emit({"ok": True, "held": sum(engine.lookup_public_key(key_id) is not None
                                              for key_id in command["key_ids"])})
            elif op == "key":
                emit({"ok": True, "record": engine.lookup_public_key(command["key_id"])})
            elif op == "put_key":  # a third party's key record, handed over by the host
                engine.put_public_key(json.dumps({"record": command["record"]}))
                emit({"ok": True})
            elif op == "attestations_by":
                emit({"ok": True, "rows": json.loads(engine.list_attestations_by(command["key_id"]))})
            elif op == "revocations_for":
                emit({"ok": True, "rows": json.loads(engine.revocations_for(command["key_id"]))})
            elif op == "trust":  # every sender scores `score` against `threshold`
                edge.set_trust_threshold(command["threshold"])
                edge.install_trust_resolver(lambda key_id, depth, score=command["score"]: score)
                emit({"ok": True})
            elif op == "stop":  # a clean stop: the edge first, the engine first, or the interpreter's exit
                how = command["how"]
                emit({"ok": True})
                if how == "edge":
                    edge.close()
                    del edge
                    gc.collect()
                    engine.close(force=True)
                    return
                if how == "engine":
                    engine.close(force=True)
                    return
                _kept.extend([engine, edge, subscriptions])
                sys.exit(0)
            elif op == "ping":  # runs no engine call: the native log's queued records land meanwhile
                emit({"ok": True})
            elif op == "quit":
                for subscription in subscriptions:
                    subscription.unsubscribe()
                for replication in replications:
                    replication.stop()
                emit({"ok": True})
                break
            else:
                emit({"ok": False, "error": f"unknown op {op}"})
        except Exception as error:  # the parent reads the refusal
            emit({"ok": False, "error": f"{type(error).__name__}: {error}"})
    del edge
    engine.close(force=True)


if __name__ == "__main__":
    main()
