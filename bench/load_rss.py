"""A long load run of both modules in one process, sampling its resident memory, threads and open
file descriptors to a CSV: an Engine on SQLite and an Edge on it, with client threads each doing
the usual mix in turn (a signed trace batch ingested, a blob put and read back, a durable enqueue,
a signed envelope dispatched inbound). Not part of the test command.

    PYTHONPATH=build/release/python taskset -c 6,7 python3 bench/load_rss.py --minutes 30 --csv rss.csv

Each sample row: elapsed seconds, RSS and its high-water mark (KiB), threads, fds, and the
operations done so far. A refused operation stops the run: the load must be all good work. The
run's database (about a gigabyte after 30 minutes) is removed at the end."""

import argparse
import base64
import csv
import hashlib
import json
import os
import shutil
import tempfile
import threading
import time
import uuid

import morva_edge
import morva_persist
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey


def b64(data):
    return base64.b64encode(data).decode()


def proc_status():
    fields = {}
    with open("/proc/self/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            fields[name] = value.split()
    return int(fields["VmRSS"][0]), int(fields["VmHWM"][0]), int(fields["Threads"][0])


def secret_file(path):
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as out:
        out.write(os.urandom(32))
    return path


def rfc3339(seconds_from_now):
    stamp = time.gmtime(time.time() + seconds_from_now)
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", stamp)


class Load:
    def __init__(self, home):
        self.engine = morva_persist.Engine(
            f"sqlite:///{home}/node.db", "node-key", local_key_id="node", local_key_path=secret_file(f"{home}/ed"),
            local_pqc_key_id="node-pq", local_pqc_key_path=secret_file(f"{home}/pq"))
        self.edge = morva_edge.init_edge_runtime(self.engine, os.path.join(home, "identity"),
                                                 listen_addr="127.0.0.1:0", hybrid_policy="ed25519_fallback")
        self.me = self.engine.register_self_federation_key("agent", "load-node")
        # One outside sender for the inbound envelopes and one peer the durable rows are for.
        self.sender_seed = os.urandom(32)
        self.sender = f"sender-{uuid.uuid4().hex[:12]}"
        self.peer = f"peer-{uuid.uuid4().hex[:12]}"
        for key_id, seed in ((self.sender, self.sender_seed), (self.peer, os.urandom(32))):
            public = Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
                serialization.Encoding.Raw, serialization.PublicFormat.Raw)
            self.engine.add_peer_record_json(json.dumps(
                {"key_id": key_id, "identity_type": "agent", "pubkey_ed25519_base64": b64(public)}))
        self.counts = {"traces": 0, "blobs": 0, "enqueued": 0, "dispatched": 0}
        self.lock = threading.Lock()

    def count(self, name):
        with self.lock:
            self.counts[name] += 1

    def trace_batch(self, n):
        trace = {
            "trace_id": f"load-{uuid.uuid4().hex}", "thought_id": f"thought-{n}", "task_id": "task-load",
            "agent_id_hash": "load-agent", "started_at": "2026-03-01T10:00:00Z",
            "completed_at": "2026-03-01T10:00:02Z", "trace_level": "generic", "trace_schema_version": "2.7.0",
            "signature": b64(bytes(64)), "signature_key_id": self.me,
            "components": [{"component_type": "observation", "event_type": "THOUGHT_START",
                            "timestamp": "2026-03-01T10:00:00Z", "data": {"attempt_index": 0, "n": n}}],
        }
        batch = {"events": [{"event_type": "complete_trace", "trace_level": "generic", "trace": trace}],
                 "batch_timestamp": "2026-03-01T10:00:10Z", "consent_timestamp": "2026-02-01T00:00:00Z",
                 "trace_level": "generic", "trace_schema_version": "2.7.0"}
        signed = base64.b64decode(self.engine.debug_canonicalize(json.dumps(batch).encode())[0]["canonical_9field_b64"])
        classical = self.engine.local_sign(signed)
        trace["signature"] = b64(classical)
        trace["signature_ml_dsa_65"] = b64(self.engine.local_pqc_sign(signed + classical))
        return json.dumps(batch).encode()

    def one_round(self, worker, n):
        summary = self.engine.receive_and_persist(self.trace_batch(n))
        assert summary["trace_events_inserted"] == 1, summary
        self.count("traces")

        data = f"{worker}:{n}:{uuid.uuid4().hex}".encode()
        sha = hashlib.sha256(data).hexdigest()
        self.engine.put_blob_signing(sha, b64(data), None, None, self.me, rfc3339(0), str(uuid.uuid4()))
        assert self.engine.get_blob_json(sha) == '{"inline":"%s"}' % b64(data)
        self.count("blobs")

        body = data
        queue_id = self.engine.enqueue_outbound(
            self.me, self.peer, "OpaqueEvent", "v2_0_0", b"load:" + body, hashlib.sha256(body).digest(), len(body),
            False, 3, 120, rfc3339(0))
        assert queue_id
        self.count("enqueued")

        envelope = self.edge.build_signed_inbound_envelope(
            self.sender, self.sender_seed, self.me, "OpaqueEvent", json.dumps({"kind": 7, "payload": [n % 256]}))
        outcome = self.edge.dispatch_inbound_bytes(envelope)["outcome"]
        assert outcome == "received", outcome
        self.count("dispatched")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=30.0)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--interval", type=float, default=30.0, help="seconds between samples")
    parser.add_argument("--csv", default="load_rss.csv")
    args = parser.parse_args()

    home = tempfile.mkdtemp(prefix="morva-load-")
    os.environ["MORVA_DATA_DIR"] = home
    load = Load(home)
    stop = threading.Event()
    failures = []

    def client(worker):
        n = 0
        try:
            while not stop.is_set():
                load.one_round(worker, n)
                n += 1
        except BaseException as e:  # noqa: BLE001 - any refusal ends the run and is reported
            failures.append(f"client {worker}: {type(e).__name__}: {e}")
            stop.set()

    start = time.monotonic()
    clients = [threading.Thread(target=client, args=(w,), name=f"client-{w}") for w in range(args.threads)]
    for c in clients:
        c.start()
    with open(args.csv, "w", newline="") as out:
        rows = csv.writer(out)
        rows.writerow(["elapsed_s", "rss_kib", "hwm_kib", "threads", "fds", *load.counts])
        deadline = start + args.minutes * 60
        while True:
            now = time.monotonic()
            rss, hwm, threads = proc_status()
            with load.lock:
                counts = list(load.counts.values())
            rows.writerow([round(now - start), rss, hwm, threads, len(os.listdir("/proc/self/fd")), *counts])
            out.flush()
            if now >= deadline or stop.is_set():
                break
            stop.wait(min(args.interval, max(0.0, deadline - now)))
    stop.set()
    for c in clients:
        c.join()
    del load.edge
    load.engine.close()
    shutil.rmtree(home, ignore_errors=True)
    if failures:
        raise SystemExit("\n".join(failures))


if __name__ == "__main__":
    main()
