"""The Engine's attestation, ceremony, revocation, organisation, partner, peer and blackhole
methods, each on SQLite and on the test PostgreSQL (MORVA_TEST_PG_DSN), with accepted and refused
inputs. Every test runs with a node identity of its own (fresh seeds), so the Postgres runs can
share one database."""

import base64
import hashlib
import json
import os
import threading
import urllib.parse
import uuid
from datetime import datetime, timedelta, timezone

import pytest

import morva_persist as mp
from support import BACKENDS, fresh_pubkey_b64, joined_all, pg_url, refused, rfc3339_utc, signed_revocation, unique




def _open(tmp_path, monkeypatch, backend, local=True, pqc=True):
    monkeypatch.setenv("MORVA_DATA_DIR", str(tmp_path))
    kwargs = {"pqc_sweep_on_init": False}
    if local:
        (tmp_path / "ed.seed").write_bytes(os.urandom(32))
        kwargs.update(local_key_id="node", local_key_path=str(tmp_path / "ed.seed"))
        if pqc:
            (tmp_path / "pq.seed").write_bytes(os.urandom(32))
            kwargs.update(local_pqc_key_id="node-pq", local_pqc_key_path=str(tmp_path / "pq.seed"))
    dsn = f"sqlite:///{tmp_path}/store.db" if backend == "sqlite" else pg_url()
    return mp.Engine(dsn, "keyring-key", **kwargs)


@pytest.fixture(params=BACKENDS)
def backend(request):
    return request.param


@pytest.fixture
def engine(tmp_path, monkeypatch, backend):
    e = _open(tmp_path, monkeypatch, backend)
    e.register_self_federation_key("user", "ref-" + uuid.uuid4().hex)
    yield e
    e.close()


def add_peer(engine, identity_type="agent", key_id=None):
    key_id = key_id or unique("peer")
    pubkey = fresh_pubkey_b64()
    engine.add_peer_record_json(json.dumps({"key_id": key_id, "pubkey_ed25519_base64": pubkey,
                                            "identity_type": identity_type}))
    return key_id


def scores(dimension, **extra):
    body = {"attestation_type": "scores",
            "attestation_envelope": {"kind": "scores", "dimension": dimension}}
    body.update(extra)
    return json.dumps(body)


def local(writer, dimension, **extra):
    body = {"attesting_key_id": writer, "attestation_type": "scores",
            "attestation_envelope": {"dimension": dimension}}
    body.update(extra)
    return json.dumps(body)


def rows_by(engine, key_id):
    return json.loads(engine.list_attestations_by(key_id))


# ---- intake, local writes, listing --------------------------------------------------------------


def test_local_writes_accepted_and_refused(engine):
    me = engine.local_derived_key_id()
    first = engine.attestation_upsert_local(local(me, "mood:v1"))
    second = engine.attestation_upsert_local(local(me, "mood:v1"))
    assert first != second and len(second) == 36
    assert engine.attestation_insert_local(local(me, "memory:v1")) != engine.attestation_insert_local(
        local(me, "memory:v1"))
    ids = json.loads(engine.attestation_insert_local_many(json.dumps([json.loads(local(me, "a:v1")),
                                                                     json.loads(local(me, "b:v1"))])))
    assert len(ids) == 2
    assert engine.attestation_upsert_local_many("[]") == "[]"
    assert rows_by(engine, me) == [], "local rows are not listed"

    for text in ['{"attestation_type": "scores"}', "not json"]:
        refused(lambda: engine.attestation_insert_local(text), ValueError, "LocalAttestationInput JSON decode: ")
    refused(lambda: engine.attestation_upsert_local_many("{}"), ValueError,
            "Vec<LocalAttestationInput> JSON decode: ")
    for bad in [local(me, "mood:v1", cohort_scope="federation"),
                json.dumps({"attesting_key_id": me, "attestation_type": "scores", "attestation_envelope": {}}),
                local("never-registered", "mood:v1")]:
        refused(lambda: engine.attestation_upsert_local(bad), ValueError, "federation_invalid_argument")
    with pytest.raises(TypeError):
        engine.attestation_insert_local(42)


