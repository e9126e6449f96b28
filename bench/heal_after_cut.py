"""Rows queued during a silent cut, measured from the heal: two nodes (an Engine and an Edge each,
tests/python/edge_peer.py) in network namespaces of their own on a bridge, node a the client of
node b's listener; a's namespace drops all to and from b (no reset) for the cut, while both hosts
queue rows to the other; then the drop is lifted (--dropped-by b: in b's namespace instead). Not part of the test command.

    sudo PYTHONPATH=$PWD/build/release/python python3 bench/heal_after_cut.py --cuts 5,30,120 \
        [--dsn 'host=... user=... password=...'] [--rate 2]

Per cut and direction: the rows queued during the cut, the seconds from the heal to the last row's
arrival at its receiver and to the last row's delivered_at in the sender's store, how many came
within 3 s; the client's connection back in the socket table (seconds after the heal); and, for
every row not yet delivered 3 s after the heal, its state at the heal and then (status, attempt,
last error). --dsn puts both stores on PostgreSQL (a database each, made and dropped here), else
each on its own SQLite file; --retry-base 60 gives both nodes a first back-off of a minute (in a
build configured with MORVA_TESTS=ON, whose test hook reads it). The namespaces are named heal-*."""

import argparse
import base64
import contextlib
import datetime
import json
import os
import pathlib
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
PEER = HERE.parent / "tests" / "python" / "edge_peer.py"
KIND = 40  # the kind edge_peer.py subscribes to
PORT = 4242
LOG_LEVEL = "INFO"


def sh(command, check=True):
    return subprocess.run(command, shell=True, check=check, capture_output=True, text=True)


class Namespaces:
    def __init__(self, tag, subnet):
        self.a, self.b, self.br = f"heal-a-{tag}", f"heal-b-{tag}", f"heal-br-{tag}"
        self.a_addr, self.b_addr = f"169.254.{subnet}.1", f"169.254.{subnet}.2"
        sh(f"ip netns add {self.a} && ip netns add {self.b} && ip netns add {self.br} && "
           f"ip -n {self.br} link add br0 type bridge && ip -n {self.br} link set br0 up && "
           f"ip -n {self.br} link add va0 type veth peer name va1 netns {self.a} && "
           f"ip -n {self.br} link add vb0 type veth peer name vb1 netns {self.b} && "
           f"ip -n {self.br} link set va0 master br0 && ip -n {self.br} link set vb0 master br0 && "
           f"ip -n {self.br} link set va0 up && ip -n {self.br} link set vb0 up && "
           f"ip -n {self.a} link set lo up && ip -n {self.b} link set lo up && "
           f"ip -n {self.a} addr add {self.a_addr}/24 dev va1 && ip -n {self.b} addr add {self.b_addr}/24 dev vb1 && "
           f"ip -n {self.a} link set va1 up && ip -n {self.b} link set vb1 up")

    def cut(self, drop, by="a"):
        """All to and from the other dropped in `by`'s namespace (no reset), or the drop lifted."""
        netns, other = (self.a, self.b_addr) if by == "a" else (self.b, self.a_addr)
        if drop:
            sh(f"ip netns exec {netns} nft -f - <<'EOF'\n"
               "table inet heal_cut {\n"
               f"  chain in {{ type filter hook input priority 0; ip saddr {other} drop; }}\n"
               f"  chain out {{ type filter hook output priority 0; ip daddr {other} drop; }}\n"
               "}\nEOF")
        else:
            sh(f"ip netns exec {netns} nft delete table inet heal_cut")

    def client_ports(self):
        """The local ports of a's established connections to b's listener, from a's socket table."""
        out = sh(f"ip netns exec {self.a} ss -Htn state established dst {self.b_addr}:{PORT}", check=False).stdout
        return {line.split()[2].rsplit(":", 1)[1] for line in out.splitlines() if line.strip()}

    def close(self):
        for name in (self.a, self.b, self.br):
            sh(f"ip netns del {name}", check=False)


