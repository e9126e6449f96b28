"""A signed batch ingest from Python beside the plainest host-side store of the same rows: the
Engine's `receive_and_persist` on SQLite (parse, verify every trace, sign every component, one
transaction of row writes) against `json.loads` of the same body and one `executemany` of its rows
into a sqlite3 table of the same columns and indexes (copied from the engine's own file, same
journal mode and synchronous setting), one transaction. The table's trigger makes every insert
keep a statement journal of the pages it touches (about 95 KB a row here): Python's sqlite3 keeps
it in a temporary file past SQLite's default 64 KiB, the engine keeps a batch's journals in memory,
so a second plain store with `temp_store = MEMORY` (the journal in memory) does the engine's own
write work. The floor is what any store of a signed batch must do: that in-memory write, and the
batch's signature work through the engine's own calls (each trace verified against the directory,
each component's data signed), the least the engine's call could cost; `floor / plain` is the
least its ratio could read. Repetitions interleave the four, each on a fresh body; the ratios are
paired per repetition, median and range reported.

    python3 bench/py_ingest_bench.py BUILD_DIR [--reps 15] [--traces 10] [--components 6]

(a sanitizer build needs its runtime preloaded, as tests/python/run.sh does.)"""

import argparse
import json
import atexit
import os
import shutil
import sqlite3
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def event_rows(events, tag_hash):
    """The trace_events rows of a batch's events as a host would make them: one per component."""
    rows = []
    for event in events:
        t = event["trace"]
        for c in t["components"]:
            data = c["data"]
            rows.append((t["trace_id"], t["thought_id"], t.get("task_id"), None, c["event_type"],
                         data.get("attempt_index", 0), c["timestamp"], None, t["agent_id_hash"], None,
                         t["trace_level"], json.dumps(data, separators=(",", ":")), None, None, None,
                         t["signature"], t["signature_key_id"], 1, t["trace_schema_version"], 0, None, None,
                         None, tag_hash, t["signature"], "bench-node", c["timestamp"], None, None, None,
                         None, None, None, "persist", "federation", None, t.get("signature_ml_dsa_65"),
                         None, None))
    return rows


