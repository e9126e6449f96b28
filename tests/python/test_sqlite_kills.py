"""A writer killed with SIGKILL at a random instant of each kind of write the engine does on SQLite
leaves the file whole and keeps what it acknowledged. A parent builds a small store (two agents'
keys, their signed traces, queue rows, a retention policy, cached blobs) and closes it; for each kill
a child process opens a copy and runs one kind of write in a loop, logging one line after each write
returns; the parent kills it once it has acknowledged a random number of writes, a random part of a
write later. Then `PRAGMA integrity_check` runs from a process that does not load the engine, and the
reopened engine must hold every acknowledged write; an erasure must be whole (its rows gone, one
audit row with its exact counts) or not begun.

MORVA_KILL_SEED replays a run (each failure names its seed); MORVA_KILLS_PER_KIND sets the kills
per kind. scripts/sqlite-kill-campaign runs the same kills at scale."""

import base64
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import time
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest

from support import b64, ended, native_stacks, sqlite_sql, unique
from test_attestation_methods import signed_attestation
from test_grants_goals_erasure import register
from test_outbound_queue import Queue, open_engine, rfc3339

HERE = Path(__file__).resolve().parent
SEED = int(os.environ.get("MORVA_KILL_SEED") or random.SystemRandom().randrange(1 << 32))
KILLS_PER_KIND = int(os.environ.get("MORVA_KILLS_PER_KIND", "3"))

# The store every kill starts from. Agent A's traces are the erasures' subject and what retention
# prunes: BASE_BATCHES batches, batch h dated hour 10+h of BASE_DAY, trace n at minute n.
BASE_DAY = "2026-03-01"
BASE_BATCHES = int(os.environ.get("MORVA_KILL_BASE_BATCHES", "4"))
BASE_TRACES, BASE_EVENTS = 50, 5
B_TRACES, B_EVENTS = 30, 5  # agent B: never touched by any kind of write
SWEPT_ROWS = 300  # queue rows each sweep has to turn
CACHED_BLOBS = 40  # blobs the eviction sweep has to evict, a budget at a time
# A 50-trace batch of events this large dirties more pages than SQLite's page cache holds, so
# its transaction spills frames to the log before it commits.
LARGE_NOTE = 6000
SMALL_NOTE = 200
RETENTION_STEP = 20  # minutes of agent A's events each retention pass removes
WAL_CHECKPOINT_PAGES = 1000  # the log length past which the engine checkpoints it


# ---- stores and writes ---------------------------------------------------------------------------


def trace_batch(engine, key_id, agent, stamps, note):
    """A batch of signed traces, one per list of event times in `stamps`: (body, trace ids)."""
    traces = [{
        "trace_id": unique("trace"), "thought_id": "thought", "task_id": "task", "agent_id_hash": agent,
        "started_at": times[0], "completed_at": times[-1], "trace_level": "detailed",
        "trace_schema_version": "2.7.0", "signature": b64(bytes(64)), "signature_key_id": key_id,
        "components": [{"component_type": "observation", "event_type": "THOUGHT_START", "timestamp": at,
                        "data": {"attempt_index": i, "note": "n" * note}} for i, at in enumerate(times)],
    } for times in stamps]
    batch = {"events": [{"event_type": "complete_trace", "trace_level": "detailed", "trace": t} for t in traces],
             "batch_timestamp": stamps[0][0], "consent_timestamp": "2026-02-01T00:00:00Z",
             "trace_level": "detailed", "trace_schema_version": "2.7.0"}
    for trace, shape in zip(traces, engine.debug_canonicalize(json.dumps(batch).encode())):
        signed = base64.b64decode(shape["canonical_9field_b64"])
        ed = engine.local_sign(signed)
        trace["signature"] = b64(ed)
        trace["signature_ml_dsa_65"] = b64(engine.local_pqc_sign(signed + ed))
    return json.dumps(batch).encode(), [t["trace_id"] for t in traces]


def stamps_of(day, hour, traces, events):
    return [[f"{day}T{hour:02d}:{n:02d}:{i:02d}Z" for i in range(events)] for n in range(traces)]


