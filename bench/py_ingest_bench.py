"""A signed batch ingest from Python beside the plainest host-side store of the same rows: the
Engine's `receive_and_persist` on SQLite (parse, verify every trace, sign every component, one
transaction of row writes) against `json.loads` of the same body and one `executemany` of its rows
into a sqlite3 table of the same columns and indexes (copied from the engine's own file, same
journal mode and synchronous setting), one transaction. Repetitions interleave the two, each on a
fresh body; the ratio is paired per repetition, median and range reported.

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


def event_rows(body, tag_hash):
    """The trace_events rows of a batch as a host would make them: one per component."""
    rows = []
    for event in json.loads(body)["events"]:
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

    plain = sqlite3.connect(os.path.join(work, "plain.db"), isolation_level=None)
    plain.execute("PRAGMA journal_mode = WAL")
    plain.execute("PRAGMA synchronous = NORMAL")
    with sqlite3.connect(engine_db) as source:
        schema = [sql for (sql,) in source.execute(
            "SELECT sql FROM sqlite_master WHERE tbl_name = 'trace_events' AND sql IS NOT NULL "
            "ORDER BY type = 'table' DESC")]  # the table first, then its indexes and triggers
    for sql in schema:
        plain.execute(sql)
    insert = (f"INSERT INTO trace_events ({COLUMNS}) VALUES ({', '.join('?' * 39)}) "
              "ON CONFLICT (agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts) DO NOTHING")

    def baseline(body):
        rows = event_rows(body, "0" * 64)
        plain.execute("BEGIN")
        plain.executemany(insert, rows)
        plain.execute("COMMIT")
        return len(rows)

    baseline(bodies[0])
    ratios, ours, theirs = [], [], []
    for i, body in enumerate(bodies[1:]):
        order = ("engine", "plain") if i % 2 == 0 else ("plain", "engine")
        took = {}
        for side in order:
            start = time.perf_counter()
            if side == "engine":
                n = engine.receive_and_persist(body)["trace_events_inserted"]
            else:
                n = baseline(body)
            took[side] = time.perf_counter() - start
            if n != args.traces * args.components:
                raise SystemExit(f"py_ingest_bench: {side} stored {n} rows")
        ours.append(took["engine"])
        theirs.append(took["plain"])
        ratios.append(took["engine"] / took["plain"])
    engine.close()

    def median(values):
        return sorted(values)[len(values) // 2]

    events = args.traces * args.components
    print(f"load average {os.getloadavg()}; {args.reps} repetitions; batch of {args.traces} signed traces, "
          f"{events} events")
    print(f"receive_and_persist: {1000 * median(ours):.2f} ms ({events / median(ours):.0f} events/s)")
    print(f"json.loads + executemany: {1000 * median(theirs):.2f} ms ({events / median(theirs):.0f} events/s)")
    print(f"ratio engine / plain: median {median(ratios):.2f}, range {min(ratios):.2f}-{max(ratios):.2f}")


if __name__ == "__main__":
    main()
