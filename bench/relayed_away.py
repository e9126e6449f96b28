"""Rows to a receiver that goes away and comes back, on relayed paths: senders and the receiver
(an Engine and an Edge each, tests/python/edge_peer.py) dial hubs only (the same, with
enable_transport), each process in a network namespace of its own on one bridge. The receiver is
away in turn as --away says (restart: killed and started again from its folder; freeze: stopped
and continued) for --away-secs each while every sender queues rows to it; then the rows left after
--wait from its last return, and for each its row in its sender's store. Not part of the test
command.

    sudo PYTHONPATH=$PWD/build/release/python python3 bench/relayed_away.py --senders 8 \
        [--hubs 2] [--away restart,restart,freeze] [--wait 300]

A sender i dials hub i % hubs; the receiver dials every hub (--receiver-hubs 1: the first only);
the hubs dial each other in a chain. --hub-restart kills and starts again the receiver's first hub
before the receiver first goes (it connects again and announces late in its life); --retry-base 60
gives every node a first back-off of a minute (a build configured with MORVA_TESTS=ON, whose test
hook reads it). The namespaces are named behind-*."""

import argparse
import base64
import contextlib
import datetime
import json
import os
import pathlib
import shutil
import signal
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import heal_after_cut as hc  # noqa: E402

KIND = hc.KIND
PORT = hc.PORT


class Bridge:
    """Namespaces on one bridge, one address each."""

    def __init__(self, tag, subnet):
        self.tag, self.subnet = tag, subnet
        self.br = f"behind-br-{tag}"
        self.spaces = {}
        hc.sh(f"ip netns add {self.br} && ip -n {self.br} link add br0 type bridge && ip -n {self.br} link set br0 up")

    def add(self, name):
        n = len(self.spaces) + 1
        netns, addr = f"behind-{name}-{self.tag}", f"169.254.{self.subnet}.{n}"
        hc.sh(f"ip netns add {netns} && ip -n {self.br} link add v{n} type veth peer name eth0 netns {netns} && "
              f"ip -n {self.br} link set v{n} master br0 && ip -n {self.br} link set v{n} up && "
              f"ip -n {netns} link set lo up && ip -n {netns} addr add {addr}/24 dev eth0 && "
              f"ip -n {netns} link set eth0 up")
        self.spaces[name] = (netns, addr)
        return netns, addr

    def close(self):
        for netns, _ in self.spaces.values():
            hc.sh(f"ip netns del {netns}", check=False)
        hc.sh(f"ip netns del {self.br}", check=False)


class Place:
    """A run's folder, bridge and nodes (hubs relaying, the rest dialling them), each node's key
    given to every other, and all of it gone after the run (the folder kept with --keep)."""

    POLICY = {"hybrid_policy": "ed25519_fallback"}

    def __init__(self, args, prefix):
        self.args = args
        self.root = pathlib.Path(tempfile.mkdtemp(prefix=prefix))
        self.bridge = Bridge(args.tag, args.subnet)
        self.nodes, self.settings, self.started, self.keys = {}, {}, {}, {}

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for node in self.nodes.values():
            if node.process.poll() is None:
                os.kill(node.process.pid, signal.SIGCONT)  # a frozen one answers its quit
            node.close()
        self.bridge.close()
        if not self.args.keep:
            shutil.rmtree(self.root, ignore_errors=True)
        else:
            print(f"kept {self.root}", file=sys.stderr)

    def add(self, name, dials, relay=False):
        """A node in a namespace of its own that dials `dials` (names added before or later)."""
        self.bridge.add(name)
        self.settings[name] = (relay, dials)

    def launch(self, name):
        relay, dials = self.settings[name]
        settings = dict(self.POLICY, listen_addr=f"{self.bridge.spaces[name][1]}:{PORT}",
                        bootstrap_peers=[f"{self.bridge.spaces[d][1]}:{PORT}" for d in dials])
        if relay:
            settings["enable_transport"] = True
        self.nodes[name] = hc.Node(self.root / name, self.bridge.spaces[name][0], settings, None)
        return self.nodes[name]

    def launch_all(self, names):
        for name in names:
            self.launch(name)
        self.keys = {name: node.identity for name, node in self.nodes.items()}
        for name, node in self.nodes.items():
            for other, identity in self.keys.items():
                if other != name:
                    node.ask(op="add_peer", key_id=identity["key_id"], pubkey=identity["pubkey"])

    def start(self, name):
        self.started[name] = self.nodes[name].ask(op="start")

    def prime(self, name, of):
        """`name` given `of`'s binding, as hosts give it out of band."""
        s = self.started[of]
        self.nodes[name].ask(op="prime_peer", key_id=self.keys[of]["key_id"], dest=s["mesh_dest_hash_hex"],
                             ed25519=s["transport_identity_pubkeys"]["ed25519_pub_base64"])


