"""Events between two host processes beside an announce flood, as the hosts run them: two Python
hosts (tests/python/edge_peer.py, each one Engine and one Edge of the morva_edge module, its store
SQLite or PostgreSQL, its native log bridged to Python logging at the level asked), the sender
dialing the receiver's mesh listener, while edge_flood_bench's flooder (a process of its own)
writes announces of fresh identities to that listener over one connection from each of 128 or 250
loopback addresses. One event is a host's durable event (send_opaque_event), timed until the
sender's host holds its acknowledgement, one every 250 ms. The baseline is the same events with no
flood, first in the same run. Not part of the test command.

    taskset -c 13,14 python3 bench/edge_flood_host.py --build build/release --load 6 --addresses 250

--load N runs N busy loops on the same cores for the whole run; --log-level INFO or DEBUG has each
host's logging take the native log at that level (to a file); --postgres puts both hosts' stores
in databases of the cluster MORVA_TEST_PG_DSN names (start it on the same cores); --per-second 120
paces the flood (each connection its share of each 10 ms step, a byte at a time over 250; with
--whole-frames each announce written whole when its share covers it); --carried 1 has each announce carry an attestation under an unknown key id;
--relay starts the receiver relaying for others (enable_transport=True), as a hub. Across a veth
pair instead of loopback: run this in the hosts' namespace with --listen-host ADDRESS (the hosts'
end), --flood-netns NAME (the flooder's namespace) and --flood-sources PREFIX (its addresses,
PREFIX2, PREFIX3, ...).
Prints the median and slowest event of each span in ms, the events not acknowledged, the median
and slowest time until the receiver's host had each event (its subscriber's callback), the
receiving host's resident set before the flood, at its peak and two minutes after the close, and
each host's busiest threads over the baseline and the flood: the time they ran, the time they
waited runnable for a core, and the mean wait of a turn."""

import argparse
import base64
import multiprocessing
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))
os.environ.setdefault("MORVA_PERSIST_KEYRING_PATH_OK", "1")  # the run's stores are thrown away
os.environ.setdefault("PYTEST_XDIST_WORKER", f"gw{os.getpid() % 70}")  # runs side by side: ports apart

from support import Peer, as_postgres_url, free_port, pg_dsn_of, pg_sql  # noqa: E402
from test_first_meeting import EVENT_KIND, card  # noqa: E402

EVERY = 0.25
ACK_MS = 120_000


def spin():
    while True:
        pass


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


def thread_times(pid):
    """Each thread's seconds run and seconds waited runnable for a core, and its turns on a core,
    summed by thread name (/proc's schedstat)."""
    out = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as comm, open(f"/proc/{pid}/task/{task}/schedstat") as stat:
                name, (ran, waited, turns) = comm.read().strip(), map(int, stat.read().split())
        except (OSError, ValueError):
            continue
        had = out.get(name, (0.0, 0.0, 0))
        out[name] = (had[0] + ran / 1e9, had[1] + waited / 1e9, had[2] + turns)
    return out


def times_spent(before, after):
    """The busiest threads over a span: seconds run, seconds waited for a core, and the mean wait
    of a turn in ms."""
    rows = []
    for name, (ran, waited, turns) in after.items():
        ran0, waited0, turns0 = before.get(name, (0.0, 0.0, 0))
        if ran - ran0 >= 0.01:
            per_turn = (waited - waited0) / max(1, turns - turns0) * 1000
            rows.append((ran - ran0, f"{name} {ran - ran0:.2f}/{waited - waited0:.2f}/{per_turn:.1f}"))
    return ", ".join(text for _, text in sorted(rows, reverse=True))


def events(a, b, done):
    """Events EVERY apart until `done()` (at least one): the seconds of each acknowledged, how many
    were not, and the seconds until the receiver's host had each it got."""
    seconds, failed, arrived = [], 0, []
    while True:
        started = time.monotonic()
        had = len(b.arrived_at)
        answer = a.ask(seconds=ACK_MS / 1000 + 30, op="event", to=b.identity["key_id"], kind=EVENT_KIND,
                       payload=base64.b64encode(b"flood-host-event").decode(), timeout_ms=ACK_MS)
        if answer.get("ok") and answer.get("acknowledged"):
            seconds.append(time.monotonic() - started)
        else:
            failed += 1
        with b.arrived:
            if len(b.arrived_at) > had:
                arrived.append(b.arrived_at[had] - started)
        time.sleep(max(0.0, started + EVERY - time.monotonic()))
        if done():
            return seconds, failed, arrived


