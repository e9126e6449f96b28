"""Scale-out on PostgreSQL: N Engine processes ingest signed trace batches into one database at
once; events per second for each N, and the ratio to one process from the same rounds (the
counts interleaved in a shuffled order each round). After every run the table is counted: each
event stored exactly once, nothing lost or doubled. With --queue, N processes instead dispatch
one durable outbound queue until none is left, each as a host with eight sends in flight does:
it claims a batch, hands its rows to eight threads whose (empty) sends end at once, and each
thread marks its row delivered as its send ends, so marks of one process meet in the store as a
dispatcher's do; the next claim follows the batch's last mark. Rows per second, each row
delivered once and claimed once. While the workers run, the server's CPU time,
the workers' own and what the server's sessions wait on (pg_stat_activity, sampled; a session idle
between statements waits for its worker) are recorded, to show whether the cluster, something in
it or the workers are the limit. With --sqlite, the baseline: each process ingests the
same batches into an SQLite file of its own (the same parse, verification and rows, no shared
server), which shows how far this machine scales the work itself.

    python3 bench/pg_scaleout.py BUILD_DIR [--procs 1,2,4,8] [--rounds 3] [--batches 40]
                                 [--traces 10] [--components 6] [--cores 0-7]
                                 [--queue [--rows 2000] [--claim 10] [--lean] | --sqlite] [--round-trips]
                                 [--setup-sql SQL] [--row-storage EXTENDED,EXTERNAL]

--lean (with --queue): each count of processes runs both ways in every round, the engine's beside
the lean form of the same dispatch on the same table (the claim of the 28 columns with FOR UPDATE
SKIP LOCKED, the claim's sends on the same eight threads, then one guarded mark of its rows; libpq
through ctypes, one session a process), and the table gives the ratios of each round's pair.
--lean-waves: the lean form as a host whose threads each wait for their send's mark, as the
engine's do: a claim's rows sent eight at a time, each wave marked in one statement as it ends
(a claim of ten is then a claim and two marks, the least such a host can write).

--round-trips: after the rounds, one more run of one process under strace, its socket calls
counted: a round trip is a run of sends to the server that ends in a receive (pipelined
commands sent one after another count once). Its rate is not measured.

--setup-sql: statements run once the schema is made, before the rounds (a storage setting tried
without a migration; with --queue, after the first fill, whose engine makes the schema).
--row-storage: instead of the rounds, the server's time for the event rows alone under each named
storage of the signature columns (row_storage below).

MORVA_TEST_PG_DSN names the database (bench/pg_scaleout.sh starts a throw-away cluster for it).
Worker i runs pinned to the i-th of --cores (round robin)."""

import argparse
import collections
import concurrent.futures
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
IN_FLIGHT = 8  # a queue worker's sends under way at once, as the edge's dispatcher keeps
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))