COLUMNS = ("trace_id, thought_id, task_id, step_point, event_type, attempt_index, ts, agent_name, "
           "agent_id_hash, cognitive_state, trace_level, payload, cost_llm_calls, cost_tokens, cost_usd, "
           "signature, signing_key_id, signature_verified, schema_version, pii_scrubbed, "
           "audit_sequence_number, audit_entry_hash, audit_signature, original_content_hash, "
           "scrub_signature, scrub_key_id, scrub_timestamp, agent_role, agent_template, deployment_domain, "
           "deployment_type, deployment_region, deployment_trust_mode, verification_source, cohort_scope, "
           "cohort_target_id, signature_ml_dsa_65, pubkey_ml_dsa_65, pqc_key_id")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--reps", type=int, default=15)
    parser.add_argument("--traces", type=int, default=10)
    parser.add_argument("--components", type=int, default=6)
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(os.path.abspath(args.build), "python"))
    sys.path.insert(0, HERE)
    import morva_persist as mp
    from signed_batches import signed_body, signer_engine

    os.environ.setdefault("MORVA_PERSIST_KEYRING_PATH_OK", "1")  # a throw-away directory
    work = tempfile.mkdtemp(prefix="morva-py-ingest-")
    atexit.register(shutil.rmtree, work, ignore_errors=True)  # the keys and both databases go with the run
    engine_db = os.path.join(work, "engine.db")
    engine = signer_engine(mp, f"sqlite:///{engine_db}", work)
    bodies = [signed_body(engine, f"r{i}", args.traces, args.components) for i in range(args.reps + 1)]
    engine.receive_and_persist(bodies[0])  # warm: statements prepared, key row cached by SQLite

    with sqlite3.connect(engine_db) as source:
        schema = [sql for (sql,) in source.execute(
            "SELECT sql FROM sqlite_master WHERE tbl_name = 'trace_events' AND sql IS NOT NULL "
            "ORDER BY type = 'table' DESC")]  # the table first, then its indexes and triggers

    def plain_store(name, *pragmas):
        db = sqlite3.connect(os.path.join(work, name), isolation_level=None)
        for pragma in ("PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", *pragmas):
            db.execute(pragma)
        for sql in schema:
            db.execute(sql)
        return db

    stores = {"plain": plain_store("plain.db"), "memory": plain_store("memory.db", "PRAGMA temp_store = MEMORY")}
    insert = (f"INSERT INTO trace_events ({COLUMNS}) VALUES ({', '.join('?' * 39)}) "
              "ON CONFLICT (agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts) DO NOTHING")

    def write(db, rows):
        db.execute("BEGIN")
        db.executemany(insert, rows)
        db.execute("COMMIT")
        return len(rows)

    def baseline(db, body):
        return write(db, event_rows(json.loads(body)["events"], "0" * 64))

    def floor(db, body):
        events = json.loads(body)["events"]
        for event in events:
            trace = event["trace"]
            if not engine.verify_trace(json.dumps(trace))["verified"]:
                raise SystemExit("py_ingest_bench: a trace of the floor did not verify")
            for c in trace["components"]:
                engine.sign(json.dumps(c["data"], separators=(",", ":"), sort_keys=True).encode())
        return write(db, event_rows(events, "0" * 64))

    stores["floor"] = plain_store("floor.db", "PRAGMA temp_store = MEMORY")
    for db in stores.values():
        baseline(db, bodies[0])
    sides = ("engine", "plain", "memory", "floor")
    took = {side: [] for side in sides}
    for i, body in enumerate(bodies[1:]):
        order = sides[i % 4:] + sides[:i % 4]  # each side first, second, third and last in turn
        for side in order if i % 2 == 0 else reversed(order):
            start = time.perf_counter()
            if side == "engine":
                n = engine.receive_and_persist(body)["trace_events_inserted"]
            elif side == "floor":
                n = floor(stores[side], body)
            else:
                n = baseline(stores[side], body)
            took[side].append(time.perf_counter() - start)
            if n != args.traces * args.components:
                raise SystemExit(f"py_ingest_bench: {side} stored {n} rows")
    engine.close()
    ours, theirs, in_memory, least = took["engine"], took["plain"], took["memory"], took["floor"]
    ratios = [a / b for a, b in zip(ours, theirs)]
    memory_ratios = [a / b for a, b in zip(ours, in_memory)]
    floor_ratios = [a / b for a, b in zip(least, theirs)]
    over_floor = [a / b for a, b in zip(ours, least)]

    def median(values):
        return sorted(values)[len(values) // 2]

    events = args.traces * args.components
    print(f"load average {os.getloadavg()}; {args.reps} repetitions; batch of {args.traces} signed traces, "
          f"{events} events")
    print(f"receive_and_persist: {1000 * median(ours):.2f} ms ({events / median(ours):.0f} events/s)")
    print(f"json.loads + executemany: {1000 * median(theirs):.2f} ms ({events / median(theirs):.0f} events/s)")
    print(f"ratio engine / plain: median {median(ratios):.2f}, range {min(ratios):.2f}-{max(ratios):.2f}")
    print(f"the same, statement journal in memory (temp_store = MEMORY): {1000 * median(in_memory):.2f} ms "
          f"({events / median(in_memory):.0f} events/s)")
    print(f"ratio engine / plain in memory: median {median(memory_ratios):.2f}, "
          f"range {min(memory_ratios):.2f}-{max(memory_ratios):.2f}")
    print(f"floor (the in-memory write, every trace verified, every component signed): "
          f"{1000 * median(least):.2f} ms")
    print(f"ratio floor / plain: median {median(floor_ratios):.2f}, "
          f"range {min(floor_ratios):.2f}-{max(floor_ratios):.2f}")
    print(f"ratio engine / floor: median {median(over_floor):.2f}, "
          f"range {min(over_floor):.2f}-{max(over_floor):.2f}")


if __name__ == "__main__":
    main()
