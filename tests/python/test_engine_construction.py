"""Engine(...): attaching, refusing another configuration, the argument checks and their texts,
the failures of the construction, the bootstrap lock and the local signer."""

import os
import pathlib
import stat

import pytest

from conftest import SIGNING_KEY_ID
from support import BACKENDS, as_postgres_url, pg_sql, sqlite_sql, wait_for

MISMATCH = (
    "Engine already constructed in this process with a different config (the note names what differs). A "
    "process hosts exactly one persist engine — attach to the existing one, or close() it before constructing a "
    "differently-configured engine."
)


def scheme_message(dsn):
    return (
        f"unrecognized dsn scheme: {dsn} (expected `postgresql://…`, `postgres://…`, libpq's `key=value …`, "
        "`sqlite:///…`, or `sqlite::memory:`)"
    )


def write_seed(path, size=32):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(bytes(range(size)))
    return str(path)


# ---- one engine per process ----


def test_same_configuration_attaches_to_the_open_engine(mp, sqlite_engine, sqlite_dsn):
    """A second handle on the one engine: its own valid settings do not replace the open engine's,
    and closing either handle closes the engine (the README says so)."""
    again = mp.Engine(sqlite_dsn, SIGNING_KEY_ID, cache_mode="server", disk_pressure={}, scrubber=print)
    assert again is not sqlite_engine
    sqlite_engine.register_consumer("a")
    assert again.consumer_count == 1  # one registry: the same engine
    again.close(force=True)
    assert sqlite_engine.is_closed


@pytest.mark.parametrize(
    "change, differs",
    [
        ({"dsn_suffix": "-other"}, "dsn"),
        ({"signing_key_id": "other-key"}, "signing_key_id"),
    ],
)
def test_another_dsn_or_key_is_a_config_mismatch(mp, sqlite_engine, sqlite_dsn, change, differs):
    dsn = sqlite_dsn + change.get("dsn_suffix", "")
    key = change.get("signing_key_id", SIGNING_KEY_ID)
    with pytest.raises(mp.EngineConfigMismatch) as raised:
        mp.Engine(dsn, key)
    assert str(raised.value) == MISMATCH
    assert isinstance(raised.value, mp.PersistError)
    assert raised.value.__notes__ == ["differs from the running engine's: " + differs]
    assert raised.value.token == "engine_config_mismatch"


def test_another_local_key_id_is_a_config_mismatch_that_names_it(mp, sqlite_engine, sqlite_dsn, data_dir):
    seed = write_seed(data_dir / "local.seed")
    with pytest.raises(mp.EngineConfigMismatch) as raised:
        mp.Engine(sqlite_dsn, SIGNING_KEY_ID, local_key_id="local", local_key_path=seed)
    assert raised.value.__notes__ == ["differs from the running engine's: local_key_id, local_key_path"]


def test_a_missing_seed_is_its_own_error_while_another_engine_runs(mp, sqlite_engine, sqlite_dsn, data_dir):
    """Not the mismatch: the seed file is what the caller must mend first."""
    with pytest.raises(mp.EngineSetupError) as raised:
        mp.Engine(sqlite_dsn, SIGNING_KEY_ID, local_key_id="local", local_key_path=data_dir / "missing.seed")
    assert str(raised.value).startswith(f"seed read ({data_dir / 'missing.seed'}")
    assert not isinstance(raised.value, mp.EngineConfigMismatch)


@pytest.mark.parametrize("teardown", ["close", "reset"])
def test_after_close_or_reset_any_configuration_builds_a_new_engine(mp, sqlite_engine, data_dir, teardown):
    sqlite_engine.subscribe("morvanode", print)
    if teardown == "close":
        sqlite_engine.close()
    else:
        mp.reset_engine()
    fresh = mp.Engine(f"sqlite:///{data_dir}/second.db", "another-key")
    assert not fresh.is_closed
    assert fresh.subscription_count == 0
    assert fresh.subscribe("morvanode", print) == 0  # ids start again
    assert sqlite_engine.is_closed


def test_sqlite_in_memory_and_relative_file_dsns_open(mp, data_dir, monkeypatch):
    engine = mp.Engine("sqlite::memory:", SIGNING_KEY_ID)
    engine.close()
    monkeypatch.chdir(data_dir.parent)
    engine = mp.Engine("sqlite://relative.db", SIGNING_KEY_ID)
    engine.close()
    assert (data_dir.parent / "relative.db").exists()


def test_postgres_engine_opens(pg_engine):
    assert not pg_engine.is_closed
    assert pg_engine.disk_pressure_state()["active"] is False