def signed_attestation(engine, envelope):
    me = engine.local_derived_key_id()
    now = rfc3339_utc(datetime.now(timezone.utc))
    canonical = engine.canonicalize_envelope(json.dumps(envelope))
    ed = engine.local_sign(canonical)
    pq = engine.local_pqc_sign(canonical + ed)
    return {"attestation_id": str(uuid.uuid4()), "attesting_key_id": me, "attested_key_id": me,
            "attestation_type": "scores", "asserted_at": now, "attestation_envelope": envelope,
            "original_content_hash": hashlib.sha256(canonical).hexdigest(),
            "scrub_signature_classical": base64.b64encode(ed).decode(),
            "scrub_signature_pqc": base64.b64encode(pq).decode(), "scrub_key_id": me, "scrub_timestamp": now,
            "pqc_completed_at": now, "persist_row_hash": ""}


def test_a_repeat_of_the_nodes_own_complete_attestation_warns_of_nothing(engine, caplog):
    """The node's own PQC-complete record put again is a no-op: the cold path that would complete it
    finds it complete and says so at DEBUG, never a WARNING that the row stays hybrid-pending."""
    import logging
    import time
    row = signed_attestation(engine, {"kind": "scores", "dimension": "repeat:v1"})
    caplog.set_level(logging.DEBUG, logger="morva_persist")
    for _ in range(3):
        assert engine.put_attestation(json.dumps({"attestation": row})) is None
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and not any("already hybrid-complete" in r.getMessage() for r in caplog.records):
        time.sleep(0.05)
    assert any("already hybrid-complete" in r.getMessage() for r in caplog.records)
    assert not [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING and "hybrid-pending" in
                r.getMessage()]


@pytest.mark.parametrize("envelope, says", [
    ("just a string", "signs no type"),
    (["an", "array"], "signs no type"),
    ({"attestation_type": "vouches", "dimension": "quality:v1"}, "attestation_type"),
], ids=["a string", "an array", "another type signed"])
def test_an_envelope_that_does_not_sign_its_row_is_refused_for_that_alone(engine, envelope, says):
    """Signed well but not signing what its row states: the refusal names what the envelope lacks
    and says nothing of hybrid signatures, which are not what is wrong."""
    row = signed_attestation(engine, envelope)
    with pytest.raises(mp.Refused) as raised:
        engine.put_attestation(json.dumps({"attestation": row}))
    note = "\n".join(raised.value.__notes__)
    assert says in note and "hybrid" not in note, note


def test_put_attestation_accepted_and_refused(engine):
    me = engine.local_derived_key_id()
    row = signed_attestation(engine, {"kind": "scores", "dimension": "quality:v1"})
    assert engine.put_attestation(json.dumps({"attestation": row})) is None
    assert row["attestation_id"] in {r["attestation_id"] for r in rows_by(engine, me)}

    tampered = dict(signed_attestation(engine, {"kind": "scores", "dimension": "quality:v1"}),
                    attestation_envelope={"kind": "scores", "dimension": "other:v1"})
    unsigned = dict(signed_attestation(engine, {"kind": "scores", "dimension": "care:v1"}),
                    scrub_signature_pqc=None)
    for bad in (tampered, unsigned):
        with pytest.raises(ValueError):
            engine.put_attestation(json.dumps({"attestation": bad}))
        assert bad["attestation_id"] not in {r["attestation_id"] for r in rows_by(engine, me)}
    refused(lambda: engine.put_attestation("[]"), ValueError, "SignedAttestation JSON decode: ")
    # The same record again (replication's repeat) is a no-op; another record under its id, a
    # refusal naming the id, never a Transient a host would retry for ever.
    assert engine.put_attestation(json.dumps({"attestation": row})) is None
    other = dict(signed_attestation(engine, {"kind": "scores", "dimension": "care:v1"}),
                 attestation_id=row["attestation_id"])
    with pytest.raises(mp.Refused, match="^federation_conflict$") as raised:
        engine.put_attestation(json.dumps({"attestation": other}))
    assert row["attestation_id"] in raised.value.detail
    assert [r["attestation_envelope"] for r in rows_by(engine, me) if r["attestation_id"] == row["attestation_id"]] \
        == [row["attestation_envelope"]]


