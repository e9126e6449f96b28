"""Two edges replicating key records and attestations: a record relayed by a peer says only what
its owner or signer signed. This process's node relays the key records of two third parties, and
the holder claims of a third edge; the row of one of each is rewritten in its store first (another
identity, no end of validity, a steward role; another blob), standing in for a dishonest relay.
The receiver, a peer process, stores the honest record as signed and never the rewritten one."""

import gc
import json
import os
import subprocess
import sys
import time
from datetime import datetime, timedelta, timezone

import pytest

import morva_edge as me
from support import NODE_SEEDS, free_port, peer_pair, pg_sql, sqlite_sql, start_and_prime, wait_for

# A third party's node in a process of its own (one engine a process), with both halves of its
# key: it registers itself, valid until the given time, holds as many new blobs as asked, and
# prints its key record and its holder claims (digest: row), and, given the suite's directory, its
# revocation of its own key (JSON text).
MINT = r"""
import base64, hashlib, json, os, sys, uuid
from datetime import datetime, timezone
import morva_persist
home, valid_until, holds = sys.argv[1], sys.argv[2], int(sys.argv[3])
revokes = len(sys.argv) > 4
""" + NODE_SEEDS + r"""
engine = morva_persist.Engine(f"sqlite:///{home}/store.db", "mint-key", local_key_id="node",
                              local_key_path=seeds[0], local_pqc_key_id="node-pq", local_pqc_key_path=seeds[1])
key_id = engine.register_self_federation_key("agent", "ref-" + os.path.basename(home), valid_until=valid_until)
blobs = []
for _ in range(holds):
    body = os.urandom(32)
    blobs.append(hashlib.sha256(body).hexdigest())
    engine.put_blob_signing(blobs[-1], base64.b64encode(body).decode(), None, None, key_id,
                            datetime.now(timezone.utc).isoformat(), str(uuid.uuid4()))
rows = json.loads(engine.list_attestations_by(key_id))
claims = {sha: next(row for row in rows if row["attestation_type"].startswith("holds_bytes:")
                    and any(sha in ref for ref in row["attestation_envelope"]["evidence_refs"])) for sha in blobs}
minted = {"key": json.loads(engine.lookup_public_key(key_id)), "claims": claims}
if revokes:
    sys.path.insert(0, sys.argv[4])
    from support import signed_revocation
    minted["revocation"] = signed_revocation(engine, key_id, datetime.now(timezone.utc))
print(json.dumps(minted))
engine.close(force=True)
"""


def mint(tmp_path, name, holds=0, revokes=False):
    """A new node valid until tomorrow: its key record as its lookup gives it ("key") and its
    claims of `holds` new blobs ("claims", by digest); with `revokes`, its revocation of its own
    key ("revocation")."""
    home = tmp_path / name
    home.mkdir()
    tomorrow = (datetime.now(timezone.utc) + timedelta(days=1)).replace(microsecond=0).isoformat()
    done = subprocess.run([sys.executable, "-c", MINT, str(home), tomorrow, str(holds)] +
                          ([os.path.dirname(os.path.abspath(__file__))] if revokes else []),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-4000:]
    return json.loads(done.stdout)


@pytest.fixture
def relay(edge_engine, data_dir, tmp_path, request):
    """This process's engine (on SQLite and on PostgreSQL), its key id and edge, a peer edge linked
    with it, and SQL on its store."""
    backend = request.node.callspec.params["edge_engine"]
    if backend == "sqlite":
        def sql(statement):
            return sqlite_sql(data_dir / "engine.db", statement)
    else:
        def sql(statement):
            return pg_sql(statement.replace("federation_", "morvalens.federation_"))
    for engine, key_id, make in peer_pair(edge_engine, tmp_path):
        # This node's edge and a peer's, each primed with the other's mesh destination.
        port = free_port()
        edge = me.init_edge_runtime(engine, str(tmp_path / "identity"), listen_addr=f"127.0.0.1:{port}",
                                    hybrid_policy="ed25519_fallback")
        peer = make({"listen_addr": f"127.0.0.1:{free_port()}", "bootstrap_peers": [f"127.0.0.1:{port}"],
                     "hybrid_policy": "ed25519_fallback"})
        start_and_prime(edge, peer, key_id)
        made = [engine, key_id, edge, peer, sql, backend]
        yield made
        made.clear()  # the edge goes before the peers and the engine do
        del edge
        gc.collect()