def cutoff_at(minutes):
    """Retention's cutoff `minutes` after the first of agent A's events."""
    return datetime.fromisoformat(f"{BASE_DAY}T10:00:00+00:00") + timedelta(minutes=minutes)


def build_store(directory):
    """The store every kill copies; returns what the kinds and their checks need to know of it."""
    directory.mkdir(parents=True)
    os.environ["MORVA_DATA_DIR"] = str(directory)
    engine = open_engine(directory, "sqlite")
    try:
        q = Queue(engine, "sqlite")
        info = {"me": q.me, "peer": q.peer, "a": unique("agent-a"), "b": unique("agent-b")}
        info["key_a"] = register(engine, unique("key-a"), identity_ref=info["a"])
        info["key_b"] = register(engine, unique("key-b"), identity_ref=info["b"])
        info["traces_a"] = []
        for h in range(BASE_BATCHES):
            stamps = stamps_of(BASE_DAY, 10 + h, BASE_TRACES, BASE_EVENTS)
            body, ids = trace_batch(engine, info["key_a"], info["a"], stamps, SMALL_NOTE)
            engine.receive_and_persist(body)
            info["traces_a"] += ids
        engine.receive_and_persist(trace_batch(engine, info["key_b"], info["b"],
                                               stamps_of("2026-06-01", 10, B_TRACES, B_EVENTS), SMALL_NOTE)[0])
        # Due in a day, living one second: only the TTL sweep turns them.
        far = datetime.now(timezone.utc) + timedelta(days=1)
        info["ttl_rows"] = [q.enqueue(b"ttl", due=far, ttl=1) for _ in range(SWEPT_ROWS)]
        # Claimed for one second: the sweep of ended claims gives them back.
        info["claimed_rows"] = [q.enqueue(b"claimed") for _ in range(SWEPT_ROWS)]
        claimed = q.claim(n=SWEPT_ROWS, seconds=1, worker="setup")
        assert sorted(r["queue_id"] for r in claimed) == sorted(info["claimed_rows"])
        info["claims_end"] = max(datetime.fromisoformat(r["claimed_until"]) for r in claimed).timestamp()
        # Sent, awaiting an acknowledgement for one second: the sweep of lapsed acknowledgements
        # gives them back for another try.
        info["ack_rows"] = [q.enqueue(b"ack", requires_ack=True, ack_timeout=1, max_attempts=5)
                            for _ in range(SWEPT_ROWS)]
        sent = q.claim(n=SWEPT_ROWS, seconds=3600, worker="setup-ack")
        assert sorted(r["queue_id"] for r in sent) == sorted(info["ack_rows"])
        for queue_id in info["ack_rows"]:
            engine.mark_transport_delivered(queue_id, "test", "setup-ack")
        info["ack_waiting"] = engine.outbound_status(info["ack_rows"][0])["status"]
        info["acks_end"] = time.time() + 1
        engine.set_retention("trace_events", 86400, "ts")
        rng = random.Random(SEED)
        info["blobs"] = {}
        for _ in range(CACHED_BLOBS):
            data = rng.randbytes(rng.randrange(16 << 10, 64 << 10))
            sha = hashlib.sha256(data).hexdigest()
            engine.store_blob_local_json(json.dumps({"sha256": sha, "body": {"inline": b64(data)}}))
            info["blobs"][sha] = len(data)
        info["cache_bytes"] = engine.cache_usage_bytes()
        info["events_a"] = count_events(directory, info["a"])
        info["events_b"] = count_events(directory, info["b"])
        assert info["events_a"] == BASE_BATCHES * BASE_TRACES * BASE_EVENTS
    finally:
        engine.close()
    (directory / "store.json").write_text(json.dumps(info))
    return info


def count_events(directory, agent):
    sql = f"SELECT count(*) FROM trace_events WHERE agent_id_hash = '{agent}'"
    return sqlite_sql(directory / "store.db", sql)[0][0]


# Each kind of write: a generator run in the child that does one write at a time and yields, after
# it returned, what it acknowledged (a JSON-able dict; an ingest adds the log's length in pages).