def test_listing_by_issuer(engine):
    me = engine.local_derived_key_id()
    assert engine.list_attestations_by("") == "[]"
    assert engine.list_attestations_by(me.upper()) == "[]"
    a = engine.emit_attestation(scores("quality:v1"))
    b = engine.emit_attestation(scores("care:v1"))
    listed = rows_by(engine, me)
    assert [r["attestation_id"] for r in listed] == [b, a], "newest first"
    for member in ("weight", "expires_at", "subject_key_ids", "tier", "cohort_scope", "promoted_at"):
        assert member not in listed[0]
    assert ": " not in engine.list_attestations_by(me), "compact"


# ---- emission and promotion ----------------------------------------------------------------------


def test_emission_accepted_and_refused(engine):
    me = engine.local_derived_key_id()
    first = engine.emit_attestation(scores("quality:v1", cohort_scope=""))
    second = engine.emit_attestation_self(scores("quality:v1"))
    assert first != second
    assert first[14] == "4" and [first[i] for i in (8, 13, 18, 23)] == ["-"] * 4
    rows = {r["attestation_id"]: r for r in rows_by(engine, me)}
    assert rows[first]["attesting_key_id"] == rows[first]["attested_key_id"] == me
    assert rows[second]["scrub_key_id"] == me
    # What the row grants, and when it was made, is signed with the body.
    envelope = rows[first]["attestation_envelope"]
    assert_signed_time(rows[first])
    assert envelope == {"asserted_at": envelope["asserted_at"], "kind": "scores", "dimension": "quality:v1", "attestation_id": first,
                        "attestation_type": rows[first]["attestation_type"], "attested_key_id": me,
                        "cohort_scope": "federation", "expires_at": None, "subject_key_ids": [],
                        "weight": rows[first].get("weight")}
    canonical = engine.canonicalize_envelope(json.dumps(envelope))
    assert rows[first]["original_content_hash"] == hashlib.sha256(canonical).hexdigest()

    for call in (engine.emit_attestation, engine.emit_attestation_self):
        refused(lambda: call("{}"), ValueError, "EmitAttestationInput JSON decode: ")
        refused(lambda: call(scores("quality:v1", subject_key_ids=["Upper"])), ValueError,
                "federation_invalid_argument")
        refused(lambda: call(scores("quality:v1", subject_key_ids=[""])), ValueError, "federation_invalid_argument")
        # The engine dates and names what it emits: a time or an id the caller puts in the envelope is refused.
        for member, value in (("asserted_at", "2030-01-01T00:00:00Z"), ("attestation_id", "not-a-uuid"),
                              ("attestation_id", str(uuid.uuid4()).upper())):
            chosen = json.dumps({"attestation_type": "scores",
                                 "attestation_envelope": {"kind": "scores", "dimension": "quality:v1", member: value}})
            refused(lambda: call(chosen), ValueError, "federation_invalid_argument", note=f"`{member}`")


@pytest.mark.parametrize("local_key, pqc", [(False, False), (True, False)])
def test_emission_without_a_hybrid_local_signer(tmp_path, monkeypatch, backend, local_key, pqc):
    e = _open(tmp_path, monkeypatch, backend, local=local_key, pqc=pqc)
    try:
        # Without a local signer, or with one that lacks its post-quantum half: a configuration error.
        refused(lambda: e.emit_attestation(scores("quality:v1")), ValueError,
                "emit_attestation requires a PQC-configured local signer (construct the engine with "
                "local_pqc_key_id + local_pqc_key_path)")
        for call in (lambda: e.grant_delegation("x", ["s"], False), lambda: e.steward_bind("x", ["infra:a"]),
                     lambda: e.revoke_delegation("t", "x"), lambda: e.add_moderator("c", "x", "moderate"),
                     lambda: e.remove_moderator("c", "t", "x", "moderate"),
                     lambda: e.file_moderation("h", "c", "moderate", "spam")):
            refused(call, ValueError,
                    "this emit ceremony requires a PQC-configured local signer (construct the engine with "
                    "local_pqc_key_id + local_pqc_key_path)")
        # The same mistake met in the store: a refusal, its token the signer's.
        with pytest.raises(mp.Refused) as raised:
            e.emit_attestation_self(scores("quality:v1"))
        error = raised.value
        assert error.token == ("local_signer_pqc_not_configured" if local_key else "local_signer_none"), repr(error)
        assert error.__notes__[0].startswith("signer_missing: this engine has no local signer"), error.__notes__
    finally:
        e.close()