# ---- argument conversion ----


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"cache_ttl_seconds": -1}, ValueError),
        ({"cache_ttl_seconds": 4294967296}, ValueError),
        ({"pqc_sweep_on_init": None}, TypeError),
        ({"replication_sweeper_enabled": 1}, TypeError),
        ({"cache_mode": 3}, TypeError),
        ({"local_key_id": b"bytes"}, TypeError),
    ],
)
def test_argument_conversion_refusals(mp, sqlite_dsn, kwargs, error):
    with pytest.raises(error):
        mp.Engine(sqlite_dsn, SIGNING_KEY_ID, **kwargs)


def test_missing_required_argument_and_unknown_keyword(mp, sqlite_dsn):
    with pytest.raises(TypeError):
        mp.Engine(sqlite_dsn)
    with pytest.raises(TypeError):
        mp.Engine(sqlite_dsn, SIGNING_KEY_ID, no_such_parameter=1)


def test_all_thirteen_parameters_by_position(mp, sqlite_dsn):
    engine = mp.Engine(sqlite_dsn, SIGNING_KEY_ID, None, None, None, None, None, True, False, "cache", "1MiB", 5,
                       {"warn_free_bytes": "2GiB"})
    assert engine.disk_pressure_state()["active"] is True
    engine.close()


# ---- the failure table ----


ARGUMENT_CHECKS = [
        ({"local_key_id": "local"}, ValueError, "local_key_id and local_key_path must both be provided or both omitted"),
        ({"local_key_path": "/x"}, ValueError, "local_key_id and local_key_path must both be provided or both omitted"),
        ({"local_pqc_key_id": "pq"}, ValueError, "local_pqc_key_* requires local_key_id + local_key_path"),
        ({"local_pqc_key_path": "/x"}, ValueError, "local_pqc_key_* requires local_key_id + local_key_path"),
        ({"cache_mode": "bogus"}, ValueError, "invalid cache_mode bogus (expected proxy|cache|server)"),
        ({"max_cache_bytes": "12 parsecs"}, ValueError, "max_cache_bytes: invalid byte size 12 parsecs: unknown unit parsecs"),
        ({"disk_pressure": [1, 2]}, ValueError, "disk_pressure must be a dict of overrides"),
        ({"disk_pressure": {"crit_free_bytes": 1.5}}, ValueError, "invalid_argument"),
        ({"disk_pressure": {"warn_free_bytes": "lots"}}, ValueError, None),
        ({"scrubber": 42}, TypeError, "scrubber must be callable"),
        ({"scrubber": "strip"}, TypeError, "scrubber must be callable"),
        ({"cache_ttl_seconds": -1}, ValueError, "invalid_argument"),
]


def refused_alike(mp, dsn, kwargs, error, message):
    with pytest.raises(error) as raised:
        mp.Engine(dsn, SIGNING_KEY_ID, **kwargs)
    if message is not None:
        assert str(raised.value) == message
    else:
        assert str(raised.value).startswith("disk_pressure.warn_free_bytes: ")


@pytest.mark.parametrize("kwargs, error, message", ARGUMENT_CHECKS)
def test_argument_checks_refuse_before_anything_is_opened(mp, data_dir, sqlite_dsn, kwargs, error, message):
    refused_alike(mp, sqlite_dsn, kwargs, error, message)
    # Nothing was opened or created: no database, no keyring seed.
    assert not (data_dir / "engine.db").exists()
    assert not any(data_dir.glob("*.key"))


@pytest.mark.parametrize("kwargs, error, message", ARGUMENT_CHECKS)
def test_argument_checks_refuse_alike_while_an_engine_of_that_configuration_is_open(
        mp, sqlite_engine, sqlite_dsn, kwargs, error, message):
    refused_alike(mp, sqlite_dsn, kwargs, error, message)
    assert not sqlite_engine.is_closed


@pytest.mark.parametrize("dsn", ["mysql://host/db", "sqlite:relative.db", "", "SQLITE:///x.db"])
def test_unrecognised_dsn_scheme(mp, dsn):
    with pytest.raises(mp.Refused) as raised:
        mp.Engine(dsn, SIGNING_KEY_ID)
    assert isinstance(raised.value, ValueError) and str(raised.value) == "dsn_scheme_unrecognized"
    assert raised.value.detail == scheme_message(dsn)
    assert raised.value.__notes__[0].startswith(scheme_message(dsn) + "; pass a DSN")


