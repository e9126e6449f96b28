"""Attestations an owner node emits, relayed into another engine (SQLite and PostgreSQL) by a peer
that may have moved what the owner did not sign: holder claims in their own form count there as
they do at home, fresh and at the edge of the holder window; a delegation's grant, withdrawal and
renewal keep the order the owner signed whatever times the rows carry; a record put again is a
no-op even where the store keeps its times to the microsecond only."""

import base64
import hashlib
import json
import subprocess
import sys
import uuid
from datetime import datetime, timedelta, timezone

import pytest

import morva_persist as mp
from support import NODE_SEEDS, register_key

# The owner: a node in a process of its own (one engine a process) that registers itself and a
# delegate, claims to hold three blobs (now and either side of the holder window), grants,
# withdraws and renews a delegation, and emits ten attestations signed with nanosecond times. It
# prints its key record, the delegate's key and its rows.
OWNER = r"""
import base64, hashlib, json, os, sys, uuid
from datetime import datetime, timedelta, timezone
import morva_persist
home = sys.argv[1]
""" + NODE_SEEDS + r"""
engine = morva_persist.Engine(f"sqlite:///{home}/store.db", "owner-key", local_key_id="owner",
                              local_key_path=seeds[0], local_pqc_key_id="owner-pq", local_pqc_key_path=seeds[1])
key_id = engine.register_self_federation_key("agent", "owner-" + uuid.uuid4().hex[:8])
assert key_id == engine.local_derived_key_id()
now = datetime.now(timezone.utc)
blobs = {}
for name, age in (("fresh", 0), ("inside", 86400 - 600), ("outside", 86400 + 600)):
    body = os.urandom(24)
    sha = hashlib.sha256(body).hexdigest()
    when = (now - timedelta(seconds=age)).isoformat()
    engine.put_blob_signing(sha, base64.b64encode(body).decode(), None, None, key_id, when, str(uuid.uuid4()))
    blobs[name] = sha
delegate = "delegate-" + uuid.uuid4().hex[:8]
delegate_pub = base64.b64encode(bytes.fromhex(sys.argv[2])).decode()
engine.add_peer_record_json(json.dumps({"key_id": delegate, "identity_type": "agent",
                                        "pubkey_ed25519_base64": delegate_pub}))
granted = engine.grant_delegation(delegate, ["s"], True)
withdrawn = engine.revoke_delegation(granted, delegate)
renewed = engine.grant_delegation(delegate, ["s"], True)
timed = []
for n in range(10):
    timed.append(engine.emit_attestation(json.dumps({"attestation_type": "scores", "attestation_envelope":
        {"kind": "scores", "dimension": f"repeat:{n}:v1"}})))
# The engine dates and names what it emits: a caller's time is refused.
at = now.strftime("%Y-%m-%dT%H:%M:%S.") + f"{now.microsecond:06d}500Z"
try:
    engine.emit_attestation(json.dumps({"attestation_type": "scores", "attestation_envelope":
        {"kind": "scores", "dimension": "dated:v1", "asserted_at": at}}))
    raise SystemExit("an emit dated by its caller was taken")
except ValueError as refused:
    assert refused.args[0] == "federation_invalid_argument" and "`asserted_at`" in refused.detail, refused
print(json.dumps({"key": json.loads(engine.lookup_public_key(key_id)), "delegate": delegate,
                  "delegate_pub": delegate_pub, "blobs": blobs,
                  "delegation": {"granted": granted, "withdrawn": withdrawn, "renewed": renewed},
                  "timed": timed, "rows": json.loads(engine.list_attestations_by(key_id))}))
engine.close(force=True)
"""

# A real Ed25519 public key for the delegate (the directory refuses a point off the curve).
DELEGATE_PUB = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"


@pytest.fixture(scope="module")
def owner(tmp_path_factory):
    home = tmp_path_factory.mktemp("owner")
    done = subprocess.run([sys.executable, "-c", OWNER, str(home), DELEGATE_PUB], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-4000:]
    made = json.loads(done.stdout.strip().splitlines()[-1])
    made["by_id"] = {row["attestation_id"]: row for row in made["rows"]}
    return made


@pytest.fixture(params=["sqlite", "postgres"])
def receiver(request, data_dir, owner):
    """A node that has never met the owner, its key record handed over, the delegate known."""
    dsn = request.getfixturevalue("sqlite_dsn" if request.param == "sqlite" else "pg_dsn")
    engine = mp.Engine(dsn, "receiver-key")
    engine.register_federation_key(json.dumps({"record": owner["key"]}))
    register_key(engine, owner["delegate"], owner["delegate_pub"])
    yield engine
    engine.close(force=True)


