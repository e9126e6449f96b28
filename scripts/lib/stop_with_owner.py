#!/usr/bin/env python3
"""Stops what a test started when the test's process ends, however it ends (a per-test bound that
ends its worker, an abort, a kill): the owner starts this with a pipe as its standard input and
names there, one a line, what it starts:

    cluster <data directory>   a PostgreSQL server (pg_ctl's), stopped as `pg_ctl -m immediate` does
    process <pid>              a process, killed
    netns <name>               a network namespace, deleted
    done <the same line>       stopped by the owner itself: nothing left to do for it

When the pipe ends (the owner closed it, or died) it stops what is still named and exits.

    stop_with_owner.py --under <folder>

stops every process that runs from <folder> (its working directory there, or the folder named on
its command line) and every server whose data directory is there: what a test run left behind,
before the run's folder is removed. Every wait here is bounded."""

import os
import signal
import subprocess
import sys
import time

BOUND = 30  # seconds for one thing to stop


def gone(pid, seconds=BOUND):
    """Whether `pid` is gone within `seconds` (reaped here when it is our child)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            done, _ = os.waitpid(pid, os.WNOHANG)
            if done == pid:
                return True
        except ChildProcessError:
            pass
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.05)
    return False


def server_pid(data):
    try:
        with open(os.path.join(data, "postmaster.pid")) as f:
            return int(f.readline().strip())
    except (OSError, ValueError):
        return None


def stop_cluster(data):
    pid = server_pid(data)
    if pid is None:
        return
    # SIGQUIT is the server's immediate shutdown; its children follow the postmaster.
    for sig in (signal.SIGQUIT, signal.SIGKILL):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return
        if gone(pid):
            return


def stop_process(pid):
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return
        if gone(pid, 5 if sig == signal.SIGTERM else BOUND):
            return


def delete_netns(name):
    subprocess.run(["ip", "netns", "del", name], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=BOUND, check=False)


STOPS = {"cluster": stop_cluster, "process": lambda pid: stop_process(int(pid)), "netns": delete_netns}


def stop(line):
    kind, _, what = line.partition(" ")
    if kind in STOPS and what:
        try:
            STOPS[kind](what)
        except (OSError, ValueError, subprocess.SubprocessError) as error:
            print(f"stop_with_owner: {line}: {error}", file=sys.stderr)


def keep_until_the_owner_ends():
    named = {}  # line -> None, in the order given
    for raw in sys.stdin:
        line = raw.strip()
        if line.startswith("done "):
            named.pop(line[len("done "):], None)
        elif line:
            named[line] = None
    for line in reversed(list(named)):
        stop(line)


def ancestors():
    pids, pid = set(), os.getpid()
    while pid > 1:
        pids.add(pid)
        try:
            with open(f"/proc/{pid}/stat") as f:
                pid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            break
    return pids


def runs_from(pid, folder):
    try:
        cwd = os.readlink(f"/proc/{pid}/cwd")
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            args = f.read().decode(errors="replace").split("\0")
    except OSError:
        return False
    inside = folder.rstrip("/") + "/"
    return (cwd + "/").startswith(inside) or any(arg == folder or inside in arg for arg in args)


def stop_under(folder):
    folder = os.path.realpath(folder)
    for root, dirs, files in os.walk(folder):
        if "postmaster.pid" in files:
            stop_cluster(root)
    mine = ancestors()
    left = [int(p) for p in os.listdir("/proc") if p.isdigit() and int(p) not in mine and runs_from(p, folder)]
    for pid in left:
        stop_process(pid)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--under":
        stop_under(sys.argv[2])
        return
    # The owner's end is what stops things: its signals (a terminal's interrupt) are not ours.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    keep_until_the_owner_ends()


if __name__ == "__main__":
    main()