def test_promotion_of_the_nodes_own_rows_only(engine):
    me = engine.local_derived_key_id()
    other = add_peer(engine)
    own = engine.attestation_upsert_local(local(me, "mood:v1"))
    foreign = engine.attestation_upsert_local(local(other, "mood:v1"))
    refused(lambda: engine.attestation_promote(foreign), ValueError, "federation_invalid_argument")
    assert engine.attestation_promote(own) is True
    assert engine.attestation_promote(own) is False
    promoted = next(r for r in rows_by(engine, me) if r["attestation_id"] == own)
    assert promoted["scrub_timestamp"] == promoted["promoted_at"]
    assert rows_by(engine, other) == [], "the other key's row stays local"
    for missing in (str(uuid.uuid4()), "not-a-uuid"):
        refused(lambda: engine.attestation_promote(missing), ValueError, "federation_invalid_argument")


def test_a_promoted_row_carries_what_it_grants_signed(engine):
    me = engine.local_derived_key_id()
    other = add_peer(engine)
    expires = (datetime.now(timezone.utc) + timedelta(days=1)).isoformat()
    row = json.loads(local(me, "mood:v1"))
    row.update(attested_key_id=other, weight=0.5, subject_key_ids=[other], expires_at=expires)
    own = engine.attestation_upsert_local(json.dumps(row))
    assert engine.attestation_promote(own) is True
    promoted = next(r for r in rows_by(engine, me) if r["attestation_id"] == own)
    envelope = promoted["attestation_envelope"]
    assert (envelope["attested_key_id"], envelope["weight"], envelope["subject_key_ids"]) == (other, 0.5, [other])
    engine.put_attestation(json.dumps({"attestation": promoted}))  # the repeat of a relay
    for change in ({"attested_key_id": me}, {"attestation_type": "delegates_to"}, {"expires_at": None}):
        relayed = {k: v for k, v in dict(promoted, **change).items() if v is not None}
        refused(lambda: engine.put_attestation(json.dumps({"attestation": relayed})), ValueError,
                "federation_federation_tier_unverified")


# ---- location proofs ------------------------------------------------------------------------------


def test_a_location_proof_of_the_engines_key_is_stored_and_withdrawn(engine, testing):
    def put(proof_json):
        op = json.dumps({"PutLocationProof": {"proof": json.loads(proof_json)}})
        return json.loads(testing.capsule_call(engine.directory_ops_capsule(), engine.executor_capsule(), op))

    cell = "875053970ffffff"
    at = (datetime.now(timezone.utc) - timedelta(minutes=5)).isoformat()
    claim = engine.sign_location_proof(cell, 7, asserted_at=at)
    proof = json.loads(claim)["location_proof"]
    assert proof["subject_key_id"] == engine.local_derived_key_id()
    evidence = json.loads(bytes(proof["attestation_evidence"]))
    assert sorted(evidence) == ["location_envelope", "signature_classical", "signature_pqc"]
    assert evidence["location_envelope"]["cell_id"] == cell
    assert evidence["location_envelope"]["withdrawn_at"] is None
    assert "Err" not in put(claim)
    assert "Err" not in put(claim), "the same proof again"
    withdrawal = engine.sign_location_proof(cell, 7, asserted_at=at,
                                            withdrawn_at=datetime.now(timezone.utc).isoformat())
    assert "Err" not in put(withdrawal)
    assert "Err" not in put(withdrawal), "the same withdrawal again"
    assert "a withdrawn proof is not put back in force" in put(claim)["Err"]
    refused(lambda: engine.sign_location_proof(cell, 256), ValueError, "invalid_argument",
            "cell_resolution must be at most 255 (got 256)")
    with pytest.raises(ValueError, match="^asserted_at must be ISO-8601"):
        engine.sign_location_proof(cell, 7, asserted_at="yesterday")