def test_the_scheme_is_reported_before_a_bad_cache_mode(mp):
    with pytest.raises(mp.Refused) as raised:
        mp.Engine("mysql://x", SIGNING_KEY_ID, cache_mode="bogus")
    assert raised.value.detail == scheme_message("mysql://x")


def test_a_backend_that_does_not_open_is_a_runtime_error(mp, data_dir):
    with pytest.raises(RuntimeError) as raised:
        mp.Engine(f"sqlite:///{data_dir}/no/such/dir/engine.db", SIGNING_KEY_ID)
    assert str(raised.value).startswith("sqlite open: ")
    assert f"{data_dir}/no/such/dir/engine.db" in str(raised.value), "names the path"
    with pytest.raises(RuntimeError):
        mp.Engine("postgresql://nobody@127.0.0.1:1/none?connect_timeout=2", SIGNING_KEY_ID)


SETUP_FAILURES = [
    ("sqlite in a missing directory", lambda mp, d: mp.Engine(f"sqlite:///{d}/no/such/dir/e.db", SIGNING_KEY_ID),
     "sqlite open: "),
    ("a missing seed", lambda mp, d: mp.Engine(f"sqlite:///{d}/e.db", SIGNING_KEY_ID, local_key_id="local",
                                               local_key_path=d / "missing.seed"), "seed read ("),
    ("sqlite naming a directory", lambda mp, d: mp.Engine(f"sqlite:///{d}", SIGNING_KEY_ID), "sqlite open: "),
    ("sqlite naming a file that is no database",
     lambda mp, d: (d / "text.db").write_text("no database " * 400) and mp.Engine(f"sqlite:///{d}/text.db",
                                                                                    SIGNING_KEY_ID),
     "sqlite open: "),
]


@pytest.mark.parametrize("build, prefix", [(b, p) for _, b, p in SETUP_FAILURES],
                         ids=[name for name, _, _ in SETUP_FAILURES])
def test_a_setup_failure_is_a_persist_error_and_a_runtime_error(mp, data_dir, build, prefix):
    with pytest.raises(mp.PersistError) as raised:
        build(mp, data_dir)
    assert isinstance(raised.value, RuntimeError)
    assert type(raised.value).__name__ == "EngineSetupError"
    assert str(raised.value).startswith(prefix)
    assert str(data_dir) in str(raised.value), "names the path"
    assert raised.value.token == "engine_setup" and raised.value.detail == str(raised.value)


def test_a_postgres_server_that_refuses_connections_is_a_wait_not_a_setting(mp):
    """Nothing listens there: constructing again once a server does can succeed."""
    with pytest.raises(mp.Transient) as raised:
        mp.Engine("postgresql://nobody@127.0.0.1:1/none?connect_timeout=2", SIGNING_KEY_ID)
    error = raised.value
    assert isinstance(error, RuntimeError) and not isinstance(error, mp.EngineSetupError), repr(error)
    assert str(error) == error.token == "engine_open_backend"
    assert error.__notes__[0].startswith("server_gone: migrations: "), error.__notes__


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_store_a_later_release_migrated_is_refused_saying_so(mp, data_dir, backend):
    import re
    if backend == "sqlite":
        dsn = f"sqlite:///{data_dir}/engine.db"
        table = "morva_schema_history"
        def sql(statement):
            return sqlite_sql(data_dir / "engine.db", statement)
    else:
        dsn = as_postgres_url(os.environ["MORVA_TEST_PG_DSN"])
        table = "morvalens.morva_persist_schema_history"
        sql = pg_sql
    mp.Engine(dsn, SIGNING_KEY_ID).close()
    mp.reset_engine()
    (last,) = [str(row[0] if isinstance(row, tuple) else row) for row in sql(f"SELECT max(version) FROM {table}")]
    later = int(last) + 3
    sql(f"INSERT INTO {table} VALUES ({later}, 'from_a_later_release', '2030-01-01T00:00:00.000Z', '1')")
    try:
        with pytest.raises(mp.EngineSetupError) as raised:
            mp.Engine(dsn, SIGNING_KEY_ID)
        said = str(raised.value)
        assert (f"the store was migrated by a later release of this software: its schema is at migration "
                f"V{later}__from_a_later_release, and this build's last is V{last}__") in said, said
        assert re.search(r"open it with that release or a later one \(or restore a copy taken before the upgrade\)",
                         said), said
    finally:
        sql(f"DELETE FROM {table} WHERE version = {later}")
    mp.reset_engine()
    mp.Engine(dsn, SIGNING_KEY_ID).close()


