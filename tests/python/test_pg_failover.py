"""A PostgreSQL primary with a synchronous standby, both started here, and the engine on a
multi-host key=value DSN with target_session_attrs=read-write: the standby's loss makes a commit
end at the commit time-out with its token, an open's migrations too, and an open behind another
opener's lock ends at the statement time-out; a commit cut by the primary's fast shutdown is
`commit_cut` and passes on the server's reason; after a promote the same engine's calls go to
the promoted standby, with what was acknowledged there; and once the old primary is fenced
read-only the engine's writes follow the promoted one."""

import contextlib
import glob
import os
import shutil
import subprocess
import tempfile
import threading
import time

import pytest

from conftest import SIGNING_KEY_ID
from support import (joined, native_stacks, pubkey_of, register_key, run_folder, said_line, stopped_with_worker,
                     unique, wait_for)

COMMIT_TIMEOUT = "4"


def server_bin():
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/pg_ctl"),
                   key=lambda path: int(path.split("/")[4]) if path.split("/")[4].isdigit() else 0)
    return os.path.dirname(found[-1]) if found else None


def plain_env():
    # The server's programs are plain ones: the sanitizer runtime preloaded here is not for them.
    return {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}


class Server:
    """One server of the pair: its data and socket in a directory of its own."""

    def __init__(self, root, name, port):
        self.dir = os.path.join(root, name)
        os.mkdir(self.dir)
        self.port = port
        self.bin = server_bin()
        self.options = ""

    def run(self, *args, check=True):
        command = [os.path.join(self.bin, args[0]), *args[1:]]
        if os.geteuid() == 0:
            command = ["runuser", "-u", "postgres", "--", *command]
        return subprocess.run(command, check=check, capture_output=True, text=True, env=plain_env(),
                              stdin=subprocess.DEVNULL, timeout=120)

    @property
    def data(self):
        return os.path.join(self.dir, "data")

    def start(self):
        self.run("pg_ctl", "-D", self.data, "-l", os.path.join(self.dir, "server.log"), "-w", "-o",
                 f"-k {self.dir} -p {self.port} -c listen_addresses='' -c fsync=off {self.options}", "start")

    def stop(self, mode="fast"):
        self.run("pg_ctl", "-D", self.data, "-m", mode, "-w", "stop", check=False)

    def sql(self, statement):
        out = subprocess.run([os.path.join(self.bin, "psql"), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
                              "-h", self.dir, "-p", str(self.port), "-U", "morva", "-d", "postgres", "-c",
                              statement], check=True, capture_output=True, text=True, env=plain_env(),
                             stdin=subprocess.DEVNULL, timeout=60).stdout
        return [line for line in out.splitlines() if line]

    def holds_key(self, key_id):
        return self.sql(f"SELECT count(*) FROM morvalens.federation_keys WHERE key_id = '{key_id}'") == ["1"]


@contextlib.contextmanager
def servers(prefix, *named):
    """Servers of (name, port), each with a directory of its own under one root in the run's folder,
    stopped and removed after, and stopped by the worker's keeper should the worker end first."""
    if server_bin() is None:
        pytest.skip("no PostgreSQL server binaries under /usr/lib/postgresql")
    root = tempfile.mkdtemp(prefix=prefix, dir=run_folder())
    os.chmod(root, 0o755)
    if os.geteuid() == 0:
        shutil.chown(root, "postgres")
    made = [Server(root, name, port) for name, port in named]
    for server in made:
        if os.geteuid() == 0:
            shutil.chown(server.dir, "postgres")
    with contextlib.ExitStack() as kept:
        for server in made:
            kept.enter_context(stopped_with_worker("cluster", server.data))
        try:
            yield made
        finally:
            for server in made:
                server.stop("immediate")
            shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def pair():
    """(primary, standby): the standby streaming as the primary's one synchronous standby."""
    with servers("morva-pg-pair-", ("primary", 5432), ("standby", 5433)) as (primary, standby):
        primary.run("initdb", "-D", primary.data, "-U", "morva", "-A", "trust")
        primary.options = ("-c wal_level=replica -c max_wal_senders=4 -c synchronous_standby_names=s1 "
                           "-c max_connections=60")
        primary.start()
        standby.run("pg_basebackup", "-D", standby.data, "-R", "-X", "stream", "-d",
                    f"host={primary.dir} port={primary.port} user=morva application_name=s1")
        standby.options = "-c max_connections=60"
        standby.start()
        assert wait_for(lambda: primary.sql("SELECT sync_state FROM pg_stat_replication") == ["sync"], 60), \
            "the standby streams as the synchronous one"
        yield primary, standby