def writes_ingest(traces, note):
    def writes(engine, info, rng, directory):
        hour = 0
        body, ids = trace_batch(engine, info["key_a"], info["a"],
                                stamps_of("2026-09-01", hour, traces, BASE_EVENTS), note)
        while True:
            summary = engine.receive_and_persist(body)
            hour += 1
            # The next batch is made before the line is written: the kill after it lands in a write.
            stamps = stamps_of(f"2026-09-{1 + hour // 24:02d}", hour % 24, traces, BASE_EVENTS)
            body, next_ids = trace_batch(engine, info["key_a"], info["a"], stamps, note)
            yield {"traces": ids, "inserted": summary["trace_events_inserted"], "log_pages": log_pages(directory)}
            ids = next_ids
    return writes


def writes_keys(engine, info, rng, directory):
    while True:
        key_id = register(engine, unique("key"), identity_ref=unique("ref"))
        yield {"key": key_id}


def writes_attestations(engine, info, rng, directory):
    n = 0
    while True:
        n += 1
        row = signed_attestation(engine, {"kind": "scores", "dimension": f"kill-{n}:v1"})
        engine.put_attestation(json.dumps({"attestation": row}))
        yield {"attestation": row["attestation_id"]}


def writes_blobs(engine, info, rng, directory):
    while True:
        data = rng.randbytes(rng.randrange(1 << 10, 1 << 19))
        sha = hashlib.sha256(data).hexdigest()
        engine.store_blob_local_json(json.dumps({"sha256": sha, "body": {"inline": b64(data)}}))
        yield {"blob": sha, "size": len(data)}


def writes_queue(engine, info, rng, directory):
    q = Queue.__new__(Queue)  # the node and the peer the store already holds
    q.engine, q.backend, q.me, q.peer = engine, "sqlite", info["me"], info["peer"]
    while True:
        queue_id = q.enqueue(b"kill-" + os.urandom(8))
        yield {"enqueued": queue_id}
        for row in q.claim(n=1, seconds=3600, worker="child"):
            yield {"claimed": row["queue_id"]}
            engine.mark_transport_delivered(row["queue_id"], "test", "child")
            yield {"marked": row["queue_id"]}


def writes_erasure(by_key):
    def writes(engine, info, rng, directory):
        yield {"begun": True, "t": time.monotonic()}
        if by_key:
            report = engine.delete_traces_for_agent(info["a"], info["key_a"], include_federation_key=True)
            counts = {"trace_events": report["trace_events_deleted"],
                      "trace_llm_calls": report["trace_llm_calls_deleted"]}
        else:
            report = engine.delete_traces_for_agent_id_hash(info["a"])
            counts = {"trace_events": report["trace_events"], "trace_llm_calls": report["trace_llm_calls"]}
        yield {"erased": counts, "t": time.monotonic()}
        while True:  # nothing more to do: the parent kills an idle writer
            time.sleep(3600)
    return writes


def writes_retention_and_sweeps(engine, info, rng, directory):
    # The claims and the waits for acknowledgements must have ended.
    time.sleep(max(0.0, max(info["claims_end"], info["acks_end"]) - time.time()) + 1.05)
    yield {"swept_claims": engine.sweep_expired_claims()}
    yield {"swept_ttl": engine.sweep_ttl_expired()}
    yield {"swept_acks": engine.sweep_ack_timeouts()}
    for minutes in range(RETENTION_STEP, BASE_BATCHES * 60 + RETENTION_STEP, RETENTION_STEP):
        now = cutoff_at(minutes) + timedelta(days=1)  # the policy keeps a day
        engine.run_retention(rfc3339(now))
        yield {"cutoff": minutes}
    while True:
        time.sleep(3600)


def writes_evictions(engine, info, rng, directory):
    budget = info["cache_bytes"]
    while budget > 0:
        budget = budget * 4 // 5
        engine.set_storage_budget_bytes(budget)
        yield {"evicted": engine.sweep_evictions_once(), "usage": engine.cache_usage_bytes()}
    while True:
        time.sleep(3600)


