"""Three nodes on loopback in a star: a hub that relays, and two leaves that reach each other
through it. Each is a process with its own Engine (SQLite) and Edge (mesh over TCP).

    python3 examples/three_nodes.py             # the hub relays: leaf a's request is answered by b
    python3 examples/three_nodes.py --no-relay  # the hub does not: a finds no path to b
    python3 examples/three_nodes.py [--no-relay] DIRECTORY  # the nodes' homes kept there

The leaves connect to the hub only (`bootstrap_peers`), never to each other. A mesh node forwards
packets and answers path requests for destinations other than its own only when it was started
with `enable_transport=True`; without it the hub serves the leaves' own traffic with it and
nothing more, so a leaf's request for a path to the other leaf goes unanswered and its request
fails at its time-out, saying that no path to the recipient was found.

As in examples/two_nodes.py, the leaves exchange their cards out of band (here through the hub
process's pipes): the signed federation key record of the node's key and its mesh address. The hub
needs neither: it relays packets without reading them.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

import morva_edge

# The node set-up and the line protocol between the processes are the two-node example's.
from two_nodes import make_engine, receive, send

REQUEST_KIND = 7
TIMEOUT_MS = 30000


def open_node(name, home, **edge_settings):
    """An Engine on its own SQLite file with its local keys, and an edge on it."""
    engine = make_engine(name, home)
    edge = morva_edge.init_edge_runtime(engine, os.path.join(home, "transport_identity"),
                                        listen_addr="127.0.0.1:0", **edge_settings)
    return engine, edge


def leaf(name, home, hub_address):
    """A child: its stdin and stdout are the out-of-band channel to the hub process."""
    engine, edge = open_node(name, home, bootstrap_peers=[hub_address])
    key_id = engine.register_self_federation_key("agent", f"{name}-agent")
    edge.register_opaque_handler(REQUEST_KIND, lambda sender, payload: (200, f"{name} got ".encode() + payload))
    send(sys.stdout, {"key_record": json.loads(engine.lookup_public_key(key_id)),
                      "mesh_dest": edge.mesh_dest_hash_hex(),
                      "transport_ed25519": edge.transport_identity_pubkeys()["ed25519_pub_base64"]})
    peer = receive(sys.stdin)
    engine.register_federation_key(json.dumps({"record": peer["key_record"]}))
    edge.prime_peer(peer["key_record"]["key_id"], peer["mesh_dest"], peer["transport_ed25519"])
    send(sys.stdout, {"ready": True})
    if receive(sys.stdin).get("ask"):
        try:
            status, answer = edge.send_opaque_request(peer["key_record"]["key_id"], REQUEST_KIND, b"ping",
                                                      TIMEOUT_MS)
            send(sys.stdout, {"status": status, "answer": answer.decode()})
        except RuntimeError as error:
            send(sys.stdout, {"error": str(error)})
    receive(sys.stdin)  # the hub says it is done
    edge.close()
    del edge
    engine.close()


def hub(relay, root=None):
    if root is not None:
        os.makedirs(root, exist_ok=True)
        return run_hub(root, relay)
    root = tempfile.mkdtemp(prefix="morva-three-nodes-")
    try:
        return run_hub(root, relay)
    finally:
        shutil.rmtree(root, ignore_errors=True)  # the three nodes' homes: keys and databases of a demo


def run_hub(root, relay):
    engine, edge = open_node("hub", os.path.join(root, "hub"), enable_transport=relay)
    address = edge.listen_addresses()["mesh"]
    print(f"hub: listens on {address}, relays for others: {relay}", flush=True)
    leaves = {name: subprocess.Popen([sys.executable, __file__, "--leaf", name, os.path.join(root, name), address],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
              for name in ("a", "b")}
    try:
        cards = {name: receive(child.stdout) for name, child in leaves.items()}
        send(leaves["a"].stdin, cards["b"])
        send(leaves["b"].stdin, cards["a"])
        for child in leaves.values():
            assert receive(child.stdout) == {"ready": True}
        send(leaves["b"].stdin, {"ask": False})
        send(leaves["a"].stdin, {"ask": True})
        outcome = receive(leaves["a"].stdout)
        if "error" in outcome:
            print(f"a: request to b failed: {outcome['error']}", flush=True)
        else:
            print(f"a: request to b answered {outcome['status']} {outcome['answer']!r}", flush=True)
        for child in leaves.values():
            send(child.stdin, {"done": True})
        for child in leaves.values():
            child.wait(60)
    finally:
        for child in leaves.values():
            if child.poll() is None:
                child.kill()
                child.wait()
    edge.close()
    del edge
    engine.close()
    return outcome


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--leaf":
        leaf(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        arguments = sys.argv[1:]
        relay = "--no-relay" not in arguments
        homes = [argument for argument in arguments if argument != "--no-relay"]
        result = hub(relay, homes[0] if homes else None)
        if ("status" in result and result["status"] == 200) != relay:
            raise SystemExit("three_nodes: the request did not go as the topology says")
