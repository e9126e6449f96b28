"""Attacks on the HTTPS listener of a whole edge (an Engine on SQLite, an edge with its HTTPS
endpoint on a development certificate) in a process of its own, from clients on loopback
addresses; the server's resident memory is sampled from /proc. Not part of the test command.

    PYTHONPATH=build/release/python python3 bench/https_attack.py hold --addresses 3 --seconds 100
    PYTHONPATH=build/release/python python3 bench/https_attack.py bodies --threads 16 --seconds 90
    PYTHONPATH=build/release/python python3 bench/https_attack.py share --addresses 256

`hold`: 128 TLS connections from 127.0.0.2 on (as many addresses as asked, the connections
spread over them) each post an 8,000,000-byte body at 6,000 B/s, above the minimum rate, and
open a new connection whenever one is closed; a legitimate client on 127.0.0.1 posts a small
body every two seconds with a 5 s timeout (connect, handshake and answer). Prints the probes
answered, their slowest, and the attacker connections closed.

`bodies`: threads (spread over as many addresses from 127.0.0.1 on as asked) each post a
complete 7 MB envelope addressed to the edge's own key id and signed by a key the edge does not
know, over and over; prints the answers by status, the server's RSS before, at its peak and a
minute after the load ends.

`share`: one connection from each of as many addresses from 127.0.0.2 on posts an 8,000,000-byte
body a few bytes at a time (100 B/s, reconnecting whenever closed) while a client on 127.0.0.1
posts whole 2 MB bodies, then whole 6 MB ones, one after the other; prints how many of its
uploads were answered by the edge (any status but 503) and how many were refused 503."""

import argparse
import collections
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