def log_pages(directory):
    path = directory / "store.db-wal"
    size = path.stat().st_size if path.exists() else 0
    return max(0, (size - 32) // (4096 + 24))


# kind: (writes, at most this many acknowledgements before the kill, the kill waits for a checkpoint)
KINDS = {
    "ingest-1": (writes_ingest(1, SMALL_NOTE), 8, False),
    "ingest-10": (writes_ingest(10, SMALL_NOTE), 6, False),
    "ingest-50": (writes_ingest(50, LARGE_NOTE), 4, False),
    "keys": (writes_keys, 10, False),
    "attestations": (writes_attestations, 10, False),
    "blobs": (writes_blobs, 10, False),
    "queue": (writes_queue, 15, False),
    "erasure-by-key": (writes_erasure(True), 1, False),
    "erasure-by-hash": (writes_erasure(False), 1, False),
    "retention-and-sweeps": (writes_retention_and_sweeps, 6, False),
    "evictions": (writes_evictions, 6, False),
    "checkpoint": (writes_ingest(50, LARGE_NOTE), 4, True),
}


def child_main(kind, directory, log_path, seed):
    """The writer: opens the store in `directory` and logs each write of `kind` it acknowledged."""
    directory = Path(directory)
    os.environ["MORVA_DATA_DIR"] = str(directory)
    info = json.loads((directory / "store.json").read_text())
    engine = open_engine(directory, "sqlite")
    rng = random.Random(seed)
    with open(log_path, "a") as log:
        log.write(json.dumps({"ready": True, "t": time.monotonic()}) + "\n")
        log.flush()
        for acknowledged in KINDS[kind][0](engine, info, rng, directory):
            acknowledged.setdefault("t", time.monotonic())
            log.write(json.dumps(acknowledged) + "\n")
            log.flush()


CHILD = ("import sys; sys.path.insert(0, sys.argv[1]); import test_sqlite_kills as k; "
         "k.child_main(*sys.argv[2:5], int(sys.argv[5]))")


# ---- one kill ------------------------------------------------------------------------------------


def read_log(path):
    if not path.exists():
        return []
    text = path.read_text()
    return [json.loads(line) for line in text.split("\n")[:-1]]  # a torn last line is not yet written


def plain_python_env():
    """The environment of a process without the engine (nor the sanitizer runtime it preloads)."""
    return {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "PYTHONPATH")}


# Read-only, so that the check changes nothing the engine's reopen then sees.
CHECK = """
import json, sqlite3, sys
db = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True)
check = [r[0] for r in db.execute("PRAGMA integrity_check")]
try:
    marks = db.execute("SELECT count(*) FROM trace_erasures_pending").fetchone()[0]
except sqlite3.DatabaseError as e:
    marks = str(e)
print(json.dumps({"check": check, "marks": marks}))
"""


def integrity(path):
    done = subprocess.run([sys.executable, "-c", CHECK, str(path)], capture_output=True, text=True, timeout=600,
                          env=plain_python_env())
    if done.returncode != 0:
        return {"check": [f"the check failed: {done.stderr.strip()}"], "marks": None}
    return json.loads(done.stdout)


def wait_for(condition, child, what, seconds=600):
    deadline = time.monotonic() + seconds
    while not condition():
        if child.poll() is not None:
            raise AssertionError(f"the writer died before {what}")
        if time.monotonic() > deadline:
            raise AssertionError(f"the writer did not reach {what} in {seconds} s")
        time.sleep(0.002)


def kill_once(base, directory, kind, seed):
    """Copies the store at `base` to `directory`, kills a writer of `kind` in it at a random instant
    and checks the file: the outcome of check_store."""
    rng = random.Random(seed)
    shutil.copytree(base, directory)
    _, most, at_checkpoint = KINDS[kind]
    log_path = directory / "child.log"
    errors = open(directory / "child.err", "w")
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(HERE), kind, str(directory), str(log_path),
                              str(seed)], stdout=subprocess.DEVNULL, stderr=errors)
    try:
        wanted = rng.randint(1, most)
        kill_at(rng, child, log_path, directory, kind, wanted, at_checkpoint)
    except AssertionError:
        stacks(child, directory / "child.stacks")
        raise
    finally:
        child.send_signal(signal.SIGKILL)
        ended(child, "the killed writer")
        errors.close()
    assert child.returncode == -signal.SIGKILL, (directory / "child.err").read_text()[-4000:]
    acknowledged = read_log(log_path)[1:]
    checked = integrity(directory / "store.db")
    return check_store(directory, kind, acknowledged, checked)