def test_a_relay_rewriting_what_a_key_record_grants_is_refused_and_an_honest_one_replicates(relay, tmp_path):
    engine, key_id, edge, peer, sql, backend = relay
    to_peer = peer.identity["key_id"]

    # c2's record is relayed as it signed it; c3's row is rewritten here first.
    c2, c3 = mint(tmp_path, "c2")["key"], mint(tmp_path, "c3")["key"]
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


def test_a_holder_claim_replicates_as_its_holder_signed_it_and_a_rewritten_one_is_refused(relay, tmp_path):
    engine, key_id, edge, peer, sql, backend = relay
    to_peer = peer.identity["key_id"]

    # H, a third party known to both, holds two blobs; its claims are relayed here by a host, and
    # one row is rewritten (another blob's digest) before replication begins.
    holder = mint(tmp_path, "holder", holds=2)
    holder_id = holder["key"]["key_id"]
    engine.put_public_key(json.dumps({"record": holder["key"]}))
    assert peer.ask(op="put_key", record=holder["key"])["ok"]
    honest, rewritten = holder["claims"].values()
    for claim in (honest, rewritten):
        engine.put_attestation(json.dumps({"attestation": claim}))
    sql("UPDATE federation_attestations SET attestation_type = 'holds_bytes:sha256:00000000' "
        f"WHERE attestation_id = '{rewritten['attestation_id']}'")
    assert {row["attestation_type"] for row in json.loads(engine.list_attestations_by(holder_id))} == \
        {honest["attestation_type"], "holds_bytes:sha256:00000000"}

    # The records of a subject travel when it is among the peers: H is listed, though it runs no
    # node this one reaches (its rounds fail; the peer's go on).
    assert peer.ask(op="replicate", pairs=[[key_id, "attestation"]])["ok"]
    replication = edge.start_replication([(to_peer, "attestation"), (holder_id, "attestation")],
                                         cadence_seconds=1)
    try:
        def at_peer():
            return {row["attestation_id"]: row for row in peer.ask(op="attestations_by", key_id=holder_id)["rows"]}

        assert wait_for(lambda: honest["attestation_id"] in at_peer(), 60), "the holder claim never reached the peer"
        stored = at_peer()[honest["attestation_id"]]
        assert (stored["attestation_type"], stored["attestation_envelope"], stored["scrub_signature_pqc"]) == \
            (honest["attestation_type"], honest["attestation_envelope"], honest["scrub_signature_pqc"])
        time.sleep(3)  # rounds that offered the rewritten claim too
        assert list(at_peer()) == [honest["attestation_id"]]
        status = {row["peer_key_id"]: row for row in replication.status()}[to_peer]
        assert status["kind"] == "attestation" and status["records_sent"] >= 2, status
        assert status["still_to_come"] == 0, status
        # Two more rounds: the peer asks again for the refused claim only, never for the one it
        # took (its row there is dated by its receipt, under another row hash than here).
        ended = status["rounds_complete"]
        assert wait_for(lambda: {row["peer_key_id"]: row for row in replication.status()}[to_peer]
                        ["rounds_complete"] >= ended + 2, 60), "no two more rounds"
        [taken] = peer.ask(op="status")["status"]
        assert taken["records_received"] == 1, taken
    finally:
        replication.stop()


def test_a_revocation_of_a_peers_key_replicates_from_the_edge(relay, tmp_path):
    engine, key_id, edge, peer, sql, backend = relay
    to_peer = peer.identity["key_id"]

    # C, known to both, revoked its own key; the revocation is held here. It travels to the peer
    # because C is among the peers (its own rounds fail: no node of C is reached).
    c = mint(tmp_path, "revoker", revokes=True)
    c_id = c["key"]["key_id"]
    engine.put_public_key(json.dumps({"record": c["key"]}))
    assert peer.ask(op="put_key", record=c["key"])["ok"]
    engine.put_revocation(c["revocation"])
    revocation_id = json.loads(c["revocation"])["revocation"]["revocation_id"]
    assert peer.ask(op="revocations_for", key_id=c_id)["rows"] == []

    assert peer.ask(op="replicate", pairs=[[key_id, "revocation"]])["ok"]
    replication = edge.start_replication([(to_peer, "revocation"), (c_id, "revocation")], cadence_seconds=1)
    try:
        def at_peer():
            return [row["revocation_id"] for row in peer.ask(op="revocations_for", key_id=c_id)["rows"]]

        assert wait_for(lambda: at_peer() == [revocation_id], 60), "the revocation never reached the peer"
        status = {row["peer_key_id"]: row for row in replication.status()}[to_peer]
        assert status["kind"] == "revocation" and status["records_sent"] >= 1, status
    finally:
        replication.stop()