def engine_on(mp, monkeypatch, primary, standby, lifetime="60"):
    """An engine on both servers, the primary first, bounded by the settings' variables."""
    monkeypatch.setenv("MORVA_PERSIST_PG_COMMIT_TIMEOUT", COMMIT_TIMEOUT)
    monkeypatch.setenv("MORVA_PERSIST_PG_CONNECTION_LIFETIME", lifetime)
    dsn = (f"host={primary.dir},{standby.dir} port={primary.port},{standby.port} dbname=postgres user=morva "
           "target_session_attrs=read-write")
    return mp.Engine(dsn, SIGNING_KEY_ID)


def dsn_of(server):
    return f"host={server.dir} port={server.port} dbname=postgres user=morva"


def opening(mp, dsn):
    """Engine(dsn) on a thread of its own, and what it came to: {"engine": ...} or {"error": ...}."""
    outcome = {}

    def run():
        try:
            outcome["engine"] = mp.Engine(dsn, SIGNING_KEY_ID)
        except Exception as error:  # judged by the caller
            outcome["error"] = error

    thread = threading.Thread(target=run)
    thread.start()
    return thread, outcome


def transient_note(mp, outcome, token):
    """The note of the Transient failure `outcome` holds, which names `token` first."""
    error = outcome.get("error")
    assert isinstance(error, mp.Transient), outcome
    note = error.__notes__[0]
    assert note.startswith(f"{token}: "), note
    return note


def write(engine):
    key_id = unique("failover")
    register_key(engine, key_id, pubkey_of(os.urandom(32)))
    return key_id


def first_write_that_passes(mp, engine, tries=150):
    """The first write that succeeds, every failure before it Transient."""
    for _ in range(tries):
        try:
            return write(engine)
        except mp.Transient:
            time.sleep(0.2)
    pytest.fail("no write succeeded")


def test_a_lost_standby_times_a_commit_out_a_cut_commit_is_unknown_and_a_promote_is_followed(
        mp, data_dir, monkeypatch, pair):
    primary, standby = pair
    engine = engine_on(mp, monkeypatch, primary, standby)
    acknowledged = write(engine)

    # The standby goes: the commit waits for it until the commit time-out, then says so.
    standby.stop("fast")
    with pytest.raises(mp.Transient) as raised:
        write(engine)
    note = raised.value.__notes__[0]
    assert note.startswith("commit_timeout: "), note
    assert f"commit_timeout ({COMMIT_TIMEOUT} s)" in note and "outcome is unknown" in note, note

    # A commit waiting for it when the primary shuts down fast: its outcome is unknown, and the
    # server's own reason is passed on. The shutdown comes once the primary shows it waiting.
    outcome = {}

    def cut_write():
        try:
            write(engine)
            outcome["passed"] = True
        except Exception as error:  # judged below
            outcome["error"] = error

    writer = threading.Thread(target=cut_write)
    writer.start()
    assert wait_for(lambda: primary.sql("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'SyncRep'")
                    != ["0"], 60), "the write's commit waits for the standby"
    primary.stop("fast")
    joined(writer, "the write whose commit the primary's shutdown cut")
    note = transient_note(mp, outcome, "commit_cut")
    assert "terminating connection due to administrator command" in note, note

    # The standby is promoted: the same engine's calls go to it, and what it acknowledged while
    # the standby was in step is there.
    standby.start()
    standby.run("pg_ctl", "-D", standby.data, "-w", "promote")
    after = first_write_that_passes(mp, engine)
    assert standby.holds_key(acknowledged) and standby.holds_key(after)
    engine.close(force=True)


