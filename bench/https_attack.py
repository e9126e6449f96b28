"""Attacks on the HTTPS listener of a whole edge (an Engine on SQLite, an edge with its HTTPS
endpoint on a development certificate) in a process of its own, from clients on loopback
addresses; the server's resident memory is sampled from /proc. Not part of the test command.

    PYTHONPATH=build/release/python python3 bench/https_attack.py hold --addresses 3 --seconds 100
    PYTHONPATH=build/release/python python3 bench/https_attack.py bodies --threads 16 --seconds 90

`hold`: 128 TLS connections from 127.0.0.2 on (as many addresses as asked, the connections
spread over them) each post an 8,000,000-byte body at 6,000 B/s, above the minimum rate, and
open a new connection whenever one is closed; a legitimate client on 127.0.0.1 posts a small
body every two seconds with a 5 s timeout (connect, handshake and answer). Prints the probes
answered, their slowest, and the attacker connections closed.

`bodies`: threads on 127.0.0.1 each post a complete 8 MB envelope-shaped body (signed by a key
the edge does not know) over and over; prints the answers by status, the server's RSS before,
at its peak and a minute after the load ends."""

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

# The edge under attack (argv: its home, its HTTPS port; "mint" as a third: only write the
# envelope, from an edge of its own, so the server's memory starts clean).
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
        "unknown-signer", os.urandom(32), "edge", "OpaqueEvent",
        json.dumps({"kind": 40, "payload": list(os.urandom(2_000_000))}))
    with open(os.path.join(home, "envelope.json"), "wb") as f:
        f.write(envelope)
    sys.exit(0)
print("ready", flush=True)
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
        subprocess.run([sys.executable, "-c", SERVE, self.home, "0", "mint"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.process = subprocess.Popen([sys.executable, "-c", SERVE, self.home, str(self.port)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True)
        assert self.process.stdout.readline().strip() == "ready"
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

    def poster():
        while not stop.is_set():
            try:
                conn = connect(server.port, "127.0.0.1", 60)
                conn.sendall(head(len(server.envelope)) + server.envelope)
                statuses[status_of(conn)] += 1
                conn.close()
            except OSError as e:
                statuses[type(e).__name__] += 1

    threads = [threading.Thread(target=poster, daemon=True) for _ in range(args.threads)]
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
    print(json.dumps({"threads": args.threads, "envelope_bytes": len(server.envelope),
                      "answers": {str(k): v for k, v in statuses.items()}, "idle_mib": round(idle, 1),
                      "peak_mib": round(peak, 1), "after_10s_mib": round(after[9], 1),
                      "after_60s_mib": round(after[-1], 1)}))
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
    args = parser.parse_args()
    hold(args) if args.attack == "hold" else bodies(args)


if __name__ == "__main__":
    main()