def stacks(child, path):
    """Every thread's stack of a writer that stalled, into `path`."""
    if child.poll() is None:
        path.write_text(native_stacks(child.pid))


def kill_at(rng, child, log_path, directory, kind, wanted, at_checkpoint):
    """Returns at the instant to kill the writer: after `wanted` acknowledged writes, a random part
    of the next write later."""
    wait_for(lambda: len(read_log(log_path)) > wanted, child, f"{wanted} acknowledged writes")
    lines = read_log(log_path)
    if at_checkpoint:
        # Past the log's bound the engine checkpoints: kill once the main file is being written.
        wait_for(lambda: log_pages(directory) >= WAL_CHECKPOINT_PAGES, child, "a log past its checkpoint bound")
        written = (directory / "store.db").stat().st_mtime_ns
        wait_for(lambda: (directory / "store.db").stat().st_mtime_ns != written, child, "a checkpoint")
        time.sleep(rng.uniform(0, 0.03))
    elif kind.startswith("erasure"):
        # Somewhere in the erasure: its time as the first kill, unkilled, measured it.
        span = ERASURE_SPAN.get(kind)
        if span is None:
            wait_for(lambda: len(read_log(log_path)) > 2, child, "the end of the erasure")
            done = read_log(log_path)
            ERASURE_SPAN[kind] = done[2]["t"] - done[1]["t"]
        else:
            time.sleep(rng.uniform(0, 1.2 * span))
    else:
        # A random instant of the next write: its length, as the writes before it took.
        first = 1 if len(lines) > 2 else 0
        pace = (lines[-1]["t"] - lines[first]["t"]) / (len(lines) - 1 - first)
        time.sleep(rng.uniform(0, 1.2 * pace))


ERASURE_SPAN = {}


# ---- what the reopened store must hold -----------------------------------------------------------


def check_store(directory, kind, acknowledged, checked):
    """The outcome of one kill: `damaged` (integrity_check's lines but "ok"), `lost` (acknowledged
    writes missing or undone), `torn` (an erasure neither whole nor not begun, or its audit wrong),
    `midway` (the kill found an erasure begun and not ended), `acknowledged` (writes)."""
    outcome = {"kind": kind, "damaged": [line for line in checked["check"] if line != "ok"], "lost": [],
               "torn": [], "midway": isinstance(checked["marks"], int) and checked["marks"] > 0,
               "acknowledged": len([a for a in acknowledged if "ready" not in a and "begun" not in a])}
    if checked["check"] != ["ok"]:
        outcome["damaged"] = outcome["damaged"] or ["integrity_check gave no answer"]
        return outcome  # a damaged file: what it still holds says nothing more
    info = json.loads((directory / "store.json").read_text())
    os.environ["MORVA_DATA_DIR"] = str(directory)
    try:
        engine = open_engine(directory, "sqlite")
    except Exception as error:  # noqa: BLE001  (a store that does not open is damaged)
        outcome["damaged"].append(f"the reopen failed: {error!r}")
        return outcome
    try:
        lost, torn = outcome["lost"], outcome["torn"]
        events = dict(sqlite_sql(directory / "store.db",
                                 "SELECT trace_id, count(*) FROM trace_events GROUP BY trace_id"))
        if count_events(directory, info["b"]) != info["events_b"]:
            lost.append(f"agent B holds {count_events(directory, info['b'])} events of {info['events_b']}")
        if not kind.startswith(("erasure", "retention")):
            short = [t for t in info["traces_a"] if events.get(t) != BASE_EVENTS]
            if short:
                lost.append(f"{len(short)} of the store's first traces lost or short")
        CHECKS[kind.split("-")[0]](engine, info, directory, acknowledged, events, lost, torn, kind)
    finally:
        engine.close()
    return outcome


def check_ingest(engine, info, directory, acknowledged, events, lost, torn, kind):
    for ack in acknowledged:
        for trace_id in ack.get("traces", ()):
            if events.get(trace_id) != BASE_EVENTS:
                lost.append(f"trace {trace_id} answered inserted holds {events.get(trace_id, 0)} events")
        if "traces" in ack and ack["inserted"] != len(ack["traces"]) * BASE_EVENTS:
            lost.append(f"a batch of {len(ack['traces'])} traces answered {ack['inserted']} events inserted")


