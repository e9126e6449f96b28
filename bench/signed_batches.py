"""Signed trace batches for the Python benchmarks: an Engine whose local key is registered as an
agent key (examples/demo.py's record), and batch bodies hybrid-signed with it, every trace and
component distinct by its `tag`."""

import base64
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
from demo import b64, signed_key_record  # noqa: E402

AGENT_KEY_ID = "bench-agent-key"
AGENT = "bench-agent-hash"
EVENT_TYPES = ["THOUGHT_START", "SNAPSHOT_AND_CONTEXT", "DMA_RESULTS", "ASPDMA_RESULT",
               "CONSCIENCE_RESULT", "ACTION_RESULT"]


def local_key_files(data_dir):
    """Seed files for an engine's local Ed25519 and ML-DSA-65 keys, written once."""
    os.makedirs(data_dir, exist_ok=True)
    paths = os.path.join(data_dir, "local.seed"), os.path.join(data_dir, "local-pq.seed")
    for path in paths:
        if not os.path.exists(path):
            with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as out:
                out.write(os.urandom(32))
    return paths


def signer_engine(mp, dsn, data_dir):
    """An Engine on `dsn` whose local key signs the batches, registered in its directory."""
    os.environ["MORVA_DATA_DIR"] = data_dir
    os.environ.setdefault("MORVA_PERSIST_KEYRING_PATH_OK", "1")
    seed, pq_seed = local_key_files(data_dir)
    engine = mp.Engine(dsn, "bench-node", local_key_id="bench-node", local_key_path=seed,
                       local_pqc_key_id="bench-node-pq", local_pqc_key_path=pq_seed)
    engine.register_federation_key(signed_key_record(engine, AGENT_KEY_ID, {"agent": AGENT_KEY_ID,
                                                                             "purpose": "bench"}))
    return engine


def _trace(tag, components):
    return {
        "trace_id": f"trace-{tag}", "thought_id": "thought-1", "task_id": f"task-{tag}",
        "agent_id_hash": AGENT, "started_at": "2026-03-01T10:00:00Z",
        "completed_at": "2026-03-01T10:00:02Z", "trace_level": "detailed",
        "trace_schema_version": "2.7.0", "signature": b64(bytes(64)),
        "signature_key_id": AGENT_KEY_ID,
        "components": [
            {"component_type": "observation", "event_type": EVENT_TYPES[i % len(EVENT_TYPES)],
             "timestamp": f"2026-03-01T10:00:00.{i:03d}Z",
             "data": {"attempt_index": 0, "csdma_plausibility_score": 0.8, "idma_k_eff": 2.5,
                      "note": f"step {i} of {tag}"}}
            for i in range(components)],
    }


def _batch(traces):
    return {"events": [{"event_type": "complete_trace", "trace_level": "detailed", "trace": t}
                       for t in traces],
            "batch_timestamp": "2026-03-01T10:00:10Z", "consent_timestamp": "2026-02-01T00:00:00Z",
            "trace_level": "detailed", "trace_schema_version": "2.7.0"}


def signed_body(engine, tag, traces, components):
    """One batch body of `traces` traces of `components` components each, every trace signed."""
    out = []
    for t in range(traces):
        trace = _trace(f"{tag}-{t}", components)
        shapes = engine.debug_canonicalize(json.dumps(_batch([trace])).encode())
        signed = base64.b64decode(shapes[0]["canonical_9field_b64"])
        ed = engine.local_sign(signed)
        trace["signature"] = b64(ed)
        trace["signature_ml_dsa_65"] = b64(engine.local_pqc_sign(signed + ed))
        out.append(trace)
    return json.dumps(_batch(out)).encode()