class Node:
    """One edge_peer.py process in namespace `netns`; event lines timed as they come."""

    def __init__(self, home, netns, settings, dsn):
        home.mkdir(parents=True, exist_ok=True)
        env = dict(os.environ)
        env["MORVA_PERSIST_KEYRING_PATH_OK"] = "1"
        if dsn:
            env["EDGE_PEER_DSN"] = dsn
        self.home = home
        self.log = open(home / "stderr.log", "w")
        # The node's log with the time of each line (node.log), then edge_peer.py as its own main.
        launch = ("import logging, runpy, sys; "
                  f"logging.basicConfig(filename={str(home / 'node.log')!r}, level=logging.{LOG_LEVEL}, "
                  "format='%(asctime)s.%(msecs)03d %(levelname)s %(name)s %(message)s', datefmt='%H:%M:%S'); "
                  f"sys.argv = [{str(PEER)!r}] + sys.argv[1:]; runpy.run_path(sys.argv[0], run_name='__main__')")
        self.process = subprocess.Popen(["ip", "netns", "exec", netns, sys.executable, "-c", launch, str(home),
                                         json.dumps(settings)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.log, text=True, env=env)
        self.arrived = {}  # payload -> time.monotonic() of its event line
        self.answers = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.identity = self._answer(120)

    def _read(self):
        for line in self.process.stdout:
            record = json.loads(line)
            with self.cond:
                if "event" in record:
                    payload = base64.b64decode(record["event"]["payload"]).decode()
                    self.arrived.setdefault(payload, time.monotonic())
                else:
                    self.answers.append(record)
                self.cond.notify_all()

    def _answer(self, seconds):
        with self.cond:
            if not self.cond.wait_for(lambda: self.answers, seconds):
                raise RuntimeError(f"{self.home.name} did not answer")
            return self.answers.pop(0)

    def ask(self, seconds=60, **command):
        self.process.stdin.write(json.dumps(command) + "\n")
        self.process.stdin.flush()
        answer = self._answer(seconds)
        if not answer.get("ok", True):
            raise RuntimeError(f"{self.home.name}: {command['op']}: {answer}")
        return answer

    def wait_for(self, payloads, seconds):
        with self.cond:
            return self.cond.wait_for(lambda: all(p in self.arrived for p in payloads), seconds)

    def close(self):
        try:
            self.ask(seconds=30, op="quit")
            self.process.stdin.close()
            self.process.wait(60)
        except Exception:
            self.process.kill()
            self.process.wait(60)


class Store:
    """A node's outbound rows, read from outside its process."""

    def __init__(self, home, dsn):
        self.home, self.dsn = home, dsn

    def rows(self):
        columns = "queue_id, status, attempt_count, last_error_detail, next_attempt_after, delivered_at"
        if self.dsn:
            env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
            out = subprocess.run(["psql", "-X", "-q", "-A", "-t", "-F", "\t", "-d", self.dsn, "-c",
                                  f"SELECT {columns} FROM morvalens.edge_outbound_queue"],
                                 check=True, capture_output=True, text=True, env=env).stdout
            return {r[0]: r[1:] for r in (line.split("\t") for line in out.splitlines() if line)}
        with sqlite3.connect(f"file:{self.home}/engine.db?mode=ro", uri=True, timeout=30) as db:
            return {r[0]: [("" if v is None else str(v)) for v in r[1:]]
                    for r in db.execute(f"SELECT {columns} FROM edge_outbound_queue")}


def parse_time(text):
    if not text:
        return None
    text = text.replace(" ", "T").replace("Z", "+00:00")
    if "+" not in text[10:] and "-" not in text[10:]:
        text += "+00:00"
    return datetime.datetime.fromisoformat(text).timestamp()


def make_database(admin_dsn, name, drop=False):
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    statement = f"DROP DATABASE IF EXISTS {name} WITH (FORCE)" if drop else f"CREATE DATABASE {name}"
    subprocess.run(["psql", "-X", "-q", "-d", admin_dsn, "-c", statement], check=True, env=env,
                   capture_output=True)
    pairs = [p for p in admin_dsn.split() if not p.startswith("dbname=")]
    return " ".join(pairs + [f"dbname={name}"])


def as_url(dsn):
    sys.path.insert(0, str(HERE.parent / "tests" / "python"))
    from support import as_postgres_url
    return as_postgres_url(dsn)


def launch_b(root, spaces, dsn):
    return Node(root / "b", spaces.b, {"hybrid_policy": "ed25519_fallback", "listen_addr": f"{spaces.b_addr}:{PORT}"},
                dsn and as_url(dsn))


def start_b(b, a_started, a_key_id):
    """Node b's edge started, primed with a's transport."""
    return b.ask(op="start", prime={"key_id": a_key_id, "dest": a_started["mesh_dest_hash_hex"],
                                    "ed25519": a_started["transport_identity_pubkeys"]["ed25519_pub_base64"]})


def start_pair(root, spaces, dsns, nodes):
    """Both nodes, each knowing the other's key and primed with its transport; a's start answer."""
    nodes["b"] = b = launch_b(root, spaces, dsns["b"])
    nodes["a"] = a = Node(root / "a", spaces.a, {"hybrid_policy": "ed25519_fallback",
                                                 "listen_addr": f"{spaces.a_addr}:{PORT}",
                                                 "bootstrap_peers": [f"{spaces.b_addr}:{PORT}"]},
                          dsns["a"] and as_url(dsns["a"]))
    a.ask(op="add_peer", key_id=b.identity["key_id"], pubkey=b.identity["pubkey"])
    b.ask(op="add_peer", key_id=a.identity["key_id"], pubkey=a.identity["pubkey"])
    sa = a.ask(op="start")
    sb = start_b(b, sa, a.identity["key_id"])
    a.ask(op="prime_peer", key_id=b.identity["key_id"], dest=sb["mesh_dest_hash_hex"],
          ed25519=sb["transport_identity_pubkeys"]["ed25519_pub_base64"])
    return sa


@contextlib.contextmanager
def pair_place(args, tag, subnet):
    """A folder, the namespaces and the stores of a run, and its nodes as it starts them: all gone
    after it (the folder kept with --keep)."""
    root = pathlib.Path(tempfile.mkdtemp(prefix="heal-cut-"))
    spaces = Namespaces(tag, subnet)
    dsns = {}
    nodes = {}
    try:
        for name in ("a", "b"):
            dsns[name] = make_database(args.dsn, f"heal_{tag}_{name}") if args.dsn else None
        yield root, spaces, dsns, nodes
    finally:
        for node in nodes.values():
            if node.process.poll() is None:
                os.kill(node.process.pid, signal.SIGCONT)  # a frozen one answers its quit
            node.close()
        spaces.close()
        if args.dsn:
            for name in ("a", "b"):
                make_database(args.dsn, f"heal_{tag}_{name}", drop=True)
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)
        else:
            print(f"kept {root}", file=sys.stderr)