class LeanPq:
    """The lean form's client: libpq through ctypes, each statement prepared once a session, times
    as text from this process's clock. ctypes lets go of the interpreter lock for each call, as the
    binding does for the engine's."""

    lib = None

    def __init__(self, dsn):
        import ctypes
        if LeanPq.lib is None:
            lib = ctypes.CDLL("libpq.so.5")
            lib.PQconnectdb.restype = ctypes.c_void_p
            lib.PQconnectdb.argtypes = [ctypes.c_char_p]
            lib.PQstatus.argtypes = [ctypes.c_void_p]
            lib.PQerrorMessage.restype = ctypes.c_char_p
            lib.PQerrorMessage.argtypes = [ctypes.c_void_p]
            lib.PQprepare.restype = ctypes.c_void_p
            lib.PQprepare.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int,
                                      ctypes.c_void_p]
            lib.PQexecPrepared.restype = ctypes.c_void_p
            lib.PQexecPrepared.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int,
                                           ctypes.POINTER(ctypes.c_char_p), ctypes.c_void_p, ctypes.c_void_p,
                                           ctypes.c_int]
            lib.PQresultStatus.argtypes = [ctypes.c_void_p]
            lib.PQntuples.argtypes = [ctypes.c_void_p]
            lib.PQgetvalue.restype = ctypes.c_char_p
            lib.PQgetvalue.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
            lib.PQcmdTuples.restype = ctypes.c_char_p
            lib.PQcmdTuples.argtypes = [ctypes.c_void_p]
            lib.PQclear.argtypes = [ctypes.c_void_p]
            lib.PQfinish.argtypes = [ctypes.c_void_p]
            LeanPq.lib = lib
        self.ctypes = ctypes
        self.conn = LeanPq.lib.PQconnectdb(dsn.encode())
        if LeanPq.lib.PQstatus(self.conn) != 0:
            raise SystemExit(f"pg_scaleout: lean connect: {LeanPq.lib.PQerrorMessage(self.conn)}")
        self.prepared = set()

    def run(self, name, sql, params):
        """The statement's result rows' first column and the count of rows it changed."""
        lib = LeanPq.lib
        if name not in self.prepared:
            res = lib.PQprepare(self.conn, name.encode(), sql.encode(), 0, None)
            ok = lib.PQresultStatus(res) == 1  # PGRES_COMMAND_OK
            lib.PQclear(res)
            if not ok:
                raise SystemExit(f"pg_scaleout: lean prepare: {lib.PQerrorMessage(self.conn)}")
            self.prepared.add(name)
        values = (self.ctypes.c_char_p * len(params))(*[v.encode() for v in params])
        res = lib.PQexecPrepared(self.conn, name.encode(), len(params), values, None, None, 0)
        if lib.PQresultStatus(res) not in (1, 2):  # COMMAND_OK, TUPLES_OK
            raise SystemExit(f"pg_scaleout: lean {name}: {lib.PQerrorMessage(self.conn)}")
        first = [lib.PQgetvalue(res, r, 0).decode() for r in range(lib.PQntuples(res))]
        changed = int(lib.PQcmdTuples(res) or 0)
        lib.PQclear(res)
        return first, changed

    def close(self):
        LeanPq.lib.PQfinish(self.conn)


# The lean form: the claim of the 28 columns with FOR UPDATE SKIP LOCKED, and a row's guarded mark.
LEAN_CLAIM = (
    "WITH picked AS (SELECT queue_id FROM morvalens.edge_outbound_queue WHERE status = 'pending' AND "
    "next_attempt_after <= $1 ORDER BY next_attempt_after ASC LIMIT $2 FOR UPDATE SKIP LOCKED) UPDATE "
    "morvalens.edge_outbound_queue q SET status = 'sending', last_attempt_at = $1, attempt_count = "
    "attempt_count + 1, claimed_until = $3, claimed_by = $4 FROM picked WHERE q.queue_id = picked.queue_id "
    "RETURNING q.queue_id::text, sender_key_id, destination_key_id, message_type, edge_schema_version, "
    "envelope_bytes, body_sha256, body_size_bytes, status, enqueued_at, next_attempt_after, last_attempt_at, "
    "transport_delivered_at, delivered_at, abandoned_at, abandoned_reason, attempt_count, max_attempts, "
    "ttl_seconds, last_error_class, last_error_detail, last_transport, requires_ack, ack_timeout_seconds, "
    "ack_envelope_bytes, ack_received_at, claimed_until, claimed_by")
LEAN_MARK = (
    "UPDATE morvalens.edge_outbound_queue SET status = CASE WHEN requires_ack THEN 'awaiting_ack' ELSE "
    "'delivered' END, transport_delivered_at = $1, delivered_at = CASE WHEN requires_ack THEN NULL ELSE "
    "$1::timestamptz END, last_transport = $2, claimed_until = NULL, claimed_by = NULL "
    "WHERE queue_id = ANY($3::uuid[]) AND status = 'sending' AND claimed_by = $4")


def lean_now(ahead=0):
    t = time.time() + ahead
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(t)) + f".{int(t * 1e6) % 1000000:06d}+00"


