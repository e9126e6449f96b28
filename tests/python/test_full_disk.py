"""The SQLite engine on a small file system of its own (a size-limited tmpfs) that fills up: the
disk-pressure monitor watches that file system, and reads go on once nothing more can be written."""

import hashlib
import json
import os
import subprocess

import pytest

from conftest import SIGNING_KEY_ID
from support import b64


@pytest.fixture
def small_disk(tmp_path):
    """A directory on a tmpfs of 8 MiB, unmounted afterwards."""
    mount = tmp_path / "small"
    mount.mkdir()
    if os.geteuid() != 0:
        pytest.skip("mounting a size-limited tmpfs needs root")
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m,mode=0700", "tmpfs", str(mount)],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60)
    if done.returncode != 0:
        pytest.skip(f"a tmpfs cannot be mounted here: {done.stderr.strip()}")
    yield mount
    subprocess.run(["umount", "-l", str(mount)], capture_output=True, stdin=subprocess.DEVNULL, timeout=60)


def fill(directory):
    """Writes a filler file until the file system takes no more."""
    fd = os.open(directory / "filler", os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        for block in (65536, 1):
            try:
                while True:
                    os.write(fd, b"\0" * block)
            except OSError:
                pass
    finally:
        os.close(fd)


def store(engine, data):
    sha = hashlib.sha256(data).hexdigest()
    engine.store_blob_local_json(json.dumps({"sha256": sha, "body": {"inline": b64(data)}}))
    return sha


def test_the_monitor_watches_the_file_system_the_database_is_on(mp, data_dir, small_disk):
    engine = mp.Engine(f"sqlite:///{small_disk}/engine.db", SIGNING_KEY_ID, disk_pressure={})
    state = engine.disk_pressure_state()
    assert state["active"] is True
    assert state["free_bytes"] <= 8 * 1024 * 1024
    assert (state["tier"], state["refuses_proxy_writes"]) == ("host_at_risk", True)
    engine.close()
    # A path given explicitly is watched instead.
    engine = mp.Engine(f"sqlite:///{small_disk}/engine.db", SIGNING_KEY_ID,
                       disk_pressure={"monitor_path": str(data_dir)})
    assert engine.disk_pressure_state()["free_bytes"] > 8 * 1024 * 1024
    engine.close()


def test_every_stored_blob_reads_on_a_full_disk(mp, data_dir, small_disk):
    dsn = f"sqlite:///{small_disk}/engine.db"
    engine = mp.Engine(dsn, SIGNING_KEY_ID)
    stored = {store(engine, os.urandom(48)): None for _ in range(40)}
    engine.close()

    engine = mp.Engine(dsn, SIGNING_KEY_ID)
    fill(small_disk)
    # Counting the access cannot be written; the reads answer all the same.
    for sha in stored:
        assert engine.has_blob_json(sha) is True
        assert engine.get_blob_json(sha) is not None
    assert engine.has_blob_json(hashlib.sha256(b"never stored").hexdigest()) is False
    os.unlink(small_disk / "filler")
    engine.close()


def test_a_write_the_full_disk_refuses_says_so_and_is_permanent(mp, data_dir, small_disk):
    engine = mp.Engine(f"sqlite:///{small_disk}/engine.db", SIGNING_KEY_ID)
    fill(small_disk)
    # The log may still have room it reuses after a checkpoint, so write past the whole file system.
    with pytest.raises(mp.Permanent) as raised:
        for _ in range(4096):
            store(engine, os.urandom(4096))
    error = raised.value
    # Still the RuntimeError with the bare kind token callers compare; the cause is in its note.
    assert isinstance(error, RuntimeError) and not isinstance(error, mp.Transient)
    assert str(error) == "blob_backend"
    assert len(error.__notes__) == 1 and error.__notes__[0].startswith("disk_full: backend: ")
    assert "database or disk is full" in error.__notes__[0]
    assert error.__notes__[0].endswith("SQLITE_TMPDIR, else TMPDIR, else /var/tmp, /usr/tmp or /tmp), then run the "
                                       "call again")
    os.unlink(small_disk / "filler")
    engine.close()
