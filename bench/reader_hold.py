"""The SQLite store beside a reader in another process that holds one snapshot (BEGIN; SELECT) for
a while, next to the same writes with no reader: the log's largest size, the slowest write call
(in the hold, and after it until the log's file is back under 16 MiB, two seconds at least,
where the copy of the log used to land on a caller), the writes refused for the reader's hold,
the log's size once it is over and how long after the reader's end its file came back. Not part
of the test command.

    PYTHONPATH=build/release/python python3 bench/reader_hold.py --holds 10 60 300 --limit-mib 256

Each write is one 4 KiB blob put, back to back from one thread. The baseline run writes the same
for as long with no reader. Figures are printed one row per hold: seconds, log high-water mark
(MiB), its high-water mark after the reader's end (MiB: the bound holds there too), slowest call with the reader and without (ms, and their ratio), refused writes, the log's
size at the end (MiB), seconds until the log's file came back."""

import argparse
import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import morva_persist

READER = """
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("BEGIN")
db.execute("SELECT count(*) FROM federation_keys").fetchall()
print("held", flush=True)
sys.stdin.readline()
db.execute("COMMIT")
"""


def put(engine, data):
    sha = hashlib.sha256(data).hexdigest()
    engine.store_blob_local_json(json.dumps({"sha256": sha, "body": {"inline": base64.b64encode(data).decode()}}))


def run(directory, seconds, with_reader):
    path = os.path.join(directory, f"store-{seconds}-{int(with_reader)}.db")
    wal = path + "-wal"
    engine = morva_persist.Engine(f"sqlite:///{path}", "bench-key")
    put(engine, os.urandom(4096))
    reader = None
    if with_reader:
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "PYTHONPATH")}
        reader = subprocess.Popen([sys.executable, "-c", READER, path], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, env=env)
        assert reader.stdout.readline().strip() == "held"
    largest = largest_after = slowest_held = slowest_after = 0.0
    refused = 0

    def write():
        nonlocal refused
        began = time.perf_counter()
        try:
            put(engine, os.urandom(4096))
        except morva_persist.TransientBackendError:
            refused += 1
        return time.perf_counter() - began

    until = time.monotonic() + seconds
    while time.monotonic() < until:
        slowest_held = max(slowest_held, write())
        if os.path.exists(wal):
            largest = max(largest, os.path.getsize(wal))
    if reader is not None:
        reader.stdin.write("\n")
        reader.stdin.close()
        reader.wait(60)
    # Two seconds at least, and on until the log's file is back under 16 MiB (two minutes at most).
    released = time.monotonic()
    returned = None
    while time.monotonic() < released + 120:
        slowest_after = max(slowest_after, write())
        if os.path.exists(wal):
            largest_after = max(largest_after, os.path.getsize(wal))
        if returned is None and (not os.path.exists(wal) or os.path.getsize(wal) < 16 * 1024 * 1024):
            returned = time.monotonic() - released
        if returned is not None and time.monotonic() >= released + 2:
            break
    end = os.path.getsize(wal) if os.path.exists(wal) else 0
    engine.close()
    morva_persist.reset_engine()
    return largest, largest_after, slowest_held, slowest_after, refused, end, returned


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--holds", type=int, nargs="+", default=[10, 60, 300])
    parser.add_argument("--limit-mib", type=int, default=None, help="MORVA_PERSIST_SQLITE_LOG_LIMIT_BYTES")
    args = parser.parse_args()
    if args.limit_mib is not None:
        os.environ["MORVA_PERSIST_SQLITE_LOG_LIMIT_BYTES"] = str(args.limit_mib * 1024 * 1024)
    directory = tempfile.mkdtemp(prefix="morva-reader-hold-")
    os.environ.setdefault("MORVA_DATA_DIR", directory)
    os.environ.setdefault("MORVA_PERSIST_KEYRING_PATH_OK", "1")
    mib = 1024 * 1024
    print("hold_s log_max_MiB log_max_after_MiB slowest_held_ms slowest_after_ms baseline_slowest_ms ratio refused log_end_MiB "
          "log_back_s")
    try:
        for seconds in args.holds:
            largest, largest_after, held, after, refused, end, returned = run(directory, seconds, True)
            _, _, base_held, base_after, _, _, _ = run(directory, seconds, False)
            baseline = max(base_held, base_after)
            slowest = max(held, after)
            back = f"{returned:.2f}" if returned is not None else "never"
            print(f"{seconds} {largest / mib:.1f} {largest_after / mib:.1f} {held * 1e3:.1f} {after * 1e3:.1f} {baseline * 1e3:.1f} "
                  f"{slowest / baseline:.2f} {refused} {end / mib:.2f} {back}", flush=True)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
