"""The Raises sections of the calls' docstrings read against what the calls are seen to raise: the
class of each exception a call raises here is named in its Raises, and every class a Raises names
is one of the exception classes the two modules declare (the walk of test_error_kinds) or a
built-in one."""

import builtins
import re

import pytest

import morva_edge as me
import morva_persist as mp
from support import require_testing_module

DECLARED = {name for _, name, _, _ in require_testing_module().exception_kinds()}

# The calls whose Raises the tests below read, by class.
LISTED = [(mp.Engine, "put_organization"), (mp.Engine, "put_org_membership"), (mp.Engine, "close"),
          (mp.Engine, "local_pqc_sign"), (me.Edge, "send_opaque_request"), (me.Edge, "send_opaque_event"),
          (me.Edge, "subscribe_opaque"), (me.DurableHandle, "await_ack"),
          (me.DurableHandle, "is_acknowledged")]


def raises_names(cls, method):
    """The class names at the head of each line of a docstring's Raises section."""
    doc = getattr(cls, method).__doc__
    assert "Raises:\n" in doc, (cls.__name__, method)
    names = set()
    for line in doc.split("Raises:\n", 1)[1].splitlines():
        head = line.strip().split(":", 1)[0]
        names.update(re.findall(r"\b[A-Z][A-Za-z]+\b", head))
    return names


@pytest.mark.parametrize("cls,method", LISTED, ids=[f"{c.__name__}.{m}" for c, m in LISTED])
def test_each_class_a_raises_names_exists(cls, method):
    for name in raises_names(cls, method):
        assert name in DECLARED or isinstance(getattr(builtins, name, None), type), (method, name)


def test_the_texts_say_what_the_calls_do():
    engine_docs = "\n".join(getattr(mp.Engine, name).__doc__ or "" for name in dir(mp.Engine))
    assert "set pqc_key_id + pqc_key_path" not in engine_docs
    assert "(set local_pqc_key_id + local_pqc_key_path)" in mp.Engine.local_pqc_sign.__doc__
    put = mp.Engine.put_organization.__doc__
    assert "the signers' keys the record is checked with" not in put
    assert "only each member_id is read" in put
    assert "federation_signature_invalid: ..." not in put and '"federation_signature_invalid"' in put
    assert "EdgeTimeout" in raises_names(me.Edge, "send_opaque_request")
    assert "EdgeTransient" in raises_names(me.Edge, "send_opaque_request")
    assert raises_names(me.Edge, "send_opaque_event") != raises_names(me.Edge, "send_opaque_request")
    assert "A callback that raises has had its event too" in me.Edge.subscribe_opaque.__doc__
    assert "EngineClosed" not in raises_names(mp.Engine, "close")


def test_the_classes_the_calls_raise_are_the_ones_named(sqlite_edge_engine, tmp_path):
    edge = me.init_edge_runtime(sqlite_edge_engine, str(tmp_path / "identity"), listen_addr="127.0.0.1:0")
    stranger = "ed25519:" + "0" * 16
    with pytest.raises(Exception) as unreachable:
        edge.send_opaque_request(stranger, 7, b"ping", 300)
    assert type(unreachable.value).__name__ in raises_names(me.Edge, "send_opaque_request"), unreachable.value
    try:
        handle = edge.send_opaque_event(stranger, 40, b"hello")
    except Exception as refused:
        assert type(refused).__name__ in raises_names(me.Edge, "send_opaque_event"), refused
        handle = None
    edge.close()
    closed = [lambda: edge.send_opaque_request(stranger, 7, b"ping", 300),
              lambda: edge.send_opaque_event(stranger, 40, b"hello")]
    if handle is not None:
        closed += [lambda: handle.await_ack(100), handle.is_acknowledged]
    for call, method in zip(closed, ["send_opaque_request", "send_opaque_event", "await_ack", "is_acknowledged"]):
        with pytest.raises(mp.EngineClosed):
            call()
        owner = me.Edge if method.startswith("send") else me.DurableHandle
        assert "EngineClosed" in raises_names(owner, method), method
    del edge
    sqlite_edge_engine.close(force=True)
    assert sqlite_edge_engine.close(force=True) is None  # a second close is no error