# ---- ceremonies -----------------------------------------------------------------------------------


def assert_signed_time(row):
    """The row's time is the one its envelope signs, at whole microseconds."""
    signed = row["attestation_envelope"]["asserted_at"]
    assert len(signed) == len("2026-01-01T00:00:00.000000Z") and signed.endswith("Z")
    assert datetime.fromisoformat(signed.replace("Z", "+00:00")) == \
        datetime.fromisoformat(row["asserted_at"].replace("Z", "+00:00"))


def test_delegations_accepted_and_refused(engine):
    me = engine.local_derived_key_id()
    agent = add_peer(engine, "agent")
    node = add_peer(engine, "node")
    grant = engine.grant_delegation(agent, ["s1", "s2", "s1"], True)
    edge = next(r for r in rows_by(engine, me) if r["attestation_id"] == grant)
    assert edge["attested_key_id"] == agent
    assert_signed_time(edge)
    assert edge["attestation_envelope"] == {"asserted_at": edge["attestation_envelope"]["asserted_at"],
                                            "kind": "delegates_to", "dimension": "self:delegates_to:v1",
                                            "attestation_id": grant, "delegate_key_id": agent, "scope": ["s1", "s2", "s1"],
                                            "sub_delegation": True, "attestation_type": "delegates_to",
                                            "attested_key_id": agent, "cohort_scope": "federation",
                                            "expires_at": None, "subject_key_ids": [], "weight": None}
    bound = engine.steward_bind(node, ["infra:relay"])
    assert next(r for r in rows_by(engine, me)
                if r["attestation_id"] == bound)["attestation_envelope"]["sub_delegation"] is False
    refused(lambda: engine.steward_bind(node, ["infra:relay", "chat"]), ValueError,
            "federation_node_agency_forbidden")
    refused(lambda: engine.grant_delegation(node, [], False), ValueError, "federation_node_agency_forbidden")
    refused(lambda: engine.grant_delegation(unique("nobody"), ["s"], False), ValueError,
            "federation_invalid_argument")
    with pytest.raises(TypeError):
        engine.grant_delegation(agent, "s1", True)  # a single str is not a list
    with pytest.raises(TypeError):
        engine.grant_delegation(agent, ["s1"], "yes")

    first = engine.revoke_delegation(grant, agent)
    again = engine.revoke_delegation(grant, agent)
    assert again == first, "a repeated withdrawal answers with the stored one"
    assert sum(1 for r in rows_by(engine, me) if r["attestation_type"] == "withdraws") == 1
    assert engine.revoke_delegation(str(uuid.uuid4()), agent), "a target naming no row is admitted"


def test_moderators_accepted_and_refused(engine):
    me = engine.local_derived_key_id()
    mod = add_peer(engine, "agent")
    appointed = engine.add_moderator("club", mod, "moderate")
    edge = next(r for r in rows_by(engine, me) if r["attestation_id"] == appointed)
    assert edge["attestation_envelope"]["scope"] == ["moderate"]
    assert edge["attestation_envelope"]["community_id"] == "club"
    assert edge["attestation_envelope"]["sub_delegation"] is True

    for community, duty in (("club", "takedown"), ("other-club", "moderate")):
        refused(lambda: engine.remove_moderator(community, appointed, mod, duty), ValueError,
                "federation_invalid_argument")
    removed = engine.remove_moderator("club", appointed, mod, "moderate")
    assert engine.remove_moderator("club", appointed, mod, "moderate") == removed
    renewed = engine.add_moderator("club", mod, "moderate")
    assert renewed not in (appointed, removed)

    refused(lambda: engine.file_moderation("a" * 64, "club", "moderate", "spam"), ValueError,
            "federation_delegated_scope_unauthorized")
    refused(lambda: engine.file_moderation("a" * 64, "club", "moderate", "harmful_content"), ValueError,
            "federation_dimension_rejected")


# ---- revocations and completions ------------------------------------------------------------------