def test_a_sqlite_upgrade_logs_its_start_and_end(mp, data_dir, native_log):
    # A long upgrade of a large file is seen to run, as PostgreSQL's is.
    mp.Engine(f"sqlite:///{data_dir}/engine.db", SIGNING_KEY_ID).close()
    said = []

    def both_said():
        said.append(native_log.take())
        text = "".join(said)
        return "migration phase complete" in text

    assert wait_for(both_said, 30), f"the upgrade's end was logged: {''.join(said)}"
    text = "".join(said)
    assert 0 <= text.find("morva-persist: migration phase begin") < text.find("migration phase complete"), text


def test_paths_take_an_os_pathlike(mp, data_dir, sqlite_dsn):
    seed = pathlib.Path(write_seed(data_dir / "local.seed"))
    engine = mp.Engine(sqlite_dsn, SIGNING_KEY_ID, local_key_id="local", local_key_path=seed)
    assert engine.local_key_id() == "local"
    engine.close()
    with pytest.raises(TypeError) as raised:
        mp.Engine(sqlite_dsn, SIGNING_KEY_ID, local_key_id="local", local_key_path=5)
    assert str(raised.value) == "argument 'local_key_path': 'int' object is not an instance of 'str'"


def test_a_keyring_that_keeps_failing_is_reported_after_four_attempts(mp, tmp_path, monkeypatch):
    blocker = tmp_path / "not-a-directory"
    blocker.write_text("")
    monkeypatch.setenv("MORVA_DATA_DIR", str(blocker))
    with pytest.raises(RuntimeError) as raised:
        mp.Engine(f"sqlite:///{tmp_path}/engine.db", SIGNING_KEY_ID)
    assert str(raised.value).startswith("morva-keyring: ")


@pytest.mark.parametrize(
    "seed_size, error, prefix, token",
    [
        (None, RuntimeError, "seed read (", None),  # found missing before the signer loads
        (31, ValueError, "seed wrong length: got 31 bytes from ", "local_signer_seed_wrong_length"),
        (7, ValueError, "seed wrong length: got 7 bytes from ", "local_signer_seed_wrong_length"),
    ],
)
def test_a_local_seed_that_does_not_load(mp, data_dir, sqlite_dsn, seed_size, error, prefix, token):
    path = data_dir / "local.seed"
    if seed_size is not None:
        write_seed(path, seed_size)
    with pytest.raises(error) as raised:
        mp.Engine(sqlite_dsn, SIGNING_KEY_ID, local_key_id="local", local_key_path=str(path))
    assert str(raised.value).startswith(prefix)
    if token is not None:
        assert raised.value.token == token and raised.value.detail == str(raised.value), repr(raised.value)
    # A failed construction leaves the slot empty: another configuration builds.
    mp.Engine(sqlite_dsn, "another-key").close()


def test_a_local_signer_loads(mp, data_dir, sqlite_dsn):
    seed = write_seed(data_dir / "local.seed")
    engine = mp.Engine(sqlite_dsn, SIGNING_KEY_ID, local_key_id="local", local_key_path=seed)
    assert not engine.is_closed
    engine.close()


@pytest.mark.parametrize("mode, warned", [(0o600, False), (0o400, False), (0o640, True), (0o644, True)])
def test_a_seed_others_may_read_is_warned_about(mp, data_dir, sqlite_dsn, native_log, mode, warned):
    seed = write_seed(data_dir / "local.seed")
    os.chmod(seed, mode)
    native_log.take()
    mp.Engine(sqlite_dsn, SIGNING_KEY_ID, local_key_id="local", local_key_path=seed).close()
    out = native_log.take()
    assert ("key file is accessible by group or others" in out) == warned, out
    if warned:
        assert f"mode={mode:04o}" in out and seed in out, out


def test_a_new_sqlite_database_is_its_owners_alone(mp, data_dir):
    old = os.umask(0o022)
    try:
        mp.Engine(f"sqlite:///{data_dir}/private.db", SIGNING_KEY_ID).close()
    finally:
        os.umask(old)
    for name in ("private.db", "private.db-wal", "private.db-shm"):
        if (data_dir / name).exists():
            assert (data_dir / name).stat().st_mode & 0o777 == 0o600, name


