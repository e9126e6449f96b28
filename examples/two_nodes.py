"""Two nodes on loopback, each a process with its own Engine (SQLite) and Edge (mesh over TCP).

    python3 examples/two_nodes.py            # in a temporary directory, removed at the end
    python3 examples/two_nodes.py DIRECTORY  # the nodes' homes kept there: a second run restarts them

Node "a" (this process) starts node "b" as a child process. The two know nothing of each other at
first; they exchange, out of band (here a pipe between the processes, in real life whatever
channel the operators trust), a card each: the signed federation key record of the node's key
and its mesh address. Each side then

  - registers the peer's key record with `Engine.register_federation_key`, which checks the
    record's own signature before storing it: from then on the peer's envelopes verify, and
  - primes its edge with the peer's mesh destination and transport key (`Edge.prime_peer`), so
    that it can open a link to the peer without waiting for an announce.

Then "a" sends "b" an opaque request (answered by the handler "b" registered for that kind) and a
durable opaque event, and waits for the event to be acknowledged.

What "acknowledged" means: `DurableHandle.await_ack` returns True once the event's row in a's
outbound queue is `delivered`. `send_opaque_event` only stores the signed envelope in that
queue; a's dispatcher then sends it, retrying within the row's time to live, until a transport
reports delivery. Over the mesh that is b's node having received the whole envelope over an
encrypted link to b's rooted identity and proved its receipt. It does not say b's application
has acted on it: b's pipeline verifies the envelope and hands it to b's subscribers after that.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

import morva_edge
import morva_persist

REQUEST_KIND = 7  # opaque kinds are the application's own numbers
EVENT_KIND = 40
TIMEOUT_MS = 30000


def make_engine(name, home):
    """An Engine on its own SQLite file, with the local Ed25519 and ML-DSA-65 keys it signs with."""
    os.makedirs(home, exist_ok=True)
    os.environ["MORVA_DATA_DIR"] = home  # the engine's keyring lives here
    os.environ.setdefault("MORVA_PERSIST_KEYRING_PATH_OK", "1")  # a throw-away directory, on purpose
    seeds = [os.path.join(home, "local.seed"), os.path.join(home, "local-pq.seed")]
    for seed in seeds:
        if not os.path.exists(seed):  # a restart keeps the node's keys
            with open(os.open(seed, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as out:
                out.write(os.urandom(32))
    engine = morva_persist.Engine(f"sqlite:///{home}/node.db", f"{name}-node", local_key_id=f"{name}-edge",
                                  local_key_path=seeds[0], local_pqc_key_id=f"{name}-edge-pq",
                                  local_pqc_key_path=seeds[1])
    return engine


def open_engine(name, home):
    """make_engine's Engine with the node's own key registered in its directory (on a restart the
    same record is there already, and the call changes nothing)."""
    engine = make_engine(name, home)
    key_id = engine.register_self_federation_key("agent", f"{name}-agent")
    return engine, key_id


def start_edge(engine, home, bootstrap=()):
    """An edge whose mesh listens on a port the system picks (listen_addresses() tells which)."""
    return morva_edge.init_edge_runtime(engine, os.path.join(home, "transport_identity"),
                                        listen_addr="127.0.0.1:0", bootstrap_peers=list(bootstrap))


def card(engine, key_id, edge):
    """What a node hands its peer out of band."""
    return {"key_record": json.loads(engine.lookup_public_key(key_id)),
            "mesh_dest": edge.mesh_dest_hash_hex(),
            "transport_ed25519": edge.transport_identity_pubkeys()["ed25519_pub_base64"]}


def meet(engine, edge, peer):
    engine.register_federation_key(json.dumps({"record": peer["key_record"]}))
    edge.prime_peer(peer["key_record"]["key_id"], peer["mesh_dest"], peer["transport_ed25519"])
    return peer["key_record"]["key_id"]


def send(stream, message):
    stream.write(json.dumps(message) + "\n")
    stream.flush()


def receive(stream):
    line = stream.readline()
    if not line:
        raise SystemExit(f"{os.path.basename(sys.argv[0])}: another process ended early")
    return json.loads(line)


def node_b(home, a_address):
    """The child: its stdin and stdout are the out-of-band channel to node a."""
    channel_in, channel_out = sys.stdin, sys.stdout
    engine, key_id = open_engine("b", home)
    edge = start_edge(engine, home, bootstrap=[a_address])
    edge.register_opaque_handler(REQUEST_KIND, lambda sender, payload: (200, b"pong: " + payload))
    events = []

    def on_event(sender, kind, payload):
        events.append(payload)
        send(channel_out, {"event": payload.decode(), "from": sender})

    subscription = edge.subscribe_opaque(EVENT_KIND, on_event)
    send(channel_out, card(engine, key_id, edge))
    meet(engine, edge, receive(channel_in))
    send(channel_out, {"ready": True})
    receive(channel_in)  # a says it is done
    subscription.unsubscribe()
    edge.close()
    del edge
    engine.close()


def node_a():
    if len(sys.argv) == 2:
        os.makedirs(sys.argv[1], exist_ok=True)
        run_a(sys.argv[1])
        return
    root = tempfile.mkdtemp(prefix="morva-two-nodes-")
    try:
        run_a(root)
    finally:
        shutil.rmtree(root, ignore_errors=True)  # both nodes' homes: keys and databases of a demo


def run_a(root):
    home = os.path.join(root, "a")
    engine, key_id = open_engine("a", home)
    edge = start_edge(engine, home)
    address = edge.listen_addresses()["mesh"]
    print(f"a: {key_id} listens on {address}", flush=True)

    child = subprocess.Popen([sys.executable, __file__, "--node-b", os.path.join(root, "b"), address],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        b_key = meet(engine, edge, receive(child.stdout))
        send(child.stdin, card(engine, key_id, edge))
        assert receive(child.stdout) == {"ready": True}
        print(f"a: knows b as {b_key}", flush=True)

        status, answer = edge.send_opaque_request(b_key, REQUEST_KIND, b"ping", TIMEOUT_MS)
        print(f"a: request answered {status} {answer.decode()!r}", flush=True)

        handle = edge.send_opaque_event(b_key, EVENT_KIND, b"hello from a")
        acknowledged = handle.await_ack(TIMEOUT_MS)
        print(f"a: event acknowledged={acknowledged}", flush=True)
        seen = receive(child.stdout)
        print(f"b: received event {seen['event']!r} from {seen['from']}", flush=True)
        send(child.stdin, {"done": True})
        if child.wait(60) != 0 or status != 200 or not acknowledged:
            raise SystemExit("two_nodes: the exchange did not complete")
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    edge.close()
    del edge
    engine.close()


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--node-b":
        node_b(sys.argv[2], sys.argv[3])
    else:
        node_a()