def test_revocations_accepted_and_refused(engine):
    me = engine.local_derived_key_id()
    peer = add_peer(engine)
    now = datetime.now(timezone.utc)
    assert engine.revocations_for(me) == "[]"
    refused(lambda: engine.put_revocation("{}"), ValueError, "SignedRevocation JSON decode: ")
    refused(lambda: engine.deregister_federation_key("nope"), ValueError, "SignedRevocation JSON decode: ")
    refused(lambda: engine.put_revocation(signed_revocation(engine, peer, now)), ValueError,
            "federation_invalid_argument")  # neither the key, its registrar nor a steward
    refused(lambda: engine.put_revocation(signed_revocation(engine, me, now + timedelta(hours=1))), ValueError,
            "federation_clock_skew_violation")
    forged = json.loads(signed_revocation(engine, me, now))
    forged["revocation"]["scrub_signature_classical"] = base64.b64encode(b"\0" * 64).decode()
    refused(lambda: engine.put_revocation(json.dumps(forged)), ValueError, "federation_signature_invalid")
    assert engine.revocations_for(me) == "[]"

    # Effective tomorrow: the key stays in force, and the same text again is a rollback.
    text = signed_revocation(engine, me, now, effective=now + timedelta(days=1))
    assert engine.deregister_federation_key(text) is None
    refused(lambda: engine.put_revocation(text), ValueError, "federation_revocation_rollback")
    listed = json.loads(engine.revocations_for(me))
    assert len(listed) == 1 and "observed_region" not in listed[0]


def test_attach_completions_refused(engine):
    me = engine.local_derived_key_id()
    emitted = engine.emit_attestation(scores("quality:v1"))
    refused(lambda: engine.attach_attestation_pqc_signature(emitted, "c2ln"), ValueError, "federation_conflict")
    refused(lambda: engine.attach_attestation_pqc_signature(str(uuid.uuid4()), "c2ln"), ValueError,
            "federation_invalid_argument")
    refused(lambda: engine.attach_revocation_pqc_signature(str(uuid.uuid4()), "c2ln"), ValueError,
            "federation_invalid_argument")
    refused(lambda: engine.attach_key_pqc_signature(unique("nobody"), "cGs=", "c2ln"), ValueError,
            "federation_invalid_argument")
    refused(lambda: engine.attach_key_pqc_signature(me, "cGs=", "c2ln"), ValueError, "federation_conflict")


# ---- organisations and partner records ------------------------------------------------------------


def test_organisation_writes_refused(engine):
    me = engine.local_derived_key_id()
    now = rfc3339_utc(datetime.now(timezone.utc))
    aid = str(uuid.uuid4())
    envelope = {"attestation_id": aid, "org_id": unique("org"), "name": "Org", "org_type": "company",
                "status": "active", "asserted_at": now, "attesting_key_id": me}
    canonical = engine.canonicalize_envelope(json.dumps(envelope))
    ed = engine.local_sign(canonical)
    pq = engine.local_pqc_sign(canonical + ed)
    org = dict(envelope, signed_envelope=envelope, ed25519_signature_base64=base64.b64encode(ed).decode(),
               mldsa65_signature_base64=base64.b64encode(pq).decode(), persist_row_hash="")
    directory = json.dumps([{"member_id": me, "ed25519_public_key_base64": engine.local_public_key_b64(),
                             "mldsa65_public_key_base64": None, "role": "founder"}])
    # The caller names the node a root steward; the directory does not root it, so it is none.
    refused(lambda: engine.put_organization(json.dumps({"organization": org}), directory, json.dumps([me])),
            ValueError, "federation_operational_authority")
    assert engine.list_organizations_for(envelope["org_id"]) == "[]"

    refused(lambda: engine.put_organization("{}", "[]", "[]"), ValueError, "SignedOrganization JSON decode: ")
    refused(lambda: engine.put_organization(json.dumps({"organization": org}), "{}", "[]"), ValueError,
            "key_directory JSON decode: ")
    refused(lambda: engine.put_organization(json.dumps({"organization": org}), "[]", "[1]"), ValueError,
            "root_stewards JSON decode: ")
    refused(lambda: engine.put_org_membership("{}", "[]", "[]"), ValueError, "SignedOrgMembership JSON decode: ")
    refused(lambda: engine.put_partner_record("{}", "[]"), ValueError, "SignedPartnerRecord JSON decode: ")
    refused(lambda: engine.put_partner_record("{}", "{}"), ValueError, "SignedPartnerRecord JSON decode: ")
    with pytest.raises(TypeError):
        engine.put_organization(json.dumps({"organization": org}), directory)