def run(args):
    with Place(args, "behind-relayed-") as place:
        nodes = place.nodes
        hubs = [f"h{i}" for i in range(args.hubs)]
        senders = [f"s{i}" for i in range(args.senders)]
        for i, name in enumerate(hubs):
            place.add(name, [hubs[i - 1]] if i > 0 else ([hubs[-1]] if args.ring and len(hubs) > 2 else []), True)
        place.add("r", hubs[: args.receiver_hubs] if args.receiver_hubs else hubs)
        for i, name in enumerate(senders):
            two = i % 2 and args.two_hubs and len(hubs) > 1
            place.add(name, [hubs[i % len(hubs)]] + ([hubs[(i + 1) % len(hubs)]] if two else []))
        place.launch_all(hubs + ["r"] + senders)
        for name in hubs + ["r"] + senders:
            place.start(name)
            time.sleep(0.2)
        for name in senders:
            place.prime(name, "r")
            place.prime("r", name)
        keys = place.keys
        to = keys["r"]["key_id"]
        sent = {}  # payload -> (sender, queue id)
        arrived = {}  # payload -> time.monotonic(), over the receiver's lives

        def send(name, payload):
            answer = nodes[name].ask(op="send", to=to, kind=KIND, payload=base64.b64encode(payload.encode()).decode())
            sent[payload] = (name, answer["queue_id"])

        def gather():
            for p, t in nodes["r"].arrived.items():
                arrived.setdefault(p, t)

        before = [f"{s}-before" for s in senders]
        for p in before:
            send(p.split("-")[0], p)
        if not nodes["r"].wait_for(before, 180):
            gather()
            raise RuntimeError(f"rows before the receiver went were not delivered: {[p for p in before if p not in arrived]}")
        print(f"all {len(before)} senders reach r", file=sys.stderr)
        time.sleep(args.up_secs)  # the receiver's clock well past its start before it goes
        if args.hub_restart:  # its hub started again: it connects again and announces late in its life
            nodes[hubs[0]].process.kill()
            nodes[hubs[0]].process.wait(60)
            time.sleep(3)
            place.launch(hubs[0])
            place.start(hubs[0])
            time.sleep(args.between)
        i = 0
        back_at = None
        turns = args.away.split(",")
        for turn, how in enumerate(turns):
            gather()
            if how == "restart":
                nodes["r"].process.kill()
                nodes["r"].process.wait(60)
            else:
                os.kill(nodes["r"].process.pid, signal.SIGSTOP)
            went = time.monotonic()
            churned = None  # a hub stopped mid-way through the receiver's time away
            while time.monotonic() - went < args.away_secs:
                for name in senders:
                    send(name, f"{name}-away{turn}-{i}")
                i += 1
                time.sleep(1 / args.rate)
                hub_how = args.hub_churn.split(",")[turn % len(args.hub_churn.split(","))] if args.hub_churn else ""
                if hub_how and churned is None and time.monotonic() - went > args.away_secs / 3:
                    churned = hubs[(turn + 1) % len(hubs)]
                    print(f"hub {churned} {hub_how}", file=sys.stderr)
                    if hub_how == "kill":
                        nodes[churned].process.kill()
                        nodes[churned].process.wait(60)
                        time.sleep(3)
                        place.launch(churned)
                        place.start(churned)
                    else:
                        os.kill(nodes[churned].process.pid, signal.SIGSTOP)
                        time.sleep(8)
                        os.kill(nodes[churned].process.pid, signal.SIGCONT)
            if how == "restart":
                place.launch("r")
                place.start("r")
                for name in senders:
                    place.prime("r", name)
            else:
                os.kill(nodes["r"].process.pid, signal.SIGCONT)
            back_at = time.monotonic()
            print(f"r back ({how}) at {datetime.datetime.now(datetime.timezone.utc):%H:%M:%S.%f}", file=sys.stderr)
            if turn < len(turns) - 1:
                end = time.monotonic() + args.between
                while time.monotonic() < end:
                    for name in senders:
                        send(name, f"{name}-between{turn}-{i}")
                    i += 1
                    time.sleep(1 / args.rate)
        for name in senders:
            send(name, f"{name}-after")
        deadline = back_at + args.wait
        while time.monotonic() < deadline:
            gather()
            if all(p in arrived for p in sent):
                break
            time.sleep(0.2)
        gather()
        stores = {name: hc.Store(place.root / name, None).rows() for name in senders}
        left = {p: [s] + (stores[s].get(q) or []) for p, (s, q) in sent.items() if p not in arrived}
        late = sorted((t - back_at, p) for p, t in arrived.items() if t > back_at)
        return {"away": args.away, "away_s": args.away_secs, "senders": args.senders, "hubs": args.hubs,
                "rows": len(sent), "left": len(left),
                "senders_left": sorted({v[0] for v in left.values()}),
                "last_after_return_s": round(late[-1][0], 2) if late else None,
                "left_rows": dict(list(left.items())[: args.show_late])}