def lean_dispatch(args, name):
    """The lean form's dispatch: a claim, its rows' (empty) sends on eight threads, and one mark of
    the rows whose sends ended; libpq alone, one session."""
    pq = LeanPq(os.environ["MORVA_TEST_PG_DSN"])
    done = 0
    with concurrent.futures.ThreadPoolExecutor(IN_FLIGHT) as sends:
        while True:
            ids, _ = pq.run("lean_claim", LEAN_CLAIM, [lean_now(), str(args.claim), lean_now(60), name])
            if not ids:
                break
            # With --lean-waves as the engine's host must: the rows past the eight in flight are
            # sent only once the first eight sends' mark is written (their threads wait for it).
            wave = IN_FLIGHT if args.lean_waves else len(ids)
            for first in range(0, len(ids), wave):
                sent = list(sends.map(lambda queue_id: queue_id, ids[first:first + wave]))
                _, changed = pq.run("lean_mark", LEAN_MARK,
                                    [lean_now(), "quic", "{" + ",".join(sent) + "}", name])
                if changed != len(sent):
                    raise SystemExit(f"pg_scaleout: a lean mark changed {changed} of {len(sent)} rows")
            done += len(ids)
    # The session stays until the server's CPU time is read (the worker closes it after).
    return done, [pq]


def core_list(text):
    cores = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        cores.extend(range(int(first), int(last or first) + 1))
    return cores


def psql(dsn, sql):
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    done = subprocess.run(["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d", dsn, "-c", sql],
                          check=True, capture_output=True, text=True, env=env, timeout=120)
    return done.stdout.strip()


def server_cpu_seconds(data_dir):
    """User plus system CPU of the postmaster's children (the server's backends and helpers)."""
    with open(os.path.join(data_dir, "postmaster.pid")) as f:
        postmaster = f.readline().strip()
    ticks = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[1] == postmaster or pid == postmaster:
            ticks += int(fields[11]) + int(fields[12])
    return ticks / os.sysconf("SC_CLK_TCK")