def test_organisation_listings(engine):
    for method in (engine.list_organizations_for, engine.list_org_memberships_for, engine.list_partner_records_for):
        assert method(unique("none")) == "[]"
    for method in (engine.list_organizations_since, engine.list_org_memberships_since,
                   engine.list_partner_records_since, engine.list_signed_partner_records_since):
        assert method(None, 0) == "[]"
        assert method("", 10) == "[]"
        assert method("2020-01-01T00:00:00+02:00", 10, after_attestation_id=str(uuid.uuid4())) is not None
        for limit in (-1, 2 ** 32):
            with pytest.raises(ValueError):
                method(None, limit)
        for cursor in ("2024-13-01T00:00:00Z", "2024-01-01"):
            refused(lambda: method(cursor, 10), ValueError, "since_rfc3339 parse: ")


# ---- peer records ---------------------------------------------------------------------------------


def test_peer_records_accepted_and_refused(engine):
    peer = add_peer(engine)
    metadata = json.loads(engine.peer_metadata_for_json(peer))
    assert metadata["trust"] == "untrusted"
    engine.update_peer_alias(peer, '""')
    assert json.loads(engine.peer_metadata_for_json(peer))["alias"] == ""
    engine.update_peer_alias(peer, "null")
    assert "alias" not in json.loads(engine.peer_metadata_for_json(peer))
    engine.update_peer_notes(peer, '"met at the fair"')
    engine.update_peer_trust(peer, "trusted")
    engine.update_peer_policy(peer, "[1, 2]")
    metadata = json.loads(engine.peer_metadata_for_json(peer))
    assert (metadata["notes"], metadata["trust"], metadata["policy_blob"]) == ("met at the fair", "trusted", [1, 2])

    refused(lambda: engine.update_peer_alias(peer, "42"), ValueError, "alias_json decode: ")
    refused(lambda: engine.update_peer_notes(peer, "{"), ValueError, "notes_json decode: ")
    refused(lambda: engine.update_peer_policy(peer, "{"), ValueError, "policy_json decode: ")
    refused(lambda: engine.update_peer_trust(peer, "Trusted"), ValueError,
            "trust_wire must be one of 'untrusted' | 'trusted' | 'restricted' | 'blocked' (got \"Trusted\")")
    refused(lambda: engine.add_peer_record_json("{}"), ValueError, "add_peer_record_json decode: ")
    good_key = fresh_pubkey_b64()
    for payload in ({"key_id": unique("p"), "pubkey_ed25519_base64": "not-a-key", "identity_type": "agent"},
                    {"key_id": unique("p"), "pubkey_ed25519_base64": base64.b64encode(b"x" * 31).decode(),
                     "identity_type": "agent"},
                    {"key_id": unique("p"), "pubkey_ed25519_base64": good_key, "identity_type": "steward"},
                    {"key_id": unique("p"), "pubkey_ed25519_base64": good_key, "identity_type": "agent,user"}):
        with pytest.raises(ValueError):
            engine.add_peer_record_json(json.dumps(payload))
        assert engine.peer_metadata_for_json(payload["key_id"]) is None

    assert engine.peer_metadata_for_json(unique("never")) is None
    engine.remove_peer_record(peer, False)
    assert engine.peer_metadata_for_json(peer) is None
    refused(lambda: engine.remove_peer_record(peer, True), ValueError, "federation_peer_not_found")
    other = add_peer(engine)
    engine.remove_peer_record(other, True)
    assert engine.peer_metadata_for_json(other) is None
    with pytest.raises(TypeError):
        engine.remove_peer_record(peer, "no")


