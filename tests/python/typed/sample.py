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


def close(engine: morva_persist.Engine, edge: morva_edge.Edge) -> None:
    with edge:
        pass
    try:
        engine.close()
    except morva_persist.PersistError as error:
        print(error)