SLACK = 0.15


def delays(sent, arrived, history, hubs_of):
    """The delivered rows' delays in seconds: from the later of the send and the receiver's last
    return before the row came; of the rows whose two ends were not stopped between the send and
    the delivery; and from both ends reachable (the later of the send and the last instant either
    end could be reached again: itself back, or one of its hubs once all were stopped), with the
    rows over 10 s of the last and what was stopped meanwhile."""
    def spread(values):
        values = sorted(values)
        if not values:
            return None
        at = lambda q: round(values[min(len(values) - 1, int(q * len(values)))], 2)
        return {"n": len(values), "p50": at(0.5), "p90": at(0.9), "p99": at(0.99), "max": round(values[-1], 2),
                "over_10s": sum(v > 10 for v in values), "over_30s": sum(v > 30 for v in values)}

    # The history's instants are rounded to 0.1 s: a row that came with a return counts from it.
    def down(name, x):  # stopped at the instant x
        before = [how for at, how in history[name] if at <= x]
        return bool(before) and not before[-1].startswith("back")

    def stops(name, start, end):  # stopped at the start, or stopped between
        return down(name, start) or any(start <= at <= end - SLACK and not how.startswith("back")
                                        for at, how in history[name])

    def reachable(name, x):
        return not down(name, x) and (not hubs_of.get(name) or any(not down(h, x) for h in hubs_of[name]))

    def reached_again(name, until):  # the last instant before `until` the node became reachable
        moments = sorted({at for n in [name] + hubs_of.get(name, []) for at, _ in history[n] if at <= until + SLACK})
        last = None
        for at in moments:
            if reachable(name, at) and not reachable(name, at - 0.05):
                last = at
        return last

    from_return, both_up, both_reachable, slow = [], [], [], []
    for p, (s, r, _q, t) in sent.items():
        if p not in arrived:
            continue
        came = arrived[p]
        back = max([t] + [at for at, how in history[r] if how.startswith("back") and at <= came + SLACK])
        from_return.append(max(0.0, came - back))
        if not stops(s, t, came) and not stops(r, t, came):
            both_up.append(came - t)
        since = max([t] + [x for x in (reached_again(s, came), reached_again(r, came)) if x is not None])
        both_reachable.append(max(0.0, came - since))
        if came - since > 10:
            meanwhile = {n: [e for e in h if t - 1 <= e[0] <= came] for n, h in history.items()}
            slow.append({"row": p, "sent": t, "delay": round(came - since, 2),
                         "stopped": {n: e for n, e in meanwhile.items() if e}})
    return {"from_return": spread(from_return), "ends_stayed_up": spread(both_up),
            "from_both_reachable": spread(both_reachable), "slow_reachable": slow[:40]}


