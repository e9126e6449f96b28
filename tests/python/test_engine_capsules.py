"""The capsules an Engine exports to the other native modules of the process: their names, the
per-handle cache, their life beside the Engine object, and the alive and fork checks that keep a
closed engine or a forked child from handing out a runtime that no longer works."""

import ctypes
import gc
import json
import os

import pytest

from support import reaped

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
    status = reaped(pid, "the forked child")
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


OLDER = [
    ("federation_directory_capsule", b"morva_persist::federation_directory"),
    ("outbound_queue_capsule", b"morva_persist::outbound_queue"),
    ("blob_storage_capsule", b"morva_persist::blob_storage"),
    ("keyring_signer_capsule", b"morva_persist::keyring_signer"),
    ("runtime_handle_capsule", b"morva_persist::runtime_handle"),
]


def test_the_directory_ops_capsule_is_cached_per_handle(any_engine):
    first = any_engine.directory_ops_capsule()
    assert _is_valid(first, b"morva_persist::directory_ops_v1") == 1
    assert any_engine.directory_ops_capsule() is first
    assert any_engine.engine_handle().directory_ops_capsule() is not first


@pytest.mark.parametrize("method, name", OLDER)
def test_an_older_capsule_is_new_on_every_call(mp, sqlite_engine, method, name):
    first = getattr(sqlite_engine, method)()
    second = getattr(sqlite_engine, method)()
    assert first is not second
    assert _is_valid(first, name) == 1 and _is_valid(second, name) == 1
    sqlite_engine.close()
    with pytest.raises(mp.EngineClosed):
        getattr(sqlite_engine, method)()
    del first, second
    gc.collect()


ALL_ELEVEN = [method for method, _ in CACHED + OLDER] + [
    "directory_ops_capsule", "local_signer_capsule", "trust_scoring_capsule"]


def test_every_capsule_method_refuses_alike_once_closed(mp, data_dir, sqlite_dsn):
    """A closed engine has released its files: no capsule method answers, and all refuse with the
    one EngineClosed text, whether or not the capsule was taken (or could be) before."""
    from conftest import SIGNING_KEY_ID

    seed = data_dir / "local.seed"
    seed.write_bytes(os.urandom(32))
    os.chmod(seed, 0o600)
    engine = mp.Engine(sqlite_dsn, SIGNING_KEY_ID, local_key_id="local", local_key_path=str(seed))
    taken = [getattr(engine, method)() for method in ALL_ELEVEN if method != "trust_scoring_capsule"]
    engine.close()
    texts = set()
    for method in ALL_ELEVEN:
        with pytest.raises(mp.EngineClosed) as raised:
            getattr(engine, method)()
        texts.add(str(raised.value))
    assert len(ALL_ELEVEN) == 11 and len(texts) == 1, texts
    del taken
    gc.collect()


def test_local_signer_and_trust_scoring_capsules_without_their_object(sqlite_engine):
    with pytest.raises(ValueError) as raised:
        sqlite_engine.local_signer_capsule()
    assert str(raised.value) == "local_signer_unavailable"
    with pytest.raises(ValueError) as raised:
        sqlite_engine.trust_scoring_capsule()
    assert str(raised.value) == "trust_scoring_unavailable"


def test_local_signer_capsule_with_a_local_signer(mp, data_dir, sqlite_dsn):
    from conftest import SIGNING_KEY_ID

    seed = data_dir / "local.seed"
    seed.write_bytes(os.urandom(32))
    engine = mp.Engine(sqlite_dsn, SIGNING_KEY_ID, local_key_id="local", local_key_path=str(seed))
    assert _is_valid(engine.local_signer_capsule(), b"morva_persist::local_signer") == 1
    engine.close()
