"""The capsules an Engine exports to the other native modules of the process: their names, the
per-handle cache, their life beside the Engine object, and the alive and fork checks that keep a
closed engine or a forked child from handing out a runtime that no longer works."""

import ctypes
import gc
import json
import os

import pytest

_is_valid = ctypes.pythonapi.PyCapsule_IsValid
_is_valid.restype = ctypes.c_int
_is_valid.argtypes = [ctypes.py_object, ctypes.c_char_p]

CACHED = [
    ("executor_capsule", b"morva_persist::executor_capsule_v1"),
    ("signer_ops_capsule", b"morva_persist::signer_ops_v1"),
    ("outbound_queue_ops_capsule", b"morva_persist::outbound_queue_ops_v1"),
]


@pytest.mark.parametrize("method, name", CACHED)
def test_a_cached_capsule_per_handle(any_engine, method, name):
    first = getattr(any_engine, method)()
    assert _is_valid(first, name) == 1
    assert getattr(any_engine, method)() is first
    other = any_engine.engine_handle()
    second = getattr(other, method)()
    assert second is not first
    assert _is_valid(second, name) == 1


@pytest.mark.parametrize("method, name", CACHED)
def test_capsules_refuse_on_a_closed_engine(mp, sqlite_engine, method, name):
    before = getattr(sqlite_engine, method)()
    sqlite_engine.close()
    with pytest.raises(mp.EngineClosed):
        getattr(sqlite_engine, method)()
    assert _is_valid(before, name) == 1  # a capsule taken earlier stays valid


def test_capsules_refuse_in_a_forked_child(mp, sqlite_engine):
    pid = os.fork()
    if pid == 0:
        status = 0
        for method, _ in CACHED:
            try:
                getattr(sqlite_engine, method)()
                status = 1
            except mp.EngineUsedAcrossFork:
                pass
            except BaseException:  # noqa: BLE001
                status = 2
        os._exit(status)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0


def test_a_capsule_outlives_its_engine_object(mp, sqlite_dsn, testing):
    from conftest import SIGNING_KEY_ID

    engine = mp.Engine(sqlite_dsn, SIGNING_KEY_ID)
    executor = engine.executor_capsule()
    signer = engine.signer_ops_capsule()
    mp.reset_engine()
    del engine
    gc.collect()
    reply = json.loads(testing.capsule_call(signer, executor, '{"KeyId":{}}'))
    assert reply == {"KeyId": SIGNING_KEY_ID}