def one_cut(seconds, args, tag, subnet):
    with pair_place(args, tag, subnet) as (root, spaces, dsns, nodes):
        start_pair(root, spaces, dsns, nodes)
        a, b = nodes["a"], nodes["b"]
        peers = {"a": (b, b.identity["key_id"]), "b": (a, a.identity["key_id"])}
        sender_of = {}  # payload -> (sender name, queue id)

        def send(name, payload):
            receiver, to = peers[name]
            answer = nodes[name].ask(op="send", to=to, kind=KIND, payload=base64.b64encode(payload.encode()).decode())
            sender_of[payload] = (name, answer["queue_id"])

        before = [f"{n}-before-{i}" for n in ("a", "b") for i in range(3)]
        for p in before:
            send(p.split("-")[0], p)
        for name in ("a", "b"):
            if not peers[name][0].wait_for([p for p in before if p.startswith(name)], 120):
                raise RuntimeError(f"rows from {name} before the cut were not delivered")
        time.sleep(1)
        ports_before = spaces.client_ports()

        spaces.cut(True, args.dropped_by)
        cut_at = time.monotonic()
        print(f"cut {seconds} s at {datetime.datetime.now(datetime.timezone.utc):%H:%M:%S.%f}", file=sys.stderr)
        during = {"a": [], "b": []}
        i = 0
        while time.monotonic() - cut_at < seconds:
            for name in ("a", "b"):
                payload = f"{name}-cut-{i}"
                if args.big_every and i % args.big_every == 0:  # a resource of many parts
                    payload += " " * args.big_bytes
                send(name, payload)
                during[name].append(payload)
            i += 1
            next_at = cut_at + i / args.rate
            time.sleep(max(0.0, next_at - time.monotonic()))
        stores = {name: Store(root / name, dsns[name]) for name in ("a", "b")}
        at_heal = {name: stores[name].rows() for name in ("a", "b")}
        spaces.cut(False, args.dropped_by)
        healed = time.monotonic()
        print(f"healed at {datetime.datetime.now(datetime.timezone.utc):%H:%M:%S.%f}", file=sys.stderr)
        healed_wall = time.time()

        back_at = None
        deadline = healed + args.wait
        while time.monotonic() < deadline:
            if back_at is None and spaces.client_ports() - ports_before:
                back_at = time.monotonic() - healed
            if back_at is not None and all(peers[n][0].wait_for(during[n], 0) for n in ("a", "b")):
                break
            time.sleep(0.05)
        rows_after = {name: stores[name].rows() for name in ("a", "b")}
        report = {"cut_s": seconds, "backend": "postgres" if args.dsn else "sqlite", "retry_base_s": args.retry_base,
                  "dropped_by": args.dropped_by,
                  "big_every": args.big_every,
                  "connection_back_s": None if back_at is None else round(back_at, 2), "directions": {}}
        for name in ("a", "b"):
            receiver = peers[name][0]
            arrivals = [receiver.arrived.get(p) for p in during[name]]
            got = [t - healed for t in arrivals if t is not None]
            delivered = [parse_time(rows_after[name].get(sender_of[p][1], [""] * 5)[4]) for p in during[name]]
            delivered = [d - healed_wall for d in delivered if d is not None]
            late = []
            for p, t in zip(during[name], arrivals):
                if t is None or t - healed > 3:
                    qid = sender_of[p][1]
                    late.append({"row": p.rstrip(), "arrived_s": None if t is None else round(t - healed, 2),
                                 "at_heal": at_heal[name].get(qid), "after": rows_after[name].get(qid)})
            report["directions"]["a->b (to the listener)" if name == "a" else "b->a (to the client)"] = {
                "rows": len(during[name]), "arrived": len(got),
                "last_arrival_s": round(max(got), 2) if got else None,
                "last_delivered_at_s": round(max(delivered), 2) if delivered else None,
                "within_3s": sum(1 for t in got if t <= 3),
                # The longest nothing arrived, from the heal to the last row: a wait, not the backlog's bytes.
                "longest_gap_s": round(max(b - a for a, b in zip([0.0] + sorted(got), sorted(got))), 2) if got else None,
                "late": late[: args.show_late]}
        return report


