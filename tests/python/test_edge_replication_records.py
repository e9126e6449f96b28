"""Two edges replicating key records: a record relayed by a peer says only what its owner signed.
This process's node relays the key records of two third parties; the row of one is rewritten in
its store first (another identity, no end of validity, a steward role), standing in for a
dishonest relay. The receiver, a peer process, stores the honest record as signed and never the
rewritten one. (An edge's directory offers no attestations to replicate: the directory capsule
carries no attestation listing.)"""

import gc
import json
import subprocess
import sys
import time
from datetime import datetime, timedelta, timezone

import pytest

import morva_edge as me
from support import NODE_SEEDS, free_port, peer_pair, pg_sql, sqlite_sql, wait_for

# A third party's node in a process of its own (one engine a process), with both halves of its
# key: it registers itself, valid until the given time, and prints its key record.
MINT = r"""
import json, os, sys
import morva_persist
home, valid_until = sys.argv[1:3]
""" + NODE_SEEDS + r"""
engine = morva_persist.Engine(f"sqlite:///{home}/store.db", "mint-key", local_key_id="node",
                              local_key_path=seeds[0], local_pqc_key_id="node-pq", local_pqc_key_path=seeds[1])
key_id = engine.register_self_federation_key("agent", "ref-" + os.path.basename(home), valid_until=valid_until)
print(engine.lookup_public_key(key_id))
engine.close(force=True)
"""


def mint(tmp_path, name):
    """The key record of a new node valid until tomorrow, as its lookup gives it."""
    home = tmp_path / name
    home.mkdir()
    tomorrow = (datetime.now(timezone.utc) + timedelta(days=1)).replace(microsecond=0).isoformat()
    done = subprocess.run([sys.executable, "-c", MINT, str(home), tomorrow], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr[-4000:]
    return json.loads(done.stdout)


@pytest.fixture
def relay(edge_engine, data_dir, tmp_path, request):
    """This process's engine (on SQLite and on PostgreSQL), SQL on its store, and the peers."""
    backend = request.node.callspec.params["edge_engine"]
    if backend == "sqlite":
        def sql(statement):
            return sqlite_sql(data_dir / "engine.db", statement)
    else:
        def sql(statement):
            return pg_sql(statement.replace("federation_", "morvalens.federation_"))
    for made in peer_pair(edge_engine, tmp_path):
        yield made, sql, backend


def test_a_relay_rewriting_what_a_key_record_grants_is_refused_and_an_honest_one_replicates(relay, tmp_path):
    (engine, key_id, make), sql, backend = relay
    port = free_port()
    edge = me.init_edge_runtime(engine, str(tmp_path / "identity"), listen_addr=f"127.0.0.1:{port}",
                                hybrid_policy="ed25519_fallback")
    peer = make({"listen_addr": f"127.0.0.1:{free_port()}", "bootstrap_peers": [f"127.0.0.1:{port}"],
                 "hybrid_policy": "ed25519_fallback"})
    started = peer.ask(op="start")
    assert started["ok"], started
    to_peer = peer.identity["key_id"]
    edge.prime_peer(to_peer, started["mesh_dest_hash_hex"], started["transport_identity_pubkeys"]["ed25519_pub_base64"])
    assert peer.ask(op="prime_peer", key_id=key_id, dest=edge.mesh_dest_hash_hex(),
                    ed25519=edge.transport_identity_pubkeys()["ed25519_pub_base64"])["ok"]

    # c2's record is relayed as it signed it; c3's row is rewritten here first.
    c2, c3 = mint(tmp_path, "c2"), mint(tmp_path, "c3")
    for record in (c2, c3):
        engine.put_public_key(json.dumps({"record": record}))
    roles = "'[\"steward\"]'" if backend == "sqlite" else "ARRAY['steward']"
    sql(f"UPDATE federation_keys SET identity_ref = 'forged-ref', valid_until = NULL, roles = {roles} "
        f"WHERE key_id = '{c3['key_id']}'")
    forged = json.loads(engine.lookup_public_key(c3["key_id"]))
    assert (forged["identity_ref"], forged.get("roles"), forged.get("valid_until")) == \
        ("forged-ref", ["steward"], None)

    assert peer.ask(op="replicate", pairs=[[key_id, "key"]])["ok"]
    replication = edge.start_replication([(to_peer, "key")], cadence_seconds=1,
                                         key_publish_set=[c2["key_id"], c3["key_id"]])
    try:
        def at_peer(record):
            found = peer.ask(op="key", key_id=record["key_id"])["record"]
            return None if found is None else json.loads(found)

        # The honest record arrives as its owner signed it. Both records are offered in every
        # round, so rounds that delivered c2 offered the rewritten c3 too, and a few more.
        assert wait_for(lambda: at_peer(c2) is not None, 60)
        stored = at_peer(c2)
        assert (stored["identity_ref"], stored.get("roles"), stored.get("valid_until")) == \
            ("ref-c2", c2.get("roles"), c2["valid_until"])
        time.sleep(3)
        assert at_peer(c3) is None
        # The handle tells what went: both records offered, the rewritten one refused there, and
        # the peer answering every round.
        [status] = replication.status()
        assert (status["peer_key_id"], status["kind"], status["role"]) == (to_peer, "key", "initiator")
        assert status["records_sent"] >= 2 and status["rounds_started"] >= 1, status
        assert status["rounds_complete"] + status["rounds_partial"] >= 1, status
        assert status["still_to_come"] == 0 and status["records_received"] == 0, status
        heard = datetime.fromisoformat(status["last_answer_at"].replace("Z", "+00:00"))
        assert timedelta(0) <= datetime.now(timezone.utc) - heard < timedelta(seconds=30)
    finally:
        replication.stop()
    assert replication.status() == []
    del edge
    gc.collect()
