"""A store written before key records and attestations signed their granting members
(fixtures/older_signed_store: the rows of one node, its key record and an attestation, on SQLite
and on PostgreSQL), opened by this build: the rows read as they were stored, a copy of them
relayed into another store or rewritten grants nothing its owner did not sign, and the owner's
re-registration moves its record to the signed form."""

import gzip
import json
import os
import pathlib
import shutil
import uuid

import pytest

import morva_persist as mp
from support import BACKENDS, as_postgres_url, pg_dsn_of, pg_sql, refused, unique

FIXTURE = pathlib.Path(__file__).resolve().parent / "fixtures" / "older_signed_store"


def _open(dsn, seeds):
    return mp.Engine(dsn, "keyring-key", local_key_id="node", local_key_path=str(seeds / "ed.seed"),
                     local_pqc_key_id="node-pq", local_pqc_key_path=str(seeds / "pq.seed"),
                     pqc_sweep_on_init=False)


def _fixture_key_id():
    """The key id of the node that wrote the fixture, read from its PostgreSQL dump."""
    key_line = next(line for line in (FIXTURE / "postgres.sql").read_text().splitlines() if "federation_keys" in line)
    return key_line.split("VALUES ('")[1].split("'")[0]


@pytest.fixture
def older_store(tmp_path, monkeypatch, backend):
    monkeypatch.setenv("MORVA_DATA_DIR", str(tmp_path))
    seeds = tmp_path / "seeds"
    seeds.mkdir()
    for name in ("ed.seed", "pq.seed"):
        shutil.copy(FIXTURE / name, seeds / name)
    key_id = _fixture_key_id()
    if backend == "sqlite":
        (tmp_path / "store.db").write_bytes(gzip.decompress((FIXTURE / "store.db.gz").read_bytes()))
        yield f"sqlite:///{tmp_path}/store.db", seeds, key_id
        return
    # A database of its own: the fixture's seed is a common one, and a key another test of this
    # worker stored under another id would refuse the older form's unsigned id first.
    name = unique("older_store").replace("-", "_")
    shared = os.environ["MORVA_TEST_PG_DSN"]
    pg_sql(f"CREATE DATABASE {name}")
    try:
        monkeypatch.setenv("MORVA_TEST_PG_DSN", pg_dsn_of(name))  # pg_sql's statements go there
        dsn = as_postgres_url(pg_dsn_of(name))
        _open(dsn, seeds).close()  # the schema of this build
        for statement in (FIXTURE / "postgres.sql").read_text().splitlines():
            pg_sql(statement)
        yield dsn, seeds, key_id
    finally:
        monkeypatch.setenv("MORVA_TEST_PG_DSN", shared)
        pg_sql(f"DROP DATABASE {name} WITH (FORCE)")


@pytest.fixture(params=BACKENDS)
def backend(request):
    return request.param


def test_older_rows_read_relay_bounded_and_move_to_the_signed_form(older_store, tmp_path):
    dsn, seeds, key_id = older_store
    # One engine per process: the fixture's store and another one take turns.
    engine = _open(dsn, seeds)
    try:
        key = json.loads(engine.lookup_public_key(key_id))
        (attestation,) = json.loads(engine.list_attestations_by(key_id))
        # Read as stored: the identity and the open validity nobody signed are still what they were.
        assert key["identity_ref"] == "fixture-node"
        assert "valid_until" not in key
        assert list(key["registration_envelope"]) == ["pubkey_ml_dsa_65_base64"]
        assert "expires_at" not in attestation
        assert "attestation_id" not in attestation["attestation_envelope"]
        # Rewritten and handed back, nothing of the stored rows changes, nor is another row made. A
        # label nobody signed makes no other record: the one held, so its owner's copy under its
        # own id is never refused for a label a relay gave the row.
        for relabelled in (dict(key, identity_ref="another-node"), dict(key, valid_from="2019-01-01T00:00:00Z")):
            engine.register_federation_key(json.dumps({"record": relabelled}))
        rewrites = [
            (dict(key, key_id="steward-" + key_id.rsplit("-", 1)[1]), "federation_conflict", "names a key already stored"),
        ]
        for rewritten, token, note in rewrites:
            refused(lambda: engine.register_federation_key(json.dumps({"record": rewritten})), mp.Refused, token, note)
        for rewritten, token, note in [
            (dict(attestation, attestation_id=str(uuid.uuid4()), cohort_scope="biosphere"), "federation_conflict",
             "already stored as"),
            (dict(attestation, weight=3.0), "federation_federation_tier_unverified", "does not carry `weight`"),
            (dict(attestation, attestation_id=str(uuid.uuid4())), "federation_conflict", "already stored as"),
        ]:
            refused(lambda: engine.put_attestation(json.dumps({"attestation": rewritten})), mp.Refused, token, note)
        assert json.loads(engine.lookup_public_key(key_id)) == key
        assert json.loads(engine.list_attestations_by(key_id)) == [attestation]
    finally:
        engine.close()

    # Relayed into another store, what the owner did not sign grants nothing there: the key has no
    # identity and signs nothing, so neither does the attestation it signed. The put says so, and
    # keeps the row as evidence.
    other_dsn = f"sqlite:///{tmp_path}/other.db"
    other = mp.Engine(other_dsn, "keyring-key", pqc_sweep_on_init=False)
    try:
        refused(lambda: other.register_federation_key(json.dumps({"record": key})), mp.Refused,
                "key_stored_not_in_force", "stored as evidence only")
        relayed = json.loads(other.lookup_public_key(key_id))
        assert relayed["identity_ref"] == ""
        assert relayed["valid_until"] == relayed["valid_from"]
        refused(lambda: other.put_attestation(json.dumps({"attestation": attestation})), mp.Refused,
                "federation_federation_tier_unverified", "is not in force")
    finally:
        other.close()

    # The owner re-signing its own key replaces the older form.
    engine = _open(dsn, seeds)
    try:
        assert engine.register_self_federation_key("agent", "fixture-node") == key_id
        signed = json.loads(engine.lookup_public_key(key_id))
        assert signed["identity_ref"] == "fixture-node"
        assert signed["registration_envelope"]["identity_ref"] == "fixture-node"
        assert signed["registration_envelope"]["key_id"] == key_id
        assert engine.register_self_federation_key("agent", "fixture-node") == key_id
        assert json.loads(engine.lookup_public_key(key_id)) == signed
    finally:
        engine.close()

    # Relayed in the signed form, it replaces the older form there too; the attestation then is
    # stored as lapsed (its end was never signed), and under its one id only.
    other = mp.Engine(other_dsn, "keyring-key", pqc_sweep_on_init=False)
    try:
        other.register_federation_key(json.dumps({"record": signed}))
        assert json.loads(other.lookup_public_key(key_id)) == signed
        other.put_attestation(json.dumps({"attestation": attestation}))
        (relayed,) = json.loads(other.list_attestations_by(key_id))
        assert relayed["expires_at"].startswith("1970-01-01T00:00:00")
        again = dict(attestation, attestation_id=str(uuid.uuid4()))
        refused(lambda: other.put_attestation(json.dumps({"attestation": again})), mp.Refused, "federation_conflict",
                "already stored as attestation")
    finally:
        other.close()