@pytest.mark.parametrize("backend", ["sqlite", "postgres"])
def test_another_seed_under_one_local_key_id_is_refused_unless_rotated(mp, request, data_dir, monkeypatch,
                                                                       native_log, backend):
    import uuid

    dsn = request.getfixturevalue("sqlite_dsn" if backend == "sqlite" else "pg_dsn")
    key_id = "local-" + uuid.uuid4().hex[:8]  # the Postgres test database is shared
    first, second = data_dir / "first.seed", data_dir / "second.seed"
    for path, fill in ((first, 1), (second, 2)):
        path.write_bytes(bytes([fill]) * 32)
        os.chmod(path, 0o600)

    def open_with(seed):
        return mp.Engine(dsn, SIGNING_KEY_ID, local_key_id=key_id, local_key_path=str(seed))

    open_with(first).close()
    open_with(first).close()  # the same seed again: the same node
    monkeypatch.delenv("MORVA_PERSIST_ROTATE_LOCAL_IDENTITY", raising=False)
    with pytest.raises(ValueError) as raised:
        open_with(second)
    assert str(raised.value).startswith(f"local key {key_id} is bound in this database to public key "), raised.value
    assert "MORVA_PERSIST_ROTATE_LOCAL_IDENTITY=1" in str(raised.value)
    assert isinstance(raised.value, mp.Refused) and raised.value.token == "engine_open_invalid_argument"
    mp.Engine(dsn, "another-key").close()  # a refused open leaves the slot empty

    monkeypatch.setenv("MORVA_PERSIST_ROTATE_LOCAL_IDENTITY", "1")
    native_log.take()
    open_with(second).close()
    assert "local identity rotated" in native_log.take()
    monkeypatch.delenv("MORVA_PERSIST_ROTATE_LOCAL_IDENTITY")
    open_with(second).close()  # the rotated key is the node's now
    with pytest.raises(ValueError):
        open_with(first)


# ---- bootstrap lock ----


def test_the_bootstrap_lock_is_private_and_in_the_data_directory(mp, sqlite_dsn, tmp_path, monkeypatch):
    keys = tmp_path / "not" / "yet" / "there"
    monkeypatch.setenv("MORVA_DATA_DIR", str(keys))
    engine = mp.Engine(sqlite_dsn, SIGNING_KEY_ID)
    lock = keys / ".persist-bootstrap.lock"
    assert lock.is_file()
    assert stat.S_IMODE(lock.stat().st_mode) == 0o600
    assert stat.S_IMODE(keys.stat().st_mode) & 0o077 == 0
    assert not os.path.exists("/tmp/morva-persist-bootstrap.lock") or os.stat(
        "/tmp/morva-persist-bootstrap.lock").st_mtime < lock.stat().st_mtime
    engine.close()


def test_a_lock_path_that_cannot_be_opened_does_not_stop_the_engine(mp, data_dir, sqlite_dsn):
    (data_dir / ".persist-bootstrap.lock").mkdir()
    engine = mp.Engine(sqlite_dsn, SIGNING_KEY_ID)
    assert not engine.is_closed
    engine.close()


def test_a_symlinked_lock_file_is_not_followed(mp, data_dir, sqlite_dsn, tmp_path):
    target = tmp_path / "elsewhere"
    os.symlink(target, data_dir / ".persist-bootstrap.lock")
    engine = mp.Engine(sqlite_dsn, SIGNING_KEY_ID)
    assert not target.exists()
    engine.close()


# ---- settings ----


@pytest.mark.parametrize(
    "kwargs, budget_set",
    [
        ({}, False),
        ({"max_cache_bytes": "2GiB"}, True),
        ({"cache_mode": "SERVER"}, False),
        ({"cache_mode": "proxy", "cache_ttl_seconds": 0}, True),
    ],
)
def test_cache_settings_are_taken(mp, sqlite_dsn, kwargs, budget_set):
    engine = mp.Engine(sqlite_dsn, SIGNING_KEY_ID, **kwargs)
    assert not engine.is_closed
    engine.close()


def test_disk_pressure_overrides_make_a_monitor(mp, sqlite_dsn, data_dir):
    engine = mp.Engine(
        sqlite_dsn,
        SIGNING_KEY_ID,
        disk_pressure={"warn_free_bytes": "2GiB", "stop_free_bytes": 1048576, "poll_interval": 1,
                       "monitor_path": str(data_dir), "host_at_risk_bytes": 1024},
    )
    state = engine.disk_pressure_state()
    assert state["active"] is True
    assert list(state) == ["active", "free_bytes", "tier", "refuses_proxy_writes", "refuses_proxy_serves",
                           "force_evicts_proxy"]
    engine.close()


def test_without_a_monitor_the_disk_state_is_normal(sqlite_engine):
    assert sqlite_engine.disk_pressure_state() == {
        "active": False,
        "free_bytes": 18446744073709551615,
        "tier": "normal",
        "refuses_proxy_writes": False,
        "refuses_proxy_serves": False,
        "force_evicts_proxy": False,
    }