def put(engine, row):
    engine.put_attestation(json.dumps({"attestation": row}))


def holder_rows(owner):
    return [row for row in owner["rows"] if row["attestation_type"].startswith("holds_bytes:")]


def test_holder_claims_in_their_own_form_count_on_the_receiver(owner, receiver):
    me = owner["key"]["key_id"]
    claims = holder_rows(owner)
    assert len(claims) == 3
    for row in claims:
        assert set(row["attestation_envelope"]) == {"evidence_refs", "kind"}
        put(receiver, row)
        put(receiver, row)  # the repeat of replication
    held = {row["attestation_id"]: row for row in json.loads(receiver.list_attestations_by(me))}
    for row in claims:
        stored = held[row["attestation_id"]]
        assert stored["attestation_type"] == row["attestation_type"]
        assert stored.get("expires_at") is None
    blobs = owner["blobs"]
    # Not held here: a claim signs no time, so it counts for 86400 s from this node's receipt of
    # it, whatever date the row it came in gives it.
    for name in ("fresh", "inside", "outside"):
        assert json.loads(receiver.list_holders_json(blobs[name])) == [me], name
        stored = held[next(row["attestation_id"] for row in claims if blobs[name] in row["attestation_envelope"]["evidence_refs"])]
        assert stored["asserted_at"] > (datetime.now(timezone.utc) - timedelta(seconds=600)).isoformat(), stored
    assert set(json.loads(receiver.list_held_by_json(me))) >= set(blobs.values())


@pytest.mark.parametrize("rewrite", [
    {"attestation_type": "holds_bytes"},
    {"attestation_type": "holds_bytes:sha256:00000000"},
    {"expires_at": "2099-01-01T00:00:00Z"},
    {"cohort_scope": "family"},
    {"weight": 2.0},
])
def test_a_holder_claim_said_otherwise_is_refused_not_stored_altered(owner, receiver, rewrite):
    row = dict(holder_rows(owner)[0], attestation_id=str(uuid.uuid4()), **rewrite)
    with pytest.raises(mp.Refused):
        put(receiver, row)
    ids = {r["attestation_id"] for r in json.loads(receiver.list_attestations_by(owner["key"]["key_id"]))}
    assert row["attestation_id"] not in ids


def shifted(row, seconds):
    at = datetime.fromisoformat(row["asserted_at"].replace("Z", "+00:00")) + timedelta(seconds=seconds)
    return dict(row, asserted_at=at.isoformat())


def test_grant_withdrawal_and_renewal_keep_the_order_the_owner_signed(owner, receiver):
    me, delegate = owner["key"]["key_id"], owner["delegate"]
    d = owner["delegation"]
    granted, withdrawn, renewed = (owner["by_id"][d[name]] for name in ("granted", "withdrawn", "renewed"))
    for row in (granted, withdrawn, renewed):
        assert "asserted_at" in row["attestation_envelope"]
    # Each row moved past the others (a withdrawal past its renewal, a grant past its withdrawal)
    # is not what the owner signed, and holds no id against the honest row.
    for row, seconds in ((withdrawn, 3600), (granted, 7200), (renewed, -7200), (withdrawn, -1)):
        with pytest.raises(mp.Refused):
            put(receiver, shifted(row, seconds))
    # The withdrawal and the renewal first (the grant withheld), then the grant.
    put(receiver, withdrawn)
    put(receiver, renewed)
    assert receiver.reachable_under_scope(me, delegate, "s", 4) is True
    put(receiver, granted)
    assert receiver.reachable_under_scope(me, delegate, "s", 4) is True
    graph = json.loads(receiver.delegates_to_graph(me, 2))
    edges = {edge["granted_at"]: edge.get("withdrawn_by") for edge in graph["edges"]}
    assert len(edges) == 2
    assert sorted(withdrawn_by is not None for withdrawn_by in edges.values()) == [False, True]
    assert len(json.loads(receiver.delegations_to_json(delegate))) == 2


def test_the_repeat_of_ten_emitted_attestations_is_a_no_op(owner, receiver):
    for attestation_id in owner["timed"]:
        row = owner["by_id"][attestation_id]
        put(receiver, row)
        put(receiver, row)
        (held,) = [r for r in json.loads(receiver.list_attestations_by(owner["key"]["key_id"]))
                   if r["attestation_id"] == attestation_id]
        put(receiver, held)  # the row as this store keeps it, relayed back