def check_keys(engine, info, directory, acknowledged, events, lost, torn, kind):
    lost += [f"key {a['key']}" for a in acknowledged if "key" in a and engine.lookup_public_key(a["key"]) is None]


def check_attestations(engine, info, directory, acknowledged, events, lost, torn, kind):
    stored = {r["attestation_id"] for r in json.loads(engine.list_attestations_by(info["me"]))}
    answered = [a["attestation"] for a in acknowledged if "attestation" in a]
    lost += [f"attestation {a}" for a in answered if a not in stored]


def check_blobs(engine, info, directory, acknowledged, events, lost, torn, kind):
    for ack in (a for a in acknowledged if "blob" in a):
        body = engine.get_blob_range(ack["blob"], 0, ack["size"] - 1) if engine.has_blob_json(ack["blob"]) else None
        if not isinstance(body, bytes) or hashlib.sha256(body).hexdigest() != ack["blob"]:
            lost.append(f"blob {ack['blob']} ({ack['size']} bytes)")


def check_queue(engine, info, directory, acknowledged, events, lost, torn, kind):
    for ack in acknowledged:
        for step, statuses in (("enqueued", None), ("claimed", ("sending", "delivered")), ("marked", ("delivered",))):
            if step in ack:
                row = engine.outbound_status(ack[step])
                if row is None or (statuses and row["status"] not in statuses):
                    lost.append(f"queue row {ack[step]} {step}, now {row and row['status']}")


def pending_erasures(directory):
    return sqlite_sql(directory / "store.db", "SELECT count(*) FROM trace_erasures_pending")[0][0]


def check_erasure(engine, info, directory, acknowledged, events, lost, torn, kind):
    agent, whole = info["a"], info["events_a"]
    if pending_erasures(directory):
        # The open finishes an interrupted erasure beside its callers, who see none of it meanwhile.
        if engine.fetch_trace_events_page(0, whole + 10, agent):
            torn.append("a reader saw the subject of an erasure the open was finishing")
        deadline = time.monotonic() + 300
        while pending_erasures(directory) and time.monotonic() < deadline:
            time.sleep(0.05)
    left = count_events(directory, agent)
    seen = len(engine.fetch_trace_events_page(0, whole + 10, agent))
    audits = [json.loads(d) for (d,) in sqlite_sql(directory / "store.db",
              f"SELECT detail FROM hard_case_events WHERE kind = 'trace_erasure' AND target_key_id = '{agent}'")]
    pending = pending_erasures(directory)
    by_key = kind == "erasure-by-key"
    key_left = engine.lookup_public_key(info["key_a"]) is not None
    # An erasure by key writes no audit row; one by hash writes one with what it removed.
    not_begun = left == whole and seen == whole and not audits and (not by_key or key_left)
    ended = left == 0 and seen == 0 and (not key_left if by_key else
                                          [(a["trace_events"], a["trace_llm_calls"]) for a in audits] == [(whole, 0)])
    if pending or not (not_begun or ended):
        torn.append(f"{left} of {whole} events left ({seen} read), audits {audits}, key row left {key_left}, "
                    f"{pending} erasures pending")
    for ack in (a for a in acknowledged if "erased" in a):
        if not ended or ack["erased"] != {"trace_events": whole, "trace_llm_calls": 0}:
            lost.append(f"the erasure answered {ack['erased']} of {whole} events; {left} left")