class WaitSampler:
    """pg_stat_activity's wait events of the other client sessions, sampled every 20 ms; a session
    idle between statements (waiting for its worker's next) counts as "idle"."""

    SQL = ("SELECT CASE WHEN state = 'idle' THEN 'idle' ELSE coalesce(wait_event_type, 'CPU') || ':' || "
           "coalesce(wait_event, state) END "
           "FROM pg_stat_activity WHERE backend_type = 'client backend' AND pid <> pg_backend_pid();")

    def __init__(self, dsn):
        script = (self.SQL + "SELECT pg_sleep(0.02);\n") * 3000
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
        self.proc = subprocess.Popen(["psql", "-X", "-q", "-A", "-t", "-d", dsn], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        self.counts = collections.Counter()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        threading.Thread(target=self._feed, args=(script,), daemon=True).start()

    def _feed(self, script):
        try:
            self.proc.stdin.write(script)
            self.proc.stdin.close()
        except (BrokenPipeError, ValueError):
            pass

    def _read(self):
        for line in self.proc.stdout:
            line = line.strip()
            if line:
                self.counts[line] += 1

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.reader.join(timeout=5)
        return self.counts


def worker(args):
    """One process: open an Engine, say ready, do its share on "go", print its figures."""
    os.sched_setaffinity(0, {args.core})
    sys.path.insert(0, os.path.join(os.path.abspath(args.build), "python"))
    import morva_persist as mp

    os.environ["MORVA_DATA_DIR"] = args.data
    engine = None if args.lean else mp.Engine(args.url, f"bench-worker-{args.worker}")
    if args.record:  # a database of its own: the signer's key goes into its directory first
        with open(args.record) as f:
            engine.register_federation_key(f.read())
    bodies = []
    if not args.queue:
        with open(args.bodies, "rb") as f:
            bodies = [b.encode() for b in json.load(f)]
    print("ready", flush=True)
    sys.stdin.readline()
    done = conflicted = 0
    start = time.monotonic()
    before = os.times()
    lean_sessions = []
    if args.lean:
        done, lean_sessions = lean_dispatch(args, f"w{args.worker}")
    elif args.queue:
        name = f"w{args.worker}"

        def sent(row):
            engine.mark_transport_delivered(row["queue_id"], "quic", name)

        with concurrent.futures.ThreadPoolExecutor(IN_FLIGHT) as sends:
            while rows := engine.claim_pending_outbound(args.claim, 60, name):
                for _ in sends.map(sent, rows):  # re-raises a mark's failure
                    pass
                done += len(rows)
    for body in bodies:
        summary = engine.receive_and_persist(body)
        done += summary["trace_events_inserted"]
        conflicted += summary["trace_events_conflicted"]
    end = time.monotonic()
    after = os.times()
    cpu = after.user + after.system - before.user - before.system  # the engine's threads included
    print(json.dumps({"start": start, "end": end, "done": done, "conflicted": conflicted, "cpu": cpu}),
          flush=True)
    sys.stdin.readline()  # the session stays until the server's CPU time is read
    for pq in lean_sessions:
        pq.close()
    if engine is not None:
        engine.close()


def fill_queue(args, url, work):
    """An engine that enqueues --rows rows due now, from the node to one registered peer."""
    import morva_persist as mp
    from signed_batches import local_key_files
    from support import fresh_pubkey_b64

    data = os.path.join(work, "sender")
    os.environ["MORVA_DATA_DIR"] = data
    seed, pq_seed = local_key_files(data)
    engine = mp.Engine(url, "bench-sender", pqc_sweep_on_init=False, local_key_id="node",
                       local_key_path=seed, local_pqc_key_id="node-pq", local_pqc_key_path=pq_seed)
    peer = "bench-peer"
    if not os.path.exists(os.path.join(data, "registered")):
        engine.register_self_federation_key("user", "bench-sender")
        engine.add_peer_record_json(json.dumps({"key_id": peer, "identity_type": "agent",
                                                "pubkey_ed25519_base64": fresh_pubkey_b64()}))
        open(os.path.join(data, "registered"), "w").close()
    me = engine.local_derived_key_id()
    # Emptied, not deleted from: each run starts from the same table, not the last runs' dead rows.
    psql(args.dsn, "TRUNCATE morvalens.edge_outbound_queue")
    due = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 60))
    for i in range(args.rows):
        body = f"row {i}".encode()
        engine.enqueue_outbound(sender_key_id=me, destination_key_id=peer, message_type="Hello",
                                edge_schema_version="1", envelope_bytes=b"env:" + body,
                                body_sha256=hashlib.sha256(body).digest(), body_size_bytes=len(body),
                                requires_ack=False, max_attempts=3, ttl_seconds=3600,
                                initial_next_attempt_after_rfc3339=due, ack_timeout_seconds=None)
    # With statistics, as autovacuum leaves a live queue's table (a run is over before it would).
    psql(args.dsn, "ANALYZE morvalens.edge_outbound_queue")
    engine.close()
    mp.reset_engine()


def sqlite_counts(paths):
    """Rows and distinct conflict keys of trace_events over the workers' own SQLite files."""
    import sqlite3
    stored = distinct = 0
    for path in paths:
        with sqlite3.connect(path) as db:
            a, b = db.execute("SELECT count(*), count(DISTINCT agent_id_hash || '|' || trace_id || '|' || "
                              "thought_id || '|' || event_type || '|' || attempt_index || '|' || ts) "
                              "FROM trace_events").fetchone()
        stored, distinct = stored + a, distinct + b
    return stored, distinct


def round_trips(trace):
    """Round trips and sends to the server in the strace log `trace`, between the worker's reading
    of "go" and of "bye" (its ingest, the results printed)."""
    trips = sends = 0
    last = None
    counting = False
    with open(trace) as f:
        for line in f:
            call = line.split(None, 1)[-1]
            if call.startswith('read(0, "go'):
                counting = True
            elif call.startswith('read(0, "bye'):
                break
            kind = "send" if call.startswith("sendto(") else "recv" if call.startswith("recvfrom(") else None
            if not counting or kind is None or "EAGAIN" in call:
                continue
            sends += kind == "send"
            trips += kind == "send" and last != "send"
            last = kind
    return trips, sends