def test_a_store_that_takes_no_commit_is_told_once_out_of_service_and_once_back(
        mp, data_dir, monkeypatch, pair, caplog):
    import logging
    primary, standby = pair
    caplog.set_level(logging.INFO)
    engine = engine_on(mp, monkeypatch, primary, standby)
    write(engine)
    caplog.clear()
    # The standby goes: every commit times out (the server answers the rest), for one WARNING.
    standby.stop("fast")
    for _ in range(3):
        with pytest.raises(mp.Transient) as raised:
            write(engine)
        assert raised.value.__notes__[0].startswith("commit_timeout: "), raised.value.__notes__
    # Commits that write nothing return at once while it is gone (sweeps finding nothing due, in a
    # transaction of their own or as one statement): they tell nothing of the store's commits.
    for sweep in (engine.sweep_ttl_expired, engine.sweep_ack_timeouts, engine.sweep_expired_claims) * 2:
        sweep()
    with pytest.raises(mp.Transient):
        write(engine)
    said = [(r.levelname, r.getMessage()) for r in caplog.records if "commit" in r.getMessage()]
    assert len(said) == 1 and said[0][0] == "WARNING", said
    assert said[0][1].startswith("the store takes no commit: its server confirmed none within commit_timeout"), said
    assert "synchronous_standby_names" in said[0][1], said
    # Back: the first commit it confirms says so once, and the ones after it nothing.
    standby.start()
    assert wait_for(lambda: primary.sql("SELECT sync_state FROM pg_stat_replication") == ["sync"], 60), \
        "the standby streams again"
    first_write_that_passes(mp, engine)
    write(engine)
    said = [(r.levelname, r.getMessage()) for r in caplog.records if "commit" in r.getMessage()]
    assert [level for level, _ in said] == ["WARNING", "INFO"], said
    assert said[1][1] == "the store takes commits again", said
    engine.close(force=True)


def test_writes_follow_the_promoted_standby_once_the_old_primary_is_fenced(mp, data_dir, monkeypatch, pair):
    primary, standby = pair
    engine = engine_on(mp, monkeypatch, primary, standby)
    assert primary.holds_key(write(engine))
    # A switchover whose old primary stays up, with the engine's sessions on it, until the
    # operator fences it read-only.
    standby.run("pg_ctl", "-D", standby.data, "-w", "promote")
    primary.sql("ALTER SYSTEM SET synchronous_standby_names = ''")
    primary.sql("ALTER SYSTEM SET default_transaction_read_only = on")
    primary.sql("SELECT pg_reload_conf()")
    # A pooled session the fenced primary refuses a write on is not lent again: the next is made
    # where target_session_attrs leads, and every write from then on lands on the promoted one.
    moved = first_write_that_passes(mp, engine)
    later = [write(engine) for _ in range(5)]
    for key_id in [moved, *later]:
        assert standby.holds_key(key_id) and not primary.holds_key(key_id), key_id
    engine.close(force=True)


# The engine's migration lock (a session advisory lock every opener of the database takes).
MIGRATION_LOCK_KEY = 0x6D6F7276_61707372