def away_run(args, tag, subnet):
    """b away in turn as --away says (restart: killed and started again from its folder; freeze:
    stopped and continued) for --away-secs each while a queues rows to it; then every row's arrival
    after b's last return, and the rows left after --wait."""
    with pair_place(args, tag, subnet) as (root, spaces, dsns, nodes):
        sa = start_pair(root, spaces, dsns, nodes)
        a = nodes["a"]
        to = nodes["b"].identity["key_id"]
        sent = {}  # payload -> queue id
        arrived = {}  # payload -> time.monotonic(), over b's lives

        def send(payload):
            sent[payload] = a.ask(op="send", to=to, kind=KIND,
                                  payload=base64.b64encode(payload.encode()).decode())["queue_id"]

        def gather():
            for p, t in nodes["b"].arrived.items():
                arrived.setdefault(p, t)

        for i in range(3):
            send(f"before-{i}")
        if not nodes["b"].wait_for([f"before-{i}" for i in range(3)], 120):
            raise RuntimeError("rows before b went were not delivered")
        i = 0
        back_at = None
        for turn, how in enumerate(args.away.split(",")):
            gather()
            if how == "restart":
                nodes["b"].process.kill()
                nodes["b"].process.wait(60)
            else:
                os.kill(nodes["b"].process.pid, signal.SIGSTOP)
            went = time.monotonic()
            while time.monotonic() - went < args.away_secs:
                send(f"away{turn}-{i}")
                i += 1
                time.sleep(1 / args.rate)
            if how == "restart":
                nodes["b"] = launch_b(root, spaces, dsns["b"])
                start_b(nodes["b"], sa, a.identity["key_id"])
            else:
                os.kill(nodes["b"].process.pid, signal.SIGCONT)
            back_at = time.monotonic()
            print(f"b back ({how}) at {datetime.datetime.now(datetime.timezone.utc):%H:%M:%S.%f}", file=sys.stderr)
            if turn < len(args.away.split(",")) - 1:
                time.sleep(args.between)
        for j in range(3):
            send(f"after-{j}")
        deadline = back_at + args.wait
        while time.monotonic() < deadline:
            gather()
            if all(p in arrived for p in sent):
                break
            time.sleep(0.2)
        gather()
        rows = Store(root / "a", dsns["a"]).rows()
        left = {p: rows.get(q) for p, q in sent.items() if p not in arrived}
        late = sorted((t - back_at, p) for p, t in arrived.items() if t > back_at)
        return {"away": args.away, "away_s": args.away_secs, "backend": "postgres" if args.dsn else "sqlite",
                "retry_base_s": args.retry_base, "rows": len(sent), "left": len(left),
                "last_after_return_s": round(late[-1][0], 2) if late else None,
                "left_rows": dict(list(left.items())[: args.show_late])}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cuts", default="5,30,120", help="seconds of each cut, comma-separated")
    parser.add_argument("--rate", type=float, default=2.0, help="rows each side queues a second during the cut")
    parser.add_argument("--dsn", default="", help="a PostgreSQL DSN (libpq pairs) allowed to create databases")
    parser.add_argument("--wait", type=float, default=120.0, help="seconds to wait after the heal")
    parser.add_argument("--show-late", type=int, default=5)
    parser.add_argument("--tag", default=str(os.getpid()))
    parser.add_argument("--subnet", type=int, default=90)
    parser.add_argument("--keep", action="store_true", help="keep the nodes' folders")
    parser.add_argument("--dropped-by", choices=("a", "b"), default="a",
                        help="whose namespace drops: a's (the client's) or b's (the listener's)")
    parser.add_argument("--away", default="",
                        help="instead of cuts: b away in turn, e.g. restart,restart,freeze (a queues rows meanwhile)")
    parser.add_argument("--away-secs", type=float, default=40.0)
    parser.add_argument("--between", type=float, default=10.0, help="seconds b stays between two times away")
    parser.add_argument("--big-every", type=int, default=0,
                        help="every Nth row queued during the cut carries --big-bytes (a resource under way)")
    parser.add_argument("--big-bytes", type=int, default=256 * 1024)
    parser.add_argument("--retry-base", type=int, default=0,
                        help="the nodes' first back-off of a failed send, seconds (a build with MORVA_TESTS only)")
    parser.add_argument("--log-level", default="INFO", help="the nodes' log (node.log in each folder, with --keep)")
    args = parser.parse_args()
    global LOG_LEVEL
    LOG_LEVEL = args.log_level
    if args.retry_base:
        os.environ["MORVA_EDGE_TEST_RETRY_BASE_SECS"] = str(args.retry_base)
    if args.away:
        print(json.dumps(away_run(args, args.tag, args.subnet)), flush=True)
        return
    for n, seconds in enumerate(int(s) for s in args.cuts.split(",")):
        print(json.dumps(one_cut(seconds, args, f"{args.tag}{n}", args.subnet + n)), flush=True)


if __name__ == "__main__":
    main()