@pytest.mark.skipif(pg_url() is None, reason="MORVA_TEST_PG_DSN is not set")
def test_concurrent_first_adds_of_one_peer_on_postgres(tmp_path, monkeypatch):
    e = _open(tmp_path, monkeypatch, "postgres")
    try:
        for _ in range(5):
            payload = json.dumps({"key_id": unique("racer"),
                                  "pubkey_ed25519_base64": fresh_pubkey_b64(),
                                  "identity_type": "agent"})
            outcomes = []

            def add():
                try:
                    e.add_peer_record_json(payload)
                    outcomes.append("ok")
                except ValueError as error:
                    outcomes.append(str(error))
                except RuntimeError as error:  # a backend failure: never expected
                    outcomes.append("runtime: " + str(error))

            threads = [threading.Thread(target=add) for _ in range(2)]
            for t in threads:
                t.start()
            joined_all(threads, "the two racing adds")
            assert "ok" in outcomes and all(o in ("ok", "federation_conflict") for o in outcomes), outcomes
            assert e.peer_metadata_for_json(json.loads(payload)["key_id"]) is not None
    finally:
        e.close()


# ---- blackhole rules ------------------------------------------------------------------------------


def test_blackhole_rules_accepted_and_refused(engine):
    ident = os.urandom(16)
    later = rfc3339_utc(datetime.now(timezone.utc) + timedelta(days=1))
    engine.blackhole_upsert(ident, later, "spam")
    engine.blackhole_record_hit(ident)
    engine.blackhole_upsert(ident, None, None)  # keeps hits, becomes permanent
    rule = next(r for r in json.loads(engine.blackhole_list_json())
                if r["identity_hash"] == base64.b64encode(ident).decode())
    assert rule["hits"] == 1 and "until" not in rule and "reason" not in rule

    gone = os.urandom(16)
    engine.blackhole_upsert(gone, "2020-01-01 00:00:00z", None)
    assert engine.blackhole_prune_expired_iso(rfc3339_utc(datetime.now(timezone.utc))) >= 1
    assert base64.b64encode(gone).decode() not in engine.blackhole_list_json()
    engine.blackhole_remove(ident)
    engine.blackhole_remove(ident)  # no rule: nothing happens
    engine.blackhole_record_hit(ident)

    for size in (15, 17):
        refused(lambda: engine.blackhole_upsert(os.urandom(size), None, None), ValueError,
                "federation_invalid_argument")
        refused(lambda: engine.blackhole_remove(os.urandom(size)), ValueError, "federation_invalid_argument")
    refused(lambda: engine.blackhole_upsert(ident, "", None), ValueError, "until_iso parse: ")
    refused(lambda: engine.blackhole_prune_expired_iso("yesterday"), ValueError, "now_iso parse: ")
    with pytest.raises(TypeError):
        engine.blackhole_remove(bytearray(16))
    with pytest.raises(TypeError):
        engine.blackhole_prune_expired_iso(None)


# ---- the frame ------------------------------------------------------------------------------------


def test_closed_engine_refuses_before_decoding(tmp_path, monkeypatch, backend):
    e = _open(tmp_path, monkeypatch, backend)
    e.close()
    for call in (lambda: e.put_attestation("not json"), lambda: e.list_attestations_by("k"),
                 lambda: e.list_organizations_since("bad", 1), lambda: e.blackhole_list_json(),
                 lambda: e.update_peer_trust("k", "Trusted")):
        with pytest.raises(mp.EngineClosed):
            call()
    with pytest.raises(TypeError):
        e.list_attestations_by(1)  # argument types are checked before the alive check


def test_trusted_key_listing(engine):
    assert engine.federation_list_trusted_keys("{}") == "[]"
    assert engine.federation_list_trusted_keys(
        json.dumps({"trust_type": "partnered", "trust_relationship": "direct", "domain": None,
                    "include_expired": True})) == "[]"
    for text in ("{", '{"include_expired": "yes"}'):
        refused(lambda: engine.federation_list_trusted_keys(text), ValueError, "TrustFilter JSON decode: ")
    refused(lambda: engine.federation_list_trusted_keys('{"trust_type": "Partnered"}'), ValueError,
            "unknown trust_type: Partnered")
    refused(lambda: engine.federation_list_trusted_keys('{"trust_relationship": "peer"}'), ValueError,
            "unknown trust_relationship: peer")