def check_retention(engine, info, directory, acknowledged, events, lost, torn, kind):
    def statuses(ids):
        return [(engine.outbound_status(i) or {}).get("status") for i in ids]
    for ack_key, ids, done, before in (("swept_claims", info["claimed_rows"], "pending", "sending"),
                                       ("swept_ttl", info["ttl_rows"], "abandoned", "pending"),
                                       ("swept_acks", info["ack_rows"], "pending", info["ack_waiting"])):
        now = statuses(ids)
        answered = [a[ack_key] for a in acknowledged if ack_key in a]
        if answered and (answered[0] != len(ids) or set(now) != {done}):
            lost.append(f"{ack_key} answered {answered[0]} of {len(ids)}; now {sorted(set(map(str, now)))}")
        elif not set(now) <= {done, before}:
            torn.append(f"{ack_key}: rows in {sorted(set(map(str, now)))}")
    cutoffs = [a["cutoff"] for a in acknowledged if "cutoff" in a]
    swept_to = cutoffs[-1] if cutoffs else 0

    def events_a(where):
        return sqlite_sql(directory / "store.db", f"SELECT count(*) FROM trace_events WHERE agent_id_hash = "
                          f"'{info['a']}' AND {where}")[0][0]
    older = events_a(f"julianday(ts) < julianday('{cutoff_at(swept_to).isoformat()}')")
    if older:
        lost.append(f"{older} events older than the acknowledged cutoff at +{swept_to} min are back")
    # The pass after the last acknowledged one may have begun: it removes nothing past its cutoff.
    minutes = swept_to + RETENTION_STEP
    kept = events_a(f"julianday(ts) >= julianday('{cutoff_at(minutes).isoformat()}')")
    want = BASE_EVENTS * sum(1 for h in range(BASE_BATCHES) for n in range(BASE_TRACES) if 60 * h + n >= minutes)
    if kept != want:
        lost.append(f"{kept} events at or after +{minutes} min, of {want}")


def check_evictions(engine, info, directory, acknowledged, events, lost, torn, kind):
    held = 0
    for sha, size in info["blobs"].items():
        if not engine.has_blob_json(sha):
            continue
        body = engine.get_blob_range(sha, 0, size - 1)
        if not isinstance(body, bytes) or hashlib.sha256(body).hexdigest() != sha:
            torn.append(f"blob {sha} ({size} bytes) held but not whole")
        held += size
    usage = engine.cache_usage_bytes()
    if usage != held:
        torn.append(f"the cache counts {usage} bytes of blobs that hold {held}")
    swept = [a for a in acknowledged if "usage" in a]
    if swept and usage > swept[-1]["usage"]:
        lost.append(f"evicted blobs are back: {usage} bytes held after a sweep left {swept[-1]['usage']}")


CHECKS = {"ingest": check_ingest, "checkpoint": check_ingest, "keys": check_keys, "attestations": check_attestations,
          "blobs": check_blobs, "queue": check_queue, "erasure": check_erasure, "retention": check_retention,
          "evictions": check_evictions}


def kill_seed(seed, kind, n):
    return int.from_bytes(hashlib.sha256(f"{seed}:{kind}:{n}".encode()).digest()[:8], "big")


def failures(outcome, lines=5):
    """The outcome's faults, each list cut to its first `lines` lines and how many there were."""
    return {k: outcome[k][:lines] + ([f"... {len(outcome[k])} in all"] if len(outcome[k]) > lines else [])
            for k in ("damaged", "lost", "torn") if outcome[k]}


# ---- the test ------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def base_store(tmp_path_factory):
    directory = tmp_path_factory.mktemp("kills") / "base"
    saved = os.environ.get("MORVA_DATA_DIR")
    try:
        build_store(directory)
    finally:
        if saved is None:
            os.environ.pop("MORVA_DATA_DIR", None)
        else:
            os.environ["MORVA_DATA_DIR"] = saved
    return directory


# SQLite only: each kill copies the store's file and reads it back with SQL on the file. Another
# backend joins with a store of its own per kill and those reads through its own client.
@pytest.fixture(params=["sqlite"])
def backend(request):
    return request.param


@pytest.mark.parametrize("kind", list(KINDS))
def test_a_killed_writer_leaves_the_file_whole_and_keeps_what_it_acknowledged(base_store, backend, kind, tmp_path,
                                                                              monkeypatch):
    monkeypatch.setenv("MORVA_DATA_DIR", str(tmp_path))
    print(f"MORVA_KILL_SEED={SEED}")
    for n in range(KILLS_PER_KIND):
        seed = kill_seed(SEED, kind, n)
        outcome = kill_once(base_store, tmp_path / f"kill-{n}", kind, seed)
        assert outcome["acknowledged"] > 0 or kind.startswith("erasure"), outcome
        assert not failures(outcome), (f"MORVA_KILL_SEED={SEED} kill {n} of {kind}: {failures(outcome)}, "
                                       f"{outcome['acknowledged']} writes acknowledged; files in {tmp_path}")