def figures(name, span):
    seconds, failed, arrived = span
    if not seconds:
        return f"{name}: none acknowledged, {failed} not"
    at_receiver = (f"; at the receiver's host: median {statistics.median(arrived) * 1000:.1f} ms, slowest "
                   f"{max(arrived) * 1000:.1f} ms" if arrived else "")
    return (f"{name}: {len(seconds)} events, median {statistics.median(seconds) * 1000:.1f} ms, "
            f"slowest {max(seconds) * 1000:.1f} ms, {failed} not acknowledged{at_receiver}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--load", type=int, default=0)
    parser.add_argument("--addresses", type=int, default=250)
    parser.add_argument("--announces", type=int, default=20000)
    parser.add_argument("--per-second", type=int, default=0)
    parser.add_argument("--carried", type=int, default=0)
    parser.add_argument("--log-level", default="WARNING")
    parser.add_argument("--postgres", action="store_true")
    parser.add_argument("--after", type=float, default=120.0)
    parser.add_argument("--relay", action="store_true", help="the receiver relays for others (enable_transport)")
    parser.add_argument("--listen-host", default="127.0.0.1", help="the receiver's listening address")
    parser.add_argument("--flood-netns", default="", help="the network namespace the flooder runs in")
    parser.add_argument("--whole-frames", action="store_true", help="paced: each announce written whole")
    parser.add_argument("--flood-sources", default="", help="the flood's source addresses: this, then 2, 3, ...")
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    flooder = build / "bench" / "edge_flood_bench"
    spinners = [multiprocessing.Process(target=spin, daemon=True) for _ in range(args.load)]
    for spinner in spinners:
        spinner.start()
    databases = []
    try:
        with tempfile.TemporaryDirectory(prefix="flood-host-") as home:
            home = pathlib.Path(home)
            env = {"EDGE_PEER_LOG": str(home / "host.log"), "EDGE_PEER_LOG_LEVEL": args.log_level}
            envs = {}
            for name in ("a", "b"):
                envs[name] = dict(env, EDGE_PEER_LOG=str(home / f"{name}.log"))
                if args.postgres:
                    database = f"flood_host_{name}_{os.getpid()}"
                    pg_sql(f"CREATE DATABASE {database}")
                    databases.append(database)
                    envs[name]["EDGE_PEER_DSN"] = as_postgres_url(pg_dsn_of(database))
            b_port = free_port()
            b_address = f"{args.listen_host}:{b_port}"
            common = {"hybrid_policy": "ed25519_fallback"}
            b = Peer(home, {**common, "listen_addr": b_address, "enable_transport": args.relay}, env=envs["b"],
                     name="b")
            a = Peer(home, {**common, "listen_addr": f"127.0.0.1:{free_port()}", "bootstrap_peers": [b_address]},
                     env=envs["a"], name="a")
            try:
                for one, other in ((a, b), (b, a)):
                    assert one.ask(op="add_peer", key_id=other.identity["key_id"],
                                   pubkey=other.identity["pubkey"])["ok"]
                b_started, a_started = b.ask(op="start"), a.ask(op="start")
                assert b_started["ok"] and a_started["ok"], (b_started, a_started)
                assert a.ask(op="prime_peer", **card(b, b_started))["ok"]
                assert b.ask(op="prime_peer", **card(a, a_started))["ok"]
                up = events(a, b, lambda: True)
                assert up[0], "the first event was not acknowledged"
                n = [0]

                def counted(limit):
                    n[0] += 1
                    return n[0] >= limit

                base_began = thread_times(b.process.pid), thread_times(a.process.pid)
                baseline = events(a, b, lambda: counted(40))
                rss_before = status_kb(b.process.pid, "VmRSS:")
                cpu_before = thread_times(b.process.pid), thread_times(a.process.pid)
                cpu_base = (times_spent(base_began[0], cpu_before[0]), times_spent(base_began[1], cpu_before[1]))
                flood_began = time.monotonic()
                row = (f"BM_AnnounceFloodToPort/per_second:{args.per_second}/announces:{args.announces}/"
                       f"addresses:{args.addresses}/carried:{args.carried}/")
                flood_env = dict(os.environ, MORVA_BENCH_FLOOD_PORT=str(b_port))
                if args.whole_frames:
                    flood_env["MORVA_BENCH_FLOOD_WHOLE"] = "1"
                if args.flood_netns:
                    flood_env.update(MORVA_BENCH_FLOOD_TO=args.listen_host, MORVA_BENCH_FLOOD_SOURCES=args.flood_sources)
                netns = ["ip", "netns", "exec", args.flood_netns] if args.flood_netns else []
                flood = subprocess.Popen(netns + [str(flooder), f"--benchmark_filter={row}"], env=flood_env,
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                n[0] = 0
                during = events(a, b, lambda: counted(20) and flood.poll() is not None)
                flood_out = flood.communicate(timeout=60)[0]
                flood_seconds = time.monotonic() - flood_began
                cpu_flood = (times_spent(cpu_before[0], thread_times(b.process.pid)),
                             times_spent(cpu_before[1], thread_times(a.process.pid)))
                rss_peak = status_kb(b.process.pid, "VmHWM:")
                until = time.monotonic() + args.after
                after = events(a, b, lambda: time.monotonic() >= until)
                rss_after = status_kb(b.process.pid, "VmRSS:")
            finally:
                a.close()
                b.close()
            print(f"flood: {row}{' whole frames' if args.whole_frames else ''} load {args.load} log {args.log_level} "
                  f"{'postgres' if args.postgres else 'sqlite'}{' relaying' if args.relay else ''}")
            print([line for line in flood_out.splitlines() if line.startswith("BM_")] or flood_out[-2000:])
            for name, span in (("baseline", baseline), ("during", during), ("after", after)):
                print(figures(name, span))
            print("threads, seconds run / seconds waited for a core / mean wait of a turn (ms):")
            print(f"  baseline: receiver: {cpu_base[0]}; sender: {cpu_base[1]}")
            print(f"  the flood's {flood_seconds:.1f} s: receiver: {cpu_flood[0]}; sender: {cpu_flood[1]}")
            print(f"receiver RSS MB: before {rss_before / 1024:.1f}, peak {rss_peak / 1024:.1f}, "
                  f"{args.after:.0f} s after {rss_after / 1024:.1f} ({(rss_after - rss_before) / 1024:+.1f})")
    finally:
        for spinner in spinners:
            spinner.terminate()
        for database in databases:
            pg_sql(f"DROP DATABASE IF EXISTS {database} WITH (FORCE)")


if __name__ == "__main__":
    main()
