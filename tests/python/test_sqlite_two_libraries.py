"""The engine's SQLite file read, in the same process, through Python's own `sqlite3` module, whose
library is another copy of SQLite: every key the engine acknowledged is on disk after close, also
while the host writes the file at the same time, and a second process reads the file while the
engine holds it and after; a file the host's library already holds open is refused with the
reason instead."""

import json
import sqlite3
import subprocess
import sys
import threading
import time
from contextlib import closing

import pytest

from conftest import SIGNING_KEY_ID
from support import pubkey_of, register_key, unique

# Run in a fresh interpreter: the key ids of federation_keys among argv[2:], and the file's check.
_READER = """
import json, sqlite3, sys
with sqlite3.connect(sys.argv[1]) as db:
    marks = ",".join("?" * (len(sys.argv) - 2))
    found = [r[0] for r in db.execute(f"SELECT key_id FROM federation_keys WHERE key_id IN ({marks})", sys.argv[2:])]
    check = db.execute("PRAGMA integrity_check").fetchone()[0]
print(json.dumps({"found": sorted(found), "check": check}))
"""


def read_in_another_process(path, keys):
    done = subprocess.run([sys.executable, "-c", _READER, str(path), *keys], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_keys_registered_after_the_host_reads_the_file_survive_close(mp, sqlite_dsn, data_dir):
    path = data_dir / "engine.db"
    engine = mp.Engine(sqlite_dsn, SIGNING_KEY_ID)
    keys = [unique("key") for _ in range(5)]
    register_key(engine, keys[0], pubkey_of(bytes([1]) * 32))

    # The host's library closes its only connection: it must not checkpoint and unlink the log
    # the engine goes on writing.
    with closing(sqlite3.connect(path)) as db:
        assert db.execute("SELECT count(*) FROM federation_keys WHERE key_id = ?", (keys[0],)).fetchone() == (1,)
    for n, key in enumerate(keys[1:], start=2):
        register_key(engine, key, pubkey_of(bytes([n]) * 32))

    # Another process reads while the engine holds the file...
    assert read_in_another_process(path, keys) == {"found": sorted(keys), "check": "ok"}
    # ...and the host reads once more through its own library.
    with closing(sqlite3.connect(path)) as db:
        assert db.execute("SELECT count(*) FROM federation_keys WHERE key_id IN (?, ?, ?, ?, ?)",
                          keys).fetchone() == (5,)
    engine.close()

    assert read_in_another_process(path, keys) == {"found": sorted(keys), "check": "ok"}



def test_the_host_writing_the_open_file_loses_nothing_the_engine_acknowledged(mp, sqlite_dsn, data_dir):
    path = data_dir / "engine.db"
    engine = mp.Engine(sqlite_dsn, SIGNING_KEY_ID)
    register_key(engine, unique("key"), pubkey_of(bytes([1]) * 32))
    stop = threading.Event()
    host_rows = []

    # The host's library writes the file the engine has open, a transaction about every half
    # millisecond, while the engine registers keys: each library waits for the other's transactions
    # instead of both appending to the log at once. Not back to back: SQLite queues no lock waiter,
    # so a writer that takes the lock again the moment it lets it go starves the other's busy
    # handler, which looks again only every 100 ms, for as long as it keeps on.
    def host_writes():
        with closing(sqlite3.connect(path, timeout=60)) as db:
            db.execute("CREATE TABLE IF NOT EXISTS host_notes (note TEXT)")
            db.commit()
            while not stop.is_set():
                db.execute("INSERT INTO host_notes VALUES (?)", (str(len(host_rows)),))
                db.commit()
                host_rows.append(len(host_rows))
                time.sleep(0.0005)

    def wait_for_host_rows(count):
        deadline = time.monotonic() + 60
        while len(host_rows) < count and host.is_alive() and time.monotonic() < deadline:
            time.sleep(0.001)
        return len(host_rows)

    host = threading.Thread(target=host_writes)
    host.start()
    keys = []
    try:
        # The host is writing before the engine starts, and goes on writing while the engine
        # holds the file (on a loaded machine the engine's 30 keys may all pass while the host's
        # busy handler sleeps, so its next row is waited for rather than assumed).
        first = wait_for_host_rows(1)
        for n in range(30):
            key = unique("key")
            register_key(engine, key, pubkey_of(bytes([n + 2]) * 32))
            keys.append(key)
        host_after = wait_for_host_rows(first + 1)
    finally:
        stop.set()
        host.join(timeout=120)
    assert not host.is_alive()
    # The two wrote side by side, not one after the other.
    assert first >= 1 and host_after > first
    engine.close()

    assert read_in_another_process(path, keys) == {"found": sorted(keys), "check": "ok"}
    with closing(sqlite3.connect(path)) as db:
        assert db.execute("SELECT count(*) FROM host_notes").fetchone() == (len(host_rows),)


def test_a_file_the_host_holds_open_is_refused_with_the_reason(mp, sqlite_dsn, data_dir):
    path = data_dir / "engine.db"
    # An idle WAL connection of the host's library: the engine's first open would reset its index.
    with closing(sqlite3.connect(path)) as db:
        db.execute("PRAGMA journal_mode = WAL")
        db.execute("CREATE TABLE host_notes (note TEXT)")
        db.commit()
        assert db.execute("SELECT count(*) FROM host_notes").fetchone() == (0,)
        with pytest.raises(Exception, match="is open through another SQLite library in this process"):
            mp.Engine(sqlite_dsn, SIGNING_KEY_ID)
    mp.reset_engine()

    # Once the host's connection is closed the engine opens the same file.
    engine = mp.Engine(sqlite_dsn, SIGNING_KEY_ID)
    key = unique("key")
    register_key(engine, key, pubkey_of(bytes([9]) * 32))
    engine.close()
    assert read_in_another_process(path, [key]) == {"found": [key], "check": "ok"}
