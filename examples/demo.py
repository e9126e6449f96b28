"""The main job, end to end from Python: open an Engine on a SQLite file under a data directory,
register a key, sign a trace batch with it, ingest the batch, read it back and close, printing
each step. The data directory is MORVA_DATA_DIR (scripts/demo makes a temporary one), else a
temporary directory of its own, removed at the end with the seeds, key and database in it.

The batch is at the `detailed` trace level, above `generic`: such batches carry content, so the
engine hands each one to its scrubber before storing it (without a scrubber it would store the
content as received and log a warning for each batch)."""

import base64
import hashlib
import json
import os
import tempfile

import morva_persist as mp


def b64(data):
    return base64.b64encode(data).decode()


def step(number, text):
    print(f"[{number}] {text}", flush=True)


def signed_key_record(engine, key_id, envelope):
    """The key row of the engine's local keys under `key_id`, hybrid-signed by the local signer.
    The signed envelope names the ML-DSA-65 key (only the key's own Ed25519 signature binds it),
    the id and what the row grants: a column the envelope leaves out grants nothing."""
    envelope = dict(envelope, pubkey_ml_dsa_65_base64=engine.local_pqc_public_key_b64(), key_id=key_id,
                    identity_type="agent", identity_ref="demo-agent", valid_from="2024-01-01T00:00:00Z",
                    valid_until=None, roles=[])
    body = engine.canonicalize_envelope(json.dumps(envelope))
    ed = engine.local_sign(body)
    return json.dumps({"record": {
        "key_id": key_id,
        "pubkey_ed25519_base64": engine.local_public_key_b64(),
        "algorithm": "hybrid",
        "identity_type": "agent",
        "identity_ref": "demo-agent",
        "valid_from": "2024-01-01T00:00:00Z",
        "registration_envelope": envelope,
        "original_content_hash": hashlib.sha256(body).hexdigest(),
        "scrub_signature_classical": b64(ed),
        "scrub_key_id": key_id,
        "scrub_timestamp": "2024-01-01T00:00:00Z",
        "persist_row_hash": "",
        "roles": [],
        "pubkey_ml_dsa_65_base64": engine.local_pqc_public_key_b64(),
        "scrub_signature_pqc": b64(engine.local_pqc_sign(body + ed)),
        "pqc_completed_at": "2024-01-01T00:00:00Z",
    }})


def trace_batch(engine, key_id):
    """A one-trace batch, signed over the canonical bytes the engine verifies."""
    trace = {
        "trace_id": "demo-trace-1", "thought_id": "thought-1", "task_id": "task-1",
        "agent_id_hash": "demo-agent-hash",
        "started_at": "2026-03-01T10:00:00Z", "completed_at": "2026-03-01T10:00:02Z",
        "trace_level": "detailed", "trace_schema_version": "2.7.0",
        "signature": b64(bytes(64)), "signature_key_id": key_id,
        "components": [
            {"component_type": "observation", "event_type": "THOUGHT_START",
             "timestamp": "2026-03-01T10:00:00Z", "data": {"attempt_index": 0, "note": "begin"}},
            {"component_type": "context", "event_type": "SNAPSHOT_AND_CONTEXT",
             "timestamp": "2026-03-01T10:00:01.120Z", "data": {"attempt_index": 0, "context": "snapshot"}},
        ],
    }
    batch = {"events": [{"event_type": "complete_trace", "trace_level": "detailed", "trace": trace}],
             "batch_timestamp": "2026-03-01T10:00:10Z", "consent_timestamp": "2026-02-01T00:00:00Z",
             "trace_level": "detailed", "trace_schema_version": "2.7.0"}
    shapes = engine.debug_canonicalize(json.dumps(batch).encode())
    signed = base64.b64decode(shapes[0]["canonical_9field_b64"])
    ed = engine.local_sign(signed)
    trace["signature"] = b64(ed)
    trace["signature_ml_dsa_65"] = b64(engine.local_pqc_sign(signed + ed))
    return json.dumps(batch).encode(), len(signed)


def scrubber(batch):
    """Blanks the free text of every component's data; the batch and the number of fields changed."""
    changed = 0
    for event in batch["events"]:
        for component in event["trace"]["components"]:
            for name in ("note", "context"):
                if name in component["data"]:
                    component["data"][name] = "[scrubbed]"
                    changed += 1
    return batch, changed


def main():
    if os.environ.get("MORVA_DATA_DIR"):
        run(os.environ["MORVA_DATA_DIR"])
    else:
        with tempfile.TemporaryDirectory(prefix="morva-demo-") as data:
            run(data)


def run(data):
    os.makedirs(data, mode=0o700, exist_ok=True)  # a folder named but not made yet: the seeds' own
    os.environ["MORVA_DATA_DIR"] = data
    os.environ.setdefault("MORVA_PERSIST_KEYRING_PATH_OK", "1")  # a throw-away directory, on purpose
    seed, pq_seed = os.path.join(data, "local.seed"), os.path.join(data, "local-pq.seed")
    for path in (seed, pq_seed):
        if not os.path.exists(path):  # a second run in MORVA_DATA_DIR keeps its keys
            with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as out:
                out.write(os.urandom(32))
    dsn = f"sqlite:///{data}/demo.db"

    step(1, f"open Engine on {dsn} (module {mp.__version__})")
    engine = mp.Engine(dsn, "demo-node", local_key_id="demo-node", local_key_path=seed,
                       local_pqc_key_id="demo-node-pq", local_pqc_key_path=pq_seed, scrubber=scrubber)
    print(f"    open: is_closed={engine.is_closed}")

    step(2, "register the agent key (Ed25519 + ML-DSA-65) in the federation directory")
    key_id = "demo-agent-key"
    engine.register_federation_key(signed_key_record(engine, key_id, {"agent": key_id, "purpose": "demo"}))
    print(f"    registered {key_id}")

    step(3, "sign a trace batch with that key")
    body, signed_len = trace_batch(engine, key_id)
    print(f"    signed {signed_len} canonical bytes; batch is {len(body)} bytes")

    step(4, "ingest the batch (signatures verified, content scrubbed, rows written)")
    summary = engine.receive_and_persist(body)
    print(f"    {json.dumps(summary)}")
    again = engine.receive_and_persist(body)
    print(f"    sent again: inserted={again['trace_events_inserted']} conflicted={again['trace_events_conflicted']}")

    step(5, "read the trace back")
    trace = json.loads(body)["events"][0]["trace"]
    rows = [(r["event_id"], r["event_type"], r["ts"]) for r in engine.fetch_trace_events_page(0, 10, trace["agent_id_hash"])]
    for event_id, event_type, ts in rows:
        print(f"    event {event_id}: {trace['trace_id']} {event_type} at {ts}")
    if not rows:
        raise SystemExit("demo: the ingested trace did not read back")
    print(f"    verify_trace: {engine.verify_trace(json.dumps(trace))}")

    step(6, "close")
    engine.close()
    print(f"    closed: is_closed={engine.is_closed}")


if __name__ == "__main__":
    main()