@pytest.mark.parametrize("statement_timeout", [None, "3"], ids=["default statement time-out", "3 s"])
def test_an_open_whose_migrations_wait_for_a_gone_standby_ends_at_the_commit_time_out(
        mp, data_dir, monkeypatch, pair, statement_timeout):
    primary, standby = pair
    if statement_timeout is None:
        monkeypatch.delenv("MORVA_PERSIST_PG_STATEMENT_TIMEOUT", raising=False)
    else:
        monkeypatch.setenv("MORVA_PERSIST_PG_STATEMENT_TIMEOUT", statement_timeout)
    monkeypatch.setenv("MORVA_PERSIST_PG_COMMIT_TIMEOUT", COMMIT_TIMEOUT)
    # The database is new: the open's migrations write, and their commit waits for the standby.
    standby.stop("fast")
    thread, outcome = opening(mp, dsn_of(primary))
    thread.join(120)
    stuck = thread.is_alive() and native_stacks(os.getpid())
    # Back only now: an open still waiting would pass here.
    standby.start()
    joined(thread, "the open, after the standby's return")
    assert not stuck, f"the open did not end at its commit time-out:\n{stuck}"
    note = transient_note(mp, outcome, "commit_timeout")
    assert f"commit_timeout ({COMMIT_TIMEOUT} s" in note and "outcome is unknown" in note, note
    # The wait was a commit's alone: no write committed by itself, which waits out the statement's
    # time-out first (60 s by default).
    assert "after statement_timeout" not in note, note
    engine = mp.Engine(dsn_of(primary), SIGNING_KEY_ID)
    assert primary.holds_key(write(engine))
    engine.close(force=True)


def test_an_open_behind_another_openers_lock_ends_at_the_statement_time_out(mp, data_dir, monkeypatch, pair):
    primary, _ = pair
    monkeypatch.setenv("MORVA_PERSIST_PG_STATEMENT_TIMEOUT", "2")
    # Another opener's session holds the migration lock until it is told to go.
    holder = subprocess.Popen([os.path.join(primary.bin, "psql"), "-X", "-q", "-A", "-t", "-d", dsn_of(primary)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=plain_env())
    holder.stdin.write(f"SELECT pg_advisory_lock({MIGRATION_LOCK_KEY});\n\\echo held\n")
    holder.stdin.flush()
    said_line(holder, "held", "the lock's holder taking the lock")
    thread, outcome = opening(mp, dsn_of(primary))
    thread.join(120)
    stuck = thread.is_alive() and native_stacks(os.getpid())
    holder.communicate("\\q\n", timeout=60)
    joined(thread, "the open, after the lock's holder let go")
    assert not stuck, f"the open did not end at its statement time-out:\n{stuck}"
    note = transient_note(mp, outcome, "statement_timeout")
    assert "another opener of the database holds the migration lock" in note, note
    assert "statement_timeout 2 s" in note, note
    # With the lock let go the open passes.
    mp.Engine(dsn_of(primary), SIGNING_KEY_ID).close(force=True)


def test_an_open_on_a_server_that_takes_no_writes_is_transient_however_the_dsn_asks(
        mp, data_dir, monkeypatch, pair):
    """A hot standby and a primary fenced read-only may each take writes later (a promote, the fence
    lifted): an open there is Transient, whether its own writes met the refusal or libpq's
    target_session_attrs did."""
    primary, standby = pair
    monkeypatch.setenv("MORVA_PERSIST_PG_COMMIT_TIMEOUT", COMMIT_TIMEOUT)

    def opens(server):
        for asks in ("", " target_session_attrs=read-write"):
            with pytest.raises(mp.Transient) as raised:
                mp.Engine(dsn_of(server) + asks, SIGNING_KEY_ID)
            said = " ".join([str(raised.value), *getattr(raised.value, "__notes__", [])])
            assert ("the server takes no writes" if not asks else "read-only") in said, (asks, said)
            if not asks:
                # An open that failed has no next session: the note says what to do instead.
                assert "point the DSN at the primary" in said and "lift the fence" in said, said
                assert "next one" not in said, said
            mp.reset_engine()

    opens(standby)
    primary.sql("ALTER SYSTEM SET default_transaction_read_only = on")
    primary.sql("SELECT pg_reload_conf()")
    assert wait_for(lambda: primary.sql("SHOW default_transaction_read_only") == ["on"], 60), "the primary is fenced"
    opens(primary)
