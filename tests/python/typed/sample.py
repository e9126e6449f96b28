"""A host program written against the typed stubs of both modules; tests/python/test_stubs.py runs
mypy --strict on it (it is never executed)."""

import os
import pathlib

import morva_edge
import morva_persist


def open_node(home: pathlib.Path) -> tuple[morva_persist.Engine, morva_edge.Edge]:
    seed = home / "edge.seed"
    seed.write_bytes(os.urandom(32))
    engine = morva_persist.Engine(f"sqlite:///{home}/node.db", "node-key", local_key_id="edge",
                                  local_key_path=seed)
    edge = morva_edge.init_edge_runtime(engine, home / "transport_identity", listen_addr="127.0.0.1:0")
    return engine, edge


def describe(engine: morva_persist.Engine, edge: morva_edge.Edge) -> str:
    signature: bytes = engine.sign(b"hello")
    key: str | None = engine.local_key_id()
    version: str = morva_edge.Edge.crate_version()
    return f"{edge.signer_key_id()} {key} {len(signature)} {version} {morva_persist.__version__}"


def results(engine: morva_persist.Engine, edge: morva_edge.Edge, peer: str) -> list[str]:
    """Results used as what their types say they are."""
    record: str | None = engine.lookup_public_key(peer)
    outcome: str = engine.verify_hybrid(b"m", "sig", None, "pub", None, "strict")["outcome"]
    fetched = edge.fetch_content(peer, "00" * 32)
    body = fetched["bytes"] if fetched["kind"] == "bytes" else b""
    mesh = edge.listen_addresses()["mesh"] or ""
    sent: float = edge.metrics_snapshot()["envelopes_sent_total"].get("mesh", 0)
    return [record or "", outcome, body.hex(), mesh, str(sent), engine.public_key_b64()]


def on_event(sender: str, kind: int, payload: bytes) -> None:
    print(sender, kind, len(payload))


def callbacks(edge: morva_edge.Edge) -> morva_edge.SubscriptionHandle:
    edge.register_opaque_handler(7, lambda sender, payload: (200, b"pong: " + payload))
    edge.register_opaque_handler(8, lambda sender, payload: (200, bytearray(payload)))
    return edge.subscribe_opaque(40, on_event)


def close(engine: morva_persist.Engine, edge: morva_edge.Edge) -> None:
    with edge:
        pass
    try:
        engine.close()
    except morva_persist.PersistError as error:
        print(error)