def mesh_run(args):
    """Every leaf sends to leaves drawn at random while a hub or a leaf at a time is stopped (killed
    and started again 3 s later, or frozen 8 s or 45 s) every 10-20 s for --churn-secs; then the
    rows left after --wait, each with its row in its sender's store."""
    import random
    rnd = random.Random(args.seed)
    with Place(args, "behind-mesh-") as place:
        nodes, started = place.nodes, place.started
        hubs = [f"h{i}" for i in range(args.hubs)]
        leaves = [f"l{i:02d}" for i in range(args.senders)]
        for i, name in enumerate(hubs):
            place.add(name, [hubs[i - 1]] if i > 0 else ([hubs[-1]] if len(hubs) > 2 else []), True)
        hubs_of = {}
        for i, name in enumerate(leaves):
            hubs_of[name] = [hubs[i % len(hubs)]] + ([hubs[(i + 1) % len(hubs)]] if i % 2 and len(hubs) > 1 else [])
            place.add(name, hubs_of[name])
        place.launch_all(hubs + leaves)
        keys = place.keys

        def start(name):  # a leaf and the leaves up given each other's bindings
            place.start(name)
            if name in leaves:
                for other in leaves:
                    if other != name and other in started:
                        place.prime(name, other)
                        place.prime(other, name)

        for name in hubs + leaves:
            start(name)
            time.sleep(0.2)
        sent = {}  # payload -> (sender, receiver, queue id, time)
        arrived = {}
        down = {}  # name -> (how, until)
        history = {name: [] for name in hubs + leaves}

        def gather():
            for name in leaves:
                for p, t in nodes[name].arrived.items():
                    arrived.setdefault(p, t)

        t0 = time.monotonic()
        next_stop = t0 + rnd.uniform(10, 20)
        n = 0
        while time.monotonic() - t0 < args.churn_secs:
            now = time.monotonic()
            for name, (how, until) in list(down.items()):
                if now >= until:
                    if how == "kill":
                        place.launch(name)
                        start(name)
                    else:
                        os.kill(nodes[name].process.pid, signal.SIGCONT)
                    history[name].append((round(time.monotonic() - t0, 1), "back"))
                    del down[name]
            if now >= next_stop and not down:
                name = rnd.choice(hubs + leaves)
                how = rnd.choice(["kill", "freeze8", "freeze45"])
                gather()
                if how == "kill":
                    nodes[name].process.kill()
                    nodes[name].process.wait(60)
                    down[name] = (how, now + 3)
                else:
                    os.kill(nodes[name].process.pid, signal.SIGSTOP)
                    down[name] = (how, now + (8 if how == "freeze8" else 45))
                history[name].append((round(now - t0, 1), how))
                next_stop = down[name][1] + rnd.uniform(10, 20)
            for name in leaves:
                if name in down or rnd.random() > args.rate:
                    continue
                to = rnd.choice([l for l in leaves if l != name])
                payload = f"{name}>{to}#{n}"
                n += 1
                answer = nodes[name].ask(op="send", to=keys[to]["key_id"], kind=KIND,
                                         payload=base64.b64encode(payload.encode()).decode())
                sent[payload] = (name, to, answer["queue_id"], round(time.monotonic() - t0, 1))
            time.sleep(1)
        gather()
        for name, (how, until) in list(down.items()):
            if how == "kill":
                time.sleep(max(0, until - time.monotonic()))
                place.launch(name)
                start(name)
            else:
                os.kill(nodes[name].process.pid, signal.SIGCONT)
            history[name].append((round(time.monotonic() - t0, 1), "back (drain)"))
        drain_at = time.monotonic()
        print(f"drain from {datetime.datetime.now(datetime.timezone.utc):%H:%M:%S}", file=sys.stderr)
        while time.monotonic() - drain_at < args.wait:
            gather()
            if all(p in arrived for p in sent):
                break
            time.sleep(1)
        gather()
        stores = {name: hc.Store(place.root / name, None).rows() for name in leaves}
        left = {p: [s, r, t] + (stores[s].get(q) or []) for p, (s, r, q, t) in sent.items() if p not in arrived}
        return {"leaves": args.senders, "hubs": args.hubs, "rows": len(sent), "left": len(left),
                "drain_s": round(time.monotonic() - drain_at, 1),
                **delays(sent, {p: t - t0 for p, t in arrived.items()}, history, hubs_of),
                "left_rows": left, "history": {k: v for k, v in history.items() if v}}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--senders", type=int, default=8)
    parser.add_argument("--hubs", type=int, default=2)
    parser.add_argument("--receiver-hubs", type=int, default=0, help="the hubs the receiver dials (0: all)")
    parser.add_argument("--away", default="restart,restart,freeze")
    parser.add_argument("--away-secs", type=float, default=40.0)
    parser.add_argument("--between", type=float, default=15.0)
    parser.add_argument("--up-secs", type=float, default=0, help="seconds the receiver stays up before it first goes")
    parser.add_argument("--hub-restart", action="store_true",
                        help="the receiver's first hub killed and started again before the receiver first goes")
    parser.add_argument("--retry-base", type=int, default=0,
                        help="the nodes' first back-off of a failed send, seconds (a build with MORVA_TESTS only)")
    parser.add_argument("--rate", type=float, default=0.5, help="rows each sender queues a second")
    parser.add_argument("--wait", type=float, default=300.0)
    parser.add_argument("--show-late", type=int, default=30)
    parser.add_argument("--tag", default=str(os.getpid() % 10000))
    parser.add_argument("--subnet", type=int, default=171)
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--ring", action="store_true", help="the first hub dials the last too")
    parser.add_argument("--two-hubs", action="store_true", help="every other sender dials the next hub too")
    parser.add_argument("--hub-churn", default="", help="a hub stopped during each time away, in turn: kill or freeze")
    parser.add_argument("--log-level", default="INFO")
    parser.add_argument("--churn-secs", type=float, default=0,
                        help="instead: a mesh of --senders leaves on --hubs hubs, each sending to the others while "
                             "one node at a time is stopped, this long; then the drain (--wait)")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    hc.LOG_LEVEL = args.log_level
    if args.retry_base:
        os.environ["MORVA_EDGE_TEST_RETRY_BASE_SECS"] = str(args.retry_base)
    if args.churn_secs:
        print(json.dumps(mesh_run(args)), flush=True)
        return
    print(json.dumps(run(args)), flush=True)


if __name__ == "__main__":
    main()