def test_an_operator_declaring_a_peer_puts_its_older_record_in_force(older_store, tmp_path, backend):
    """A node of an older build signs its key record in the older form only, which a register stores
    as evidence, in force for no time. The operator's declaration of the key as a peer is the word
    that puts it in force, as for a key declared fresh; a validity its owner signed stays its own."""
    dsn, seeds, key_id = older_store
    engine = _open(dsn, seeds)
    try:
        key = json.loads(engine.lookup_public_key(key_id))
    finally:
        engine.close()
    if backend == "sqlite":
        other_dsn = f"sqlite:///{tmp_path}/other.db"
    else:
        other_dsn = dsn
        pg_sql(f"DELETE FROM morvalens.federation_attestations WHERE attesting_key_id = '{key_id}'")
        pg_sql(f"DELETE FROM morvalens.federation_keys WHERE key_id = '{key_id}'")
    other_seed = tmp_path / "other.seed"
    with open(os.open(other_seed, os.O_WRONLY | os.O_CREAT, 0o600), "wb") as out:
        out.write(os.urandom(32))
    other = mp.Engine(other_dsn, "other-key", local_key_id="other", local_key_path=str(other_seed),
                      pqc_sweep_on_init=False)
    try:
        # A third party's put types it a node, which the older form does not sign.
        refused(lambda: other.register_federation_key(json.dumps({"record": dict(key, identity_type="node")})),
                mp.Refused, "key_stored_not_in_force", "stored as evidence only")
        peer = {"key_id": key_id, "identity_type": "agent", "pubkey_ed25519_base64": key["pubkey_ed25519_base64"]}
        other.add_peer_record_json(json.dumps(peer))
        declared = json.loads(other.lookup_public_key(key_id))
        assert declared["identity_type"] == "agent", declared  # what the operator declared, not the planted type
        assert "valid_until" not in declared, declared
        assert declared["valid_from"] > "2026"
        assert declared["registration_envelope"] == key["registration_envelope"]
        assert declared["pubkey_ml_dsa_65_base64"] == key["pubkey_ml_dsa_65_base64"]
        other.add_peer_record_json(json.dumps(peer))  # declared again: nothing changes
        assert json.loads(other.lookup_public_key(key_id)) == declared

        # A validity its owner signed, even one that has ended, is not the operator's to change: the
        # declaration says so rather than answer success for a key that stays out of force.
        own = other.register_self_federation_key("agent", "other-node", valid_until="2026-01-01T00:00:00Z")
        signed = json.loads(other.lookup_public_key(own))
        refused(lambda: other.add_peer_record_json(json.dumps({"key_id": own, "identity_type": "agent",
                                                               "pubkey_ed25519_base64": signed["pubkey_ed25519_base64"]})),
                mp.Refused, "federation_conflict", "not in force now")
        assert json.loads(other.lookup_public_key(own)) == signed
    finally:
        other.close()