# The edge under attack (argv: its home, its HTTPS port; "mint" and the edge's key id after them:
# only write an envelope to that key id, from an edge of its own, so the server's memory starts
# clean). The server prints its key id once it listens.
SERVE = r"""
import json, os, sys, time
import morva_edge, morva_persist
home, port = sys.argv[1], int(sys.argv[2])
mint = len(sys.argv) > 3
seed = os.path.join(home, "edge.seed" + (".mint" if mint else ""))
with open(os.open(seed, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
    f.write(os.urandom(32))
os.environ["MORVA_DATA_DIR"] = os.path.join(home, "mint") if mint else home
os.makedirs(os.environ["MORVA_DATA_DIR"], exist_ok=True)
engine = morva_persist.Engine(f"sqlite:///{os.environ['MORVA_DATA_DIR']}/node.db", "node-key",
                              local_key_id="edge", local_key_path=seed)
extra = {} if mint else {"https_listen_addr": f"127.0.0.1:{port}", "https_dev_self_signed": True}
edge = morva_edge.init_edge_runtime(engine, os.path.join(os.environ["MORVA_DATA_DIR"], "identity"),
                                    listen_addr="127.0.0.1:0", hybrid_policy="ed25519_fallback", **extra)
if mint:
    # About 7 MB of envelope: a payload of 2,000,000 bytes written as a JSON list of numbers.
    envelope = edge.build_signed_inbound_envelope(
        "unknown-signer", os.urandom(32), sys.argv[4], "OpaqueEvent",
        json.dumps({"kind": 40, "payload": list(os.urandom(2_000_000))}))
    with open(os.path.join(home, "envelope.json"), "wb") as f:
        f.write(envelope)
    sys.exit(0)
print("ready", edge.signer_key_id(), flush=True)
sys.stdin.read()
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


CONTEXT = ssl.create_default_context()
CONTEXT.check_hostname = False
CONTEXT.verify_mode = ssl.CERT_NONE
CONTEXT.set_alpn_protocols(["http/1.1"])


def connect(port, source, timeout):
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))
    return CONTEXT.wrap_socket(raw)


def head(length):
    return f"POST /edge/inbound HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: {length}\r\n\r\n".encode()


def status_of(conn):
    answer = b""
    while b"\r\n" not in answer:
        chunk = conn.recv(4096)
        if not chunk:
            break
        answer += chunk
    line = answer.split(b"\r\n", 1)[0].decode(errors="replace")
    return int(line.split()[1]) if line.startswith("HTTP/1.1 ") else 0


class Server:
    def __init__(self):
        self.home = tempfile.mkdtemp(prefix="morva-https-attack-")
        self.port = free_port()
        self.process = subprocess.Popen([sys.executable, "-c", SERVE, self.home, str(self.port)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True)
        ready, self.key_id = self.process.stdout.readline().split()
        assert ready == "ready"
        subprocess.run([sys.executable, "-c", SERVE, self.home, "0", "mint", self.key_id], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(os.path.join(self.home, "envelope.json"), "rb") as f:
            self.envelope = f.read()

    def rss(self):
        return rss_mib(self.process.pid)

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)
        subprocess.run(["rm", "-rf", self.home], check=False)


def hold(args):
    server = Server()
    stop = threading.Event()
    closed = collections.Counter()
    sources = [f"127.0.0.{2 + i}" for i in range(args.addresses)]

    def attacker(i):
        source = sources[i % len(sources)]
        while not stop.is_set():
            try:
                conn = connect(server.port, source, 30)
                conn.sendall(head(8_000_000))
                sent = 0
                while not stop.is_set() and sent < 8_000_000:
                    conn.sendall(b"a" * 6000)
                    sent += 6000
                    time.sleep(1)
            except OSError:
                pass
            if not stop.is_set():
                closed["attacker connections closed"] += 1
                time.sleep(0.1)

    threads = [threading.Thread(target=attacker, args=(i,), daemon=True) for i in range(128)]
    for t in threads:
        t.start()
    time.sleep(5)  # every slot taken
    probes = []
    until = time.monotonic() + args.seconds
    while time.monotonic() < until:
        started = time.monotonic()
        try:
            conn = connect(server.port, "127.0.0.1", 5)
            conn.settimeout(max(0.1, 5 - (time.monotonic() - started)))
            conn.sendall(head(1) + b"x")
            status = status_of(conn)
            conn.close()
        except OSError as e:
            status = type(e).__name__
        probes.append((status, time.monotonic() - started))
        time.sleep(max(0, 2 - (time.monotonic() - started)))
    stop.set()
    answered = [took for status, took in probes if isinstance(status, int) and status != 0]
    print(json.dumps({"addresses": args.addresses, "probes": len(probes), "answered": len(answered),
                      "statuses": dict(collections.Counter(str(s) for s, _ in probes)),
                      "slowest_answer_s": round(max(answered), 2) if answered else None,
                      **closed}))
    server.close()


def bodies(args):
    server = Server()
    time.sleep(2)
    idle = server.rss()
    stop = threading.Event()
    statuses = collections.Counter()

    def poster(i):
        source = f"127.0.0.{1 + i % args.addresses}"
        while not stop.is_set():
            try:
                conn = connect(server.port, source, 60)
                conn.sendall(head(len(server.envelope)) + server.envelope)
                statuses[status_of(conn)] += 1
                conn.close()
            except OSError as e:
                statuses[type(e).__name__] += 1

    threads = [threading.Thread(target=poster, args=(i,), daemon=True) for i in range(args.threads)]
    for t in threads:
        t.start()
    peak = idle
    until = time.monotonic() + args.seconds
    while time.monotonic() < until:
        peak = max(peak, server.rss())
        time.sleep(0.2)
    stop.set()
    for t in threads:
        t.join(timeout=120)
    after = []
    for _ in range(60):
        time.sleep(1)
        after.append(server.rss())
    print(json.dumps({"threads": args.threads, "addresses": args.addresses, "envelope_bytes": len(server.envelope),
                      "answers": {str(k): v for k, v in statuses.items()}, "idle_mib": round(idle, 1),
                      "peak_mib": round(peak, 1), "after_10s_mib": round(after[9], 1),
                      "after_60s_mib": round(after[-1], 1)}))
    server.close()


def share(args):
    server = Server()
    stop = threading.Event()
    closed = collections.Counter()

    def trickler(i):
        source = f"127.0.0.{2 + i}" if i < 253 else f"127.0.1.{i - 251}"
        while not stop.is_set():
            try:
                conn = connect(server.port, source, 30)
                conn.sendall(head(8_000_000))
                while not stop.is_set():
                    conn.sendall(b"a" * 100)
                    time.sleep(1)
            except OSError:
                pass
            if not stop.is_set():
                closed["trickler connections closed"] += 1
                time.sleep(0.5)

    threads = [threading.Thread(target=trickler, args=(i,), daemon=True) for i in range(args.addresses)]
    for t in threads:
        t.start()
    time.sleep(10)  # every slot taken, the queue full
    results = {}
    for size, count in ((2_000_000, 20), (6_000_000, 8)):
        statuses = collections.Counter()
        slowest = 0.0
        for _ in range(count):
            started = time.monotonic()
            try:
                conn = connect(server.port, "127.0.0.1", 60)
                conn.sendall(head(size) + b"x" * size)
                statuses[status_of(conn)] += 1
                conn.close()
            except OSError as e:
                statuses[type(e).__name__] += 1
            slowest = max(slowest, time.monotonic() - started)
        results[f"{size // 1_000_000} MB"] = {"answered": sum(v for k, v in statuses.items() if k not in (503, 0) and isinstance(k, int)),
                                              "of": count, "statuses": {str(k): v for k, v in statuses.items()},
                                              "slowest_s": round(slowest, 2)}
    stop.set()
    print(json.dumps({"addresses": args.addresses, **results, **closed}))
    server.close()


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="attack", required=True)
    h = sub.add_parser("hold")
    h.add_argument("--addresses", type=int, default=3)
    h.add_argument("--seconds", type=float, default=100)
    b = sub.add_parser("bodies")
    b.add_argument("--threads", type=int, default=16)
    b.add_argument("--seconds", type=float, default=90)
    b.add_argument("--addresses", type=int, default=1)
    s = sub.add_parser("share")
    s.add_argument("--addresses", type=int, default=256)
    args = parser.parse_args()
    {"hold": hold, "bodies": bodies, "share": share}[args.attack](args)


if __name__ == "__main__":
    main()