def run(args, n, files, url, work, trace_to=None, lean=False):
    args.runs = getattr(args, "runs", 0) + 1
    if args.queue:
        fill_queue(args, url, work)
        if args.setup_sql and args.runs == 1:  # the schema is made by the first fill's engine
            psql(args.dsn, args.setup_sql)
    elif not args.sqlite:
        psql(args.dsn, "TRUNCATE morvalens.trace_events, morvalens.trace_llm_calls")
    procs = []
    databases = []
    for i in range(n):
        data = os.path.join(work, f"run-{args.runs}" if args.sqlite else "", f"worker-{i}")
        os.makedirs(data, exist_ok=True)
        worker_url = url
        if args.sqlite:
            databases.append(os.path.join(data, "engine.db"))
            worker_url = f"sqlite:///{databases[-1]}"
        command = [sys.executable, os.path.abspath(__file__), args.build, "--worker", str(i), "--core",
                   str(args.cores[i % len(args.cores)]), "--url", worker_url, "--data", data]
        command += ["--queue", "--claim", str(args.claim)] if args.queue else ["--bodies", files[i]]
        if lean:
            command += ["--lean"] + (["--lean-waves"] if args.lean_waves else [])
        if args.sqlite:
            command += ["--record", args.record]
        if trace_to:
            command = ["strace", "-qq", "-f", "-e", "trace=sendto,recvfrom,read", "-o", trace_to] + command
        procs.append(subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
    for p in procs:
        if p.stdout.readline().strip() != "ready":
            raise SystemExit("pg_scaleout: a worker did not start")
    sampler = None if args.sqlite else WaitSampler(args.dsn)
    cpu_before = server_cpu_seconds(args.pg_data) if args.pg_data and not args.sqlite else None
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()
    results = [json.loads(p.stdout.readline()) for p in procs]
    cpu_after = server_cpu_seconds(args.pg_data) if cpu_before is not None else None
    waits = sampler.stop() if sampler else collections.Counter()
    for p in procs:
        p.stdin.write("bye\n")
        p.stdin.flush()
        p.wait()
        if p.returncode != 0:
            raise SystemExit(f"pg_scaleout: a worker failed ({p.returncode})")
    seconds = max(r["end"] for r in results) - min(r["start"] for r in results)
    done = sum(r["done"] for r in results)
    if args.queue:
        expected = args.rows
        stored, distinct = psql(args.dsn, "SELECT count(*) FILTER (WHERE status = 'delivered'), "
                                          "count(*) FILTER (WHERE attempt_count = 1) "
                                          "FROM morvalens.edge_outbound_queue").split("|")
        what = "delivered rows (claimed once)"
    elif args.sqlite:
        expected = n * args.batches * args.traces * args.components
        stored, distinct = sqlite_counts(databases)
        what = "rows (distinct)"
    else:
        expected = n * args.batches * args.traces * args.components
        stored, distinct = psql(args.dsn, "SELECT count(*), count(DISTINCT (agent_id_hash, trace_id, "
                                          "thought_id, event_type, attempt_index, ts)) "
                                          "FROM morvalens.trace_events").split("|")
        what = "rows (distinct)"
    if int(stored) != expected or int(distinct) != expected or done != expected:
        raise SystemExit(f"pg_scaleout: {n} processes: {stored} {what.split()[0]}, {distinct} "
                         f"{what}, {done} reported, of {expected}")
    cpu = None if cpu_before is None else (cpu_after - cpu_before) / seconds
    workers_cpu = sum(r["cpu"] for r in results) / expected
    return expected / seconds, cpu, waits, workers_cpu


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--procs", default="1,2,4,8")
    parser.add_argument("--rounds", type=int, default=3)
    # Runs of well under a second would weigh the processes' start: 40 batches, 2,000 queue rows.
    parser.add_argument("--batches", type=int, default=40)
    parser.add_argument("--traces", type=int, default=10)
    parser.add_argument("--components", type=int, default=6)
    parser.add_argument("--cores", type=core_list, default=list(range(os.cpu_count() or 1)))
    parser.add_argument("--queue", action="store_true")
    parser.add_argument("--rows", type=int, default=20000)
    parser.add_argument("--claim", type=int, default=10)
    parser.add_argument("--sqlite", action="store_true")
    parser.add_argument("--lean", action="store_true")
    parser.add_argument("--lean-waves", action="store_true")
    parser.add_argument("--round-trips", action="store_true")
    parser.add_argument("--setup-sql")
    parser.add_argument("--row-storage")
    parser.add_argument("--record")
    parser.add_argument("--worker", type=int)
    parser.add_argument("--core", type=int)
    parser.add_argument("--bodies")
    parser.add_argument("--url")
    parser.add_argument("--data")
    args = parser.parse_args()
    if args.worker is not None:
        return worker(args)

    if args.lean and not args.queue:
        raise SystemExit("pg_scaleout: --lean is the queue's baseline")
    if args.sqlite and args.queue:
        raise SystemExit("pg_scaleout: --sqlite is the trace ingest's baseline, not the queue's")
    args.dsn = os.environ.get("MORVA_TEST_PG_DSN")
    if not args.dsn and not args.sqlite:
        raise SystemExit("pg_scaleout: MORVA_TEST_PG_DSN is not set")
    os.environ.setdefault("MORVA_PERSIST_KEYRING_PATH_OK", "1")  # throw-away data directories
    args.pg_data = os.environ.get("MORVA_BENCH_PG_DATA")  # the cluster's data directory, for its CPU
    counts = [int(n) for n in args.procs.split(",")]
    from support import as_postgres_url

    sys.path.insert(0, os.path.join(os.path.abspath(args.build), "python"))
    import morva_persist as mp
    from signed_batches import AGENT_KEY_ID, signed_body, signed_key_record, signer_engine

    # The baseline's files go to memory where there is a tmpfs: it is to show the work's own
    # curve, not the disk's.
    memory = "/dev/shm" if args.sqlite and os.path.isdir("/dev/shm") else None
    work = tempfile.mkdtemp(prefix="morva-scaleout-", dir=memory)
    url = f"sqlite:///{work}/signer.db" if args.sqlite else as_postgres_url(args.dsn)
    files = []
    if not args.queue:
        signer = signer_engine(mp, url, os.path.join(work, "signer"))
        if args.sqlite:
            args.record = os.path.join(work, "key-record.json")
            with open(args.record, "w") as f:
                f.write(signed_key_record(signer, AGENT_KEY_ID, {"agent": AGENT_KEY_ID, "purpose": "bench"}))
        for w in range(max(counts)):
            bodies = [signed_body(signer, f"w{w}-b{b}", args.traces, args.components).decode()
                      for b in range(args.batches)]
            files.append(os.path.join(work, f"bodies-{w}.json"))
            with open(files[-1], "w") as f:
                json.dump(bodies, f)
        signer.close()
        mp.reset_engine()
        if args.setup_sql and not args.sqlite:
            psql(args.dsn, args.setup_sql)

    work_text = (f"{args.rows} queued rows, claims of {args.claim}" if args.queue else
                 f"{args.batches} batches x {args.traces} traces x {args.components} events a process")
    unit = "rows/s" if args.queue else "events/s"
    if args.sqlite:
        work_text += ", each into an SQLite file of its own"
    try:
        if args.row_storage:
            row_storage(args, files, url, work)
        elif args.lean:
            measure_beside_lean(args, counts, url, work, work_text)
        else:
            measure(args, counts, files, url, work, work_text, unit)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def row_storage(args, files, url, work):
    """The event rows' own work on the server under each storage of the signature columns: one run
    of one process stores its rows, which are kept aside; each round puts them back in one session,
    a statement of 60 rows and a commit at a time as the ingest writes them, under each storage in
    a shuffled order. No client work, no other session: the server's time for the rows alone."""
    run(args, 1, files, url, work)
    columns = psql(args.dsn, "SELECT string_agg(attname, ', ' ORDER BY attnum) FROM pg_attribute WHERE "
                             "attrelid = 'morvalens.trace_events'::regclass AND attnum > 0 AND NOT attisdropped "
                             "AND attname NOT IN ('event_id', 'extracted_features', 'classifications', "
                             "'pipeline_metadata')")
    psql(args.dsn, "DROP TABLE IF EXISTS morva_bench_rows; CREATE TABLE morva_bench_rows AS SELECT "
                   "(row_number() OVER (ORDER BY event_id) - 1) / 60 AS statement, * FROM morvalens.trace_events; "
                   "CREATE INDEX ON morva_bench_rows (statement)")
    rows = int(psql(args.dsn, "SELECT count(*) FROM morva_bench_rows"))
    put_back = ("DO $$ BEGIN FOR k IN 0..(SELECT max(statement) FROM morva_bench_rows) LOOP "
                f"INSERT INTO morvalens.trace_events ({columns}) SELECT {columns} FROM morva_bench_rows "
                "WHERE statement = k ON CONFLICT (agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts) "
                "DO NOTHING; COMMIT; END LOOP; END $$")
    storages = args.row_storage.split(",")
    each = collections.defaultdict(list)
    for _ in range(args.rounds):
        random.shuffle(storages)
        for storage in storages:
            psql(args.dsn, f"ALTER TABLE morvalens.trace_events ALTER COLUMN signature_ml_dsa_65 SET STORAGE {storage}, "
                           f"ALTER COLUMN pubkey_ml_dsa_65 SET STORAGE {storage}; "
                           "TRUNCATE morvalens.trace_events; CHECKPOINT")
            start = time.monotonic()
            psql(args.dsn, put_back)
            each[storage].append((time.monotonic() - start) / rows * 1e6)
            if int(psql(args.dsn, "SELECT count(*) FROM morvalens.trace_events")) != rows:
                raise SystemExit("pg_scaleout: the rows put back are not all stored")
    names = args.row_storage.split(",")
    print(f"{rows} event rows put back, {args.rounds} rounds; wall time an event in one session (µs), "
          f"median and range, and beside {names[0]} (the median of the rounds' own ratios):")
    for storage in names:
        t = sorted(each[storage])
        ratios = sorted(a / b for a, b in zip(each[storage], each[names[0]]))
        print(f"| {storage} | {t[len(t) // 2]:.1f} | {t[0]:.1f}-{t[-1]:.1f} | {ratios[len(ratios) // 2]:.2f} "
              f"({ratios[0]:.2f}-{ratios[-1]:.2f}) |")


def measure(args, counts, files, url, work, work_text, unit):
    """Every count of processes in shuffled rounds, then the table of medians."""
    print(f"load average at start: {os.getloadavg()}; cores {args.cores}; {work_text}")
    if not args.sqlite:  # MORVA_PG_BIN may run the cluster on another server build
        print(f"server: PostgreSQL {psql(args.dsn, 'SHOW server_version')}")
    rates = collections.defaultdict(list)
    cpus = collections.defaultdict(list)
    owns = collections.defaultdict(list)
    waits = collections.defaultdict(collections.Counter)
    for r in range(args.rounds):
        order = counts[:]
        random.shuffle(order)
        for n in order:
            rate, cpu, sampled, own = run(args, n, files, url, work)
            owns[n].append(own)
            rates[n].append(rate)
            cpus[n].append(cpu)
            waits[n].update(sampled)
            print(f"round {r} procs {n}: {rate:.0f} {unit}, server CPU "
                  f"{'n/a' if cpu is None else f'{cpu:.2f} cores'}", flush=True)
    print(f"load average at end: {os.getloadavg()}")
    base = sorted(rates[1])[len(rates[1]) // 2] if 1 in rates else None
    what = unit.split("/")[0][:-1]  # "event" or "row"
    a_what = f"a{'n' if what[0] in 'aeiou' else ''} {what}"
    print(f"| processes | {unit} (median) | x one process (median of rounds) | server CPU (cores) "
          f"| server CPU {a_what} (µs, median) | workers' CPU {a_what} (µs, median) |")
    print("|---|---|---|---|---|---|")
    for n in counts:
        median = sorted(rates[n])[len(rates[n]) // 2]
        ratio = "" if base is None else sorted(a / b for a, b in zip(rates[n], rates[1]))[len(rates[n]) // 2]
        cpu = [c for c in cpus[n] if c is not None]
        cpu_text = f"{sorted(cpu)[len(cpu) // 2]:.2f}" if cpu else "n/a"
        each = sorted(c / rate * 1e6 for c, rate in zip(cpus[n], rates[n]) if c is not None)
        each_text = f"{each[len(each) // 2]:.1f}" if each else "n/a"
        own = sorted(owns[n])[len(owns[n]) // 2] * 1e6
        print(f"| {n} | {median:.0f} | {ratio if ratio == '' else f'{ratio:.2f}'} | {cpu_text} | {each_text} "
              f"| {own:.1f} |")
    for n in counts if not args.sqlite else []:
        idle = waits[n].pop("idle", 0)
        total = sum(waits[n].values()) or 1
        top = ", ".join(f"{k} {100 * v / total:.0f}%" for k, v in waits[n].most_common(6))
        print(f"waits at {n} processes: {top}; idle between statements "
              f"{100 * idle / ((idle + sum(waits[n].values())) or 1):.0f}% of all samples")
    if args.round_trips and not args.sqlite:
        trace = os.path.join(work, "round-trips.strace")
        run(args, 1, files, url, work, trace_to=trace)
        trips, sends = round_trips(trace)
        per = args.rows / args.claim if args.queue else args.batches
        print(f"round trips (one process under strace): {trips / per:.2f} a "
              f"{'claim' if args.queue else 'batch'} ({sends / per:.1f} sends)")


def median(values):
    """The middle value; of an even count, the mean of the middle two."""
    v = sorted(values)
    return (v[(len(v) - 1) // 2] + v[len(v) // 2]) / 2


def measure_beside_lean(args, counts, url, work, work_text):
    """The queue's dispatch beside the lean form's, each count of processes both ways in shuffled
    rounds (one sitting, the same table emptied and filled before every run); each ratio is the
    median of the rounds' own (morva over lean: rows a second, and the server's CPU a row)."""
    print(f"load average at start: {os.getloadavg()}; cores {args.cores}; {work_text}; beside the lean form")
    print(f"server: PostgreSQL {psql(args.dsn, 'SHOW server_version')}")
    rates = collections.defaultdict(list)
    each = collections.defaultdict(list)
    owns = collections.defaultdict(list)
    for r in range(args.rounds):
        order = [(n, lean) for n in counts for lean in (False, True)]
        random.shuffle(order)
        for n, lean in order:
            rate, cpu, _, own = run(args, n, [], url, work, lean=lean)
            rates[n, lean].append(rate)
            each[n, lean].append(cpu / rate * 1e6 if cpu is not None else float("nan"))
            owns[n, lean].append(own * 1e6)
            print(f"round {r} procs {n} {'lean' if lean else 'morva'}: {rate:.0f} rows/s, server CPU "
                  f"{'n/a' if cpu is None else f'{cpu:.2f} cores'}", flush=True)
    print(f"load average at end: {os.getloadavg()}")
    print("| processes | rows/s morva / lean (medians) | morva over lean | server CPU a row morva / lean (µs) "
          "| morva over lean | workers' CPU a row morva / lean (µs) |")
    print("|---|---|---|---|---|---|")
    for n in counts:
        m, l = (n, False), (n, True)
        rate_ratio = median(a / b for a, b in zip(rates[m], rates[l]))
        cpu_ratio = median(a / b for a, b in zip(each[m], each[l]))
        print(f"| {n} | {median(rates[m]):.0f} / {median(rates[l]):.0f} | {rate_ratio:.2f} "
              f"({min(a / b for a, b in zip(rates[m], rates[l])):.2f}-"
              f"{max(a / b for a, b in zip(rates[m], rates[l])):.2f}) "
              f"| {median(each[m]):.1f} / {median(each[l]):.1f} | {cpu_ratio:.2f} "
              f"| {median(owns[m]):.1f} / {median(owns[l]):.1f} |")


if __name__ == "__main__":
    main()
