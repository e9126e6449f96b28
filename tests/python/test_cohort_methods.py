"""The Engine's identity-occurrence, family, community, accord, cohort-group, stewardship,
delegation-graph and reachability methods, each on SQLite and on the test PostgreSQL
(MORVA_TEST_PG_DSN), with accepted and refused inputs. Every test names its keys afresh, so the
Postgres runs can share one database."""

import base64
import json
import os
import urllib.parse
import uuid

import pytest

import morva_persist as mp
from support import BACKENDS, pg_url, refused, unique, fresh_pubkey_b64



JOINED = "2024-01-01T00:00:00Z"


@pytest.fixture(params=BACKENDS)
def engine(request, tmp_path, monkeypatch):
    monkeypatch.setenv("MORVA_DATA_DIR", str(tmp_path))
    (tmp_path / "ed.seed").write_bytes(os.urandom(32))
    (tmp_path / "pq.seed").write_bytes(os.urandom(32))
    dsn = f"sqlite:///{tmp_path}/store.db" if request.param == "sqlite" else pg_url()
    e = mp.Engine(dsn, "keyring-key", pqc_sweep_on_init=False, local_key_id="node",
                  local_key_path=str(tmp_path / "ed.seed"), local_pqc_key_id="node-pq",
                  local_pqc_key_path=str(tmp_path / "pq.seed"))
    e.register_self_federation_key("user", "ref-" + uuid.uuid4().hex)
    yield e
    e.close()


def add_key(engine, identity_type="member"):
    key_id = unique(identity_type)
    engine.add_peer_record_json(json.dumps({"key_id": key_id,
                                            "pubkey_ed25519_base64": fresh_pubkey_b64(),
                                            "identity_type": identity_type}))
    return key_id


def member(key_id, role="member"):
    return {"key_id": key_id, "joined_at": JOINED, "role": role}


def family_json(key_id, members, protocol="founder_only", entrenched=False, name="fam"):
    return json.dumps({"family_key_id": key_id, "family_name": name,
                       "members": [member(m, "founder") for m in members], "founded_at": JOINED,
                       "consensus_protocol": protocol, "consensus_protocol_entrenched": entrenched,
                       "persist_row_hash": ""})


def community_json(key_id, members, protocol="majority", name="com"):
    return json.dumps({"community_key_id": key_id, "community_name": name, "members": [member(m) for m in members],
                       "founded_at": JOINED, "consensus_protocol": protocol, "persist_row_hash": ""})


def spec(effective_at=JOINED):
    return json.dumps({"effective_at": effective_at, "reason": "left"})


# ---- identity occurrences -------------------------------------------------------------------------


def occurrence(identity, occ, device_class="laptop"):
    return json.dumps({"identity_key_id": identity, "occurrence_key_id": occ, "device_class": device_class,
                       "asserted_at": JOINED, "persist_row_hash": ""})


def test_identity_occurrences(engine):
    id_b, id_a, occ = add_key(engine), add_key(engine), add_key(engine, "agent")
    # An occurrence bound under two identities looks up as the smaller identity, always.
    first, second = sorted([id_a, id_b], reverse=True)
    assert engine.put_identity_occurrence_json(occurrence(first, occ)) is None
    assert engine.put_identity_occurrence_json(occurrence(second, occ)) is None
    for _ in range(3):
        assert json.loads(engine.lookup_identity_for_occurrence_json(occ))["identity_key_id"] == second
    listed = json.loads(engine.list_identity_occurrences_for_json(first))
    assert [o["occurrence_key_id"] for o in listed] == [occ]
    assert len(listed[0]["persist_row_hash"]) == 64
    assert engine.list_identity_occurrences_for_json(unique("nobody")) == "[]"
    assert engine.lookup_identity_for_occurrence_json(unique("nobody")) is None

    refused(lambda: engine.put_identity_occurrence_json(occurrence(first, occ)), RuntimeError, "federation_backend")
    refused(lambda: engine.put_identity_occurrence_json(occurrence(first, add_key(engine), "Laptop")), ValueError,
            "federation_device_class_rejected")
    refused(lambda: engine.put_identity_occurrence_json(occurrence(first, unique("unregistered"))), ValueError,
            "federation_invalid_argument")
    refused(lambda: engine.put_identity_occurrence_json("{}"), ValueError, "identity_occurrence decode: ")
    refused(lambda: engine.put_identity_occurrence_json(occurrence(first, occ) + " x"), ValueError,
            "identity_occurrence decode: ")
    with pytest.raises(TypeError):
        engine.put_identity_occurrence_json(b"{}")


# ---- families and communities ---------------------------------------------------------------------


def test_families_communities_and_their_listings(engine):
    u1, u2, agent = add_key(engine), add_key(engine), add_key(engine, "agent")
    fam, com, quorum_com = add_key(engine), unique("com"), unique("qcom")
    assert engine.put_family_json(family_json(fam, [u1, u2])) is None
    assert engine.put_community_json(community_json(com, [u1])) is None
    assert engine.put_community_json(community_json(quorum_com, [u1, u2], "quorum:2/2")) is None

    stored = json.loads(engine.lookup_family_json(fam))
    assert [m["key_id"] for m in stored["members"]] == [u1, u2] and len(stored["persist_row_hash"]) == 64
    assert json.loads(engine.lookup_community_json(com))["community_name"] == "com"
    assert engine.lookup_family_json(unique("none")) is None and engine.lookup_community_json(fam) is None
    assert [f["family_key_id"] for f in json.loads(engine.list_families_for_member_json(u2))] == [fam]
    assert [c["community_key_id"] for c in json.loads(engine.list_communities_for_member_json(u2))] == [quorum_com]
    assert [f["family_key_id"] for f in json.loads(engine.list_families_for_member_active_json(u1))] == [fam]

    # A newcomer joins an open community once; a quorum-governed one grows only by its quorum; an
    # agent no user stewards is not admitted.
    assert engine.add_community_member(com, json.dumps(member(u2))) is True
    assert engine.add_community_member(com, json.dumps(member(u2, "other"))) is False
    refused(lambda: engine.add_community_member(quorum_com, json.dumps(member(agent))), ValueError,
            "federation_invalid_argument")
    refused(lambda: engine.add_community_member(com, json.dumps(member(agent))), ValueError,
            "federation_unstewarded_community_member")
    refused(lambda: engine.add_community_member(com, "{}"), ValueError, "CommunityMember decode: ")
    assert [m["key_id"] for m in json.loads(engine.active_community_members_json(com))] == [u1, u2]

    engine.cohort_revoke_member("family", fam, u2, spec())
    assert [m["key_id"] for m in json.loads(engine.active_family_members_json(fam))] == [u1]
    assert engine.list_families_for_member_active_json(u2) == "[]"
    assert [r["removed_identity_key_id"] for r in
            json.loads(engine.list_family_membership_revocations_for_json(fam))] == [u2]
    assert engine.list_community_membership_revocations_for_json(com) == "[]"
    assert engine.list_communities_for_member_active_json(u2) != "[]"

    refused(lambda: engine.put_family_json(family_json(fam, [u1])), RuntimeError, "federation_backend")
    refused(lambda: engine.put_family_json(family_json(add_key(engine), [u1], "quorum")), ValueError,
            "federation_consensus_protocol_malformed")
    refused(lambda: engine.put_family_json(family_json(unique("unregistered"), [u1])), ValueError,
            "federation_invalid_argument")
    refused(lambda: engine.put_community_json(community_json(unique("c"), [agent])), ValueError,
            "federation_unstewarded_community_member")
    refused(lambda: engine.put_family_json("[]"), ValueError, "family decode: ")
    refused(lambda: engine.put_community_json('{"community_key_id": 1}'), ValueError, "community decode: ")
    refused(lambda: engine.active_family_members_json(unique("none")), ValueError, "federation_invalid_argument")


# ---- cohort verbs ---------------------------------------------------------------------------------


def test_cohort_lookups_and_roster_changes(engine):
    u1, u2, u3, u4, occ = (add_key(engine) for _ in range(5))
    fam, quorum_fam, com = add_key(engine), add_key(engine), add_key(engine)
    engine.put_family_json(family_json(fam, [u1, u2]))
    engine.put_family_json(family_json(quorum_fam, [u1, u2, u3], "quorum:2/3"))
    engine.put_community_json(community_json(com, [u1, u2]))
    engine.put_identity_occurrence_json(occurrence(u1, occ))

    assert json.loads(engine.cohort_lookup_group_json("self", u1)) == {"cohort": "self", "group_key_id": u1}
    assert json.loads(engine.cohort_lookup_group_json("affiliations", com))["cohort"] == "community"
    assert engine.cohort_lookup_group_json("family", com) is None
    assert json.loads(engine.cohort_groups_of_json("self", occ)) == [{"cohort": "self", "group_key_id": u1}]
    assert engine.cohort_groups_of_json("self", u1) == "[]"
    assert {g["group_key_id"] for g in json.loads(engine.cohort_groups_of_json("family", u1))} == {fam, quorum_fam}
    assert [m["role"] for m in json.loads(engine.cohort_active_members_json("self", u1))] == ["laptop"]
    assert [k["key_id"] for k in json.loads(engine.cohort_active_member_keys_json("community", com))] == [u1, u2]

    assert engine.cohort_add_member("family", fam, json.dumps(member(u3))) is True
    assert engine.cohort_add_member("family", fam, json.dumps(member(u3))) is False
    refused(lambda: engine.cohort_add_member("family", quorum_fam, json.dumps(member(u4))), ValueError,
            "federation_invalid_argument")
    refused(lambda: engine.cohort_add_member("self", u1, json.dumps(member(u4))), ValueError,
            "federation_invalid_argument")
    refused(lambda: engine.cohort_add_member("self", u1, "nope"), ValueError, "cohort_add_member member JSON: ")

    assert engine.cohort_revoke_member("family", fam, u2, spec()) is None
    refused(lambda: engine.cohort_revoke_member("family", fam, u4, spec()), ValueError,
            "federation_invalid_argument")
    refused(lambda: engine.cohort_revoke_member("family", unique("none"), u1, spec()), ValueError,
            "federation_invalid_argument")
    refused(lambda: engine.cohort_revoke_member("family", quorum_fam, u1, spec()), ValueError,
            "federation_invalid_argument")
    refused(lambda: engine.cohort_revoke_member("family", fam, u1, "{}"), ValueError, "revoke_spec_json: ")
    assert engine.cohort_revoke_member("self", u1, occ, spec()) is None

    # A swap is one change: a refused newcomer leaves the outgoing member in place.
    assert engine.cohort_swap_member("community", com, u1, json.dumps(member(u4)), spec()) is True
    assert [m["key_id"] for m in json.loads(engine.cohort_active_members_json("community", com))] == [u2, u4]
    refused(lambda: engine.cohort_swap_member("community", com, u3, json.dumps(member(u1)), spec()), ValueError,
            "federation_invalid_argument")
    refused(lambda: engine.cohort_swap_member("self", u1, occ, json.dumps(member(u4)), spec()), ValueError,
            "federation_invalid_argument")
    refused(lambda: engine.cohort_swap_member("community", com, u2, "{}", spec()), ValueError,
            "cohort_swap_member in_member JSON: ")
    refused(lambda: engine.cohort_swap_member("community", com, u2, json.dumps(member(u1)), "[]"), ValueError,
            "revoke_spec_json: ")
    refused(lambda: engine.cohort_lookup_group_json("Family", fam), ValueError,
            'unknown cohort "Family" (expected one of: self | family | community | affiliations)')
    with pytest.raises(TypeError):
        engine.cohort_groups_of_json("family")


# ---- versions and the membership quorum ----------------------------------------------------------


def test_versions_and_the_membership_quorum(engine):
    u1, u2, u3 = (add_key(engine) for _ in range(3))
    fam, quorum_fam = add_key(engine), add_key(engine)
    engine.put_family_json(family_json(fam, [u1]))
    engine.put_family_json(family_json(quorum_fam, [u1, u2, u3], "quorum:2/3"))

    # A founders' family changes its roster only under its founders' signatures, never on the
    # caller's word; a new name is no such change.
    refused(lambda: engine.cohort_supersede_group("family", family_json(fam, [u1, u2]), '{"by": "test"}'),
            ValueError, "federation_invalid_argument")
    assert engine.cohort_supersede_group("family", family_json(fam, [u1], name="renamed"), '{"by": "test"}') == 2
    assert engine.cohort_supersede_group("family", family_json(fam, [u1], name="again"),
                                         authorization_json=None) == 3
    history = json.loads(engine.cohort_group_history("family", fam))
    assert [(v["version"], v["is_current"]) for v in history] == [(1, False), (2, False), (3, True)]
    assert history[0]["authorization"] == {"by": "test"} and "authorization" not in history[1]
    assert json.loads(engine.cohort_group_at("family", fam, 1))["snapshot"]["members"][0]["key_id"] == u1
    assert engine.cohort_group_at("family", fam, 0) is None
    assert engine.cohort_group_history("family", unique("none")) == "[]"
    for version in (-1, 2**32):
        with pytest.raises(ValueError):
            engine.cohort_group_at("family", fam, version)

    # A quorum-governed family keeps its roster under the plain supersede, renames included.
    refused(lambda: engine.cohort_supersede_group("family", family_json(quorum_fam, [u1, u2], "quorum:2/3")),
            ValueError, "federation_invalid_argument")
    assert engine.cohort_supersede_group("family", family_json(quorum_fam, [u3, u2, u1], "quorum:2/3",
                                                                 name="renamed")) == 2
    refused(lambda: engine.cohort_supersede_group("self", "not json at all"), ValueError,
            "cohort_supersede_group: the `self` cohort is not versioned")
    refused(lambda: engine.cohort_supersede_group("family", family_json(fam, [u1]), "{"), ValueError,
            "authorization_json: ")
    refused(lambda: engine.cohort_supersede_group("community", family_json(fam, [u1])), ValueError,
            "supersede community JSON: ")
    refused(lambda: engine.cohort_supersede_group("family", family_json(unique("none"), [u1])), ValueError,
            "federation_invalid_argument")
    refused(lambda: engine.cohort_group_history("self", u1), ValueError, "federation_invalid_argument")

    envelope = json.loads(engine.cohort_build_membership_change_envelope("family", quorum_fam,
                                                                          json.dumps([u1, u2]), False))
    assert envelope["consensus_protocol"] == "quorum:2/2"
    assert envelope["supersedes"]["prior_member_key_ids"] == [u3, u2, u1]  # the renamed roster's order
    assert [m["role"] for m in envelope["members"]] == ["founder", "founder"]
    custom = json.loads(engine.cohort_build_membership_change_envelope("family", quorum_fam, json.dumps([u1]), True,
                                                                        consensus_protocol="quorum:1/1"))
    assert custom["consensus_protocol"] == "quorum:1/1" and custom["consensus_protocol_entrenched"] is True
    refused(lambda: engine.cohort_build_membership_change_envelope("family", quorum_fam, "[1]", False), ValueError,
            "new_member_key_ids_json: ")
    with pytest.raises(TypeError):
        engine.cohort_build_membership_change_envelope("family", quorum_fam, "[]", 1)
    refused(lambda: engine.cohort_build_membership_change_envelope("self", u1, "[]", False), ValueError,
            "federation_invalid_argument")

    # Without the members' cosignatures nothing verifies and nothing is superseded.
    text = json.dumps(envelope)
    refused(lambda: engine.cohort_verify_membership_quorum("family", quorum_fam, text, "[]"), ValueError,
            "federation_invalid_argument")
    refused(lambda: engine.cohort_supersede_group_with_quorum(
        "family", family_json(quorum_fam, [u1, u2], "quorum:2/2"), text, "[]"), ValueError,
        "federation_invalid_argument")
    refused(lambda: engine.cohort_verify_membership_quorum("family", quorum_fam, "{", "[]"), ValueError,
            "change_envelope_json: ")
    refused(lambda: engine.cohort_verify_membership_quorum("family", quorum_fam, text, "{}"), ValueError,
            "signatures_json: ")
    refused(lambda: engine.cohort_supersede_group_with_quorum("self", "{}", text, "[]"), ValueError,
            "cohort_supersede_group_with_quorum: the `self` cohort is not versioned")
    assert len(json.loads(engine.cohort_group_history("family", quorum_fam))) == 2


# ---- accords ---------------------------------------------------------------------------------------


def proposal(family, nonce):
    return {"family_key_id": family, "action": "fire", "nonce": nonce, "window_until": "2099-01-01T00:00:00Z",
            "prior_family_digest": "a" * 64, "payload_sha256": "b" * 64}


def test_accord_records_halts_and_nonces(engine):
    fam, u1, outsider = add_key(engine), add_key(engine), add_key(engine)
    engine.put_family_json(family_json(fam, [u1]))
    assert engine.accord_nonce_issued(fam, "n1") is False
    assert engine.issue_accord_nonce(fam, "n1") is None
    assert engine.issue_accord_nonce(fam, "n1") is None
    assert engine.accord_nonce_issued(fam, "n1") is True and engine.accord_nonce_issued(fam, "N1") is False

    p = proposal(fam, "n1")
    assert engine.put_accord_proposal_json(json.dumps({"proposal": p})) is None
    stored = json.loads(engine.list_accord_proposals_by_anchor_json("fire", "a" * 64))
    mine = [s for s in stored if s["proposal"]["family_key_id"] == fam]
    assert len(mine) == 1 and list(mine[0]) == ["proposal", "persist_row_hash", "created_at"]
    assert mine[0]["created_at"].endswith("Z")
    refused(lambda: engine.put_accord_proposal_json(json.dumps({"proposal": proposal(fam, "n-unissued")})),
            ValueError, "federation_invalid_argument")
    refused(lambda: engine.put_accord_proposal_json("{"), ValueError, "accord proposal decode: ")
    refused(lambda: engine.put_accord_proposal_json("{}"), ValueError, "proposal decode: ")
    assert engine.get_accord_proposal_json("0" * 64) is None

    # A participation is judged by the family's stored roster: an outsider handing in a roster
    # that names itself is refused.
    outsider_entry = {"member_id": outsider, "ed25519_public_key_base64": base64.b64encode(os.urandom(32)).decode(),
                      "role": "founder"}
    participation = {"family_key_id": fam, "proposal_digest": "c" * 64, "member_id": outsider, "vote": "yes",
                     "window_until": p["window_until"], "signed_at": "2026-01-01T00:00:00Z",
                     "signature": {"member_id": outsider, "ed25519_signature_base64": "AA=="}}
    refused(lambda: engine.put_accord_participation_json(json.dumps(
        {"participation": participation, "standing_roster": [outsider_entry]})), ValueError,
        "federation_invalid_argument")
    refused(lambda: engine.put_accord_participation_json(json.dumps({"participation": participation})), ValueError,
            "standing_roster decode: ")
    refused(lambda: engine.put_accord_participation_json(json.dumps({"standing_roster": []})), ValueError,
            "participation decode: ")
    refused(lambda: engine.put_accord_participation_json("x"), ValueError, "accord participation decode: ")
    assert engine.list_accord_participations_json("c" * 64) == "[]"

    decision = {"proposal": p, "live_set": [], "yes": 0, "no": 0, "abstain": 0, "authorized": False}
    refused(lambda: engine.put_accord_decision_json(json.dumps({"decision": {"proposal": p}})), ValueError,
            "decision decode: ")
    refused(lambda: engine.put_accord_decision_json("[}"), ValueError, "accord decision decode: ")
    try:
        engine.put_accord_decision_json(json.dumps({"decision": decision, "steward_signatures": None}))
    except ValueError as refusal:  # the store may refuse a decision its participations do not bear out
        assert str(refusal).startswith("federation_")
    assert engine.get_accord_decision_json("0" * 64) is None

    assert engine.get_active_halt_json(fam) is None
    engine.set_active_halt(fam, "h1")
    engine.set_active_halt(fam, "h2")
    halt = json.loads(engine.get_active_halt_json(fam))
    assert list(halt) == ["family_key_id", "active_halt_id", "set_at"] and halt["active_halt_id"] == "h2"
    assert halt["set_at"].endswith("Z")
    assert engine.clear_active_halt(fam, "h1") is None
    assert json.loads(engine.get_active_halt_json(fam))["active_halt_id"] == "h2"
    engine.clear_active_halt(fam, "h2")
    assert engine.get_active_halt_json(fam) is None
    with pytest.raises(TypeError):
        engine.set_active_halt(fam)


# ---- stewardship, moderation, reachability and graphs ----------------------------------------------


def test_stewardship_moderation_and_reachability(engine):
    me = engine.local_derived_key_id()
    agent = add_key(engine, "agent")
    stranger = add_key(engine, "agent")
    com = unique("com")
    engine.put_community_json(community_json(com, [me]))
    grant = engine.grant_delegation(agent, ["moderate"], False)

    assert engine.reachable_under_scope(me, agent, "moderate", 5) is True
    assert engine.reachable_under_scope(me, agent, "takedown", 5) is False
    assert engine.reachable_under_scope(me, agent, "moderate", 0) is False
    assert engine.reachable_under_scope_with_reasons(me, agent, "moderate", 5) == "reachable"
    assert engine.reachable_under_scope_with_reasons(me, agent, "takedown", 5) == "missing_scope"
    assert engine.reachable_under_scope_with_reasons(stranger, agent, "moderate", 5) == "no_trust_roots"
    with pytest.raises(ValueError):
        engine.reachable_under_scope(me, agent, "moderate", -1)

    assert engine.is_named_moderator_json(agent, com, "moderate") == "true"
    assert engine.is_named_moderator_json(agent, com, "takedown") == "false"
    assert engine.is_named_moderator_json(agent, unique("none"), "moderate") == "false"
    assert engine.moderators_of_json(com, "moderate") == json.dumps(sorted([me, agent]), separators=(",", ":"))
    assert engine.duty_holders_for_community_json(com, "review") == json.dumps([me])
    assert engine.duty_holders_for_community_json("", "review") == "[]"
    assert engine.duty_holders_for_content_json("A" * 64, com, "review") == json.dumps([me])
    assert engine.is_steward_bound_json(agent) == "true" and engine.is_steward_bound_json(stranger) == "false"
    assert engine.age_band_json(me) == '"unknown"'
    assert engine.steward_bindings_of_json(agent) == json.dumps([me])
    assert agent in json.loads(engine.nodes_stewarded_by_json(me))
    assert json.loads(engine.steward_binding_chain_json(agent)) == [me, agent]
    assert engine.steward_binding_chain_json(stranger) == "[]"
    assert [d["attestation_id"] for d in json.loads(engine.delegations_to_json(agent))] == [grant]

    graph = json.loads(engine.delegates_to_graph(me, 3))
    assert [(e["from_key"], e["to_key"]) for e in graph["edges"]] == [(me, agent)]
    # A deeper walk than the directory's bound is followed to it, as the parameter's text says, and
    # the graph says the depth it was walked to.
    assert "past 16, 16 are" in engine.delegates_to_graph.__doc__
    deep = json.loads(engine.delegates_to_graph(me, 2**40))
    assert deep["max_depth"] == 16 and deep["edges"] == graph["edges"]
    refused(lambda: engine.delegates_to_graph("", 3), ValueError, "federation_invalid_argument")
    with pytest.raises(ValueError):
        engine.delegates_to_graph(me, -1)
    topology = json.loads(engine.federation_directory_query(json.dumps({"granter_key": me})))
    assert set(topology) == {"nodes", "edges"}
    refused(lambda: engine.federation_directory_query("{}"), ValueError, "federation_invalid_argument")
    refused(lambda: engine.federation_directory_query("[1,2"), ValueError, "FederationDirectoryFilter decode: ")


def test_a_closed_engine_refuses_before_decoding(engine):
    engine.close()
    with pytest.raises(mp.EngineClosed):
        engine.put_family_json("not json")
    with pytest.raises(mp.EngineClosed):
        engine.cohort_lookup_group_json("no such cohort", "k")
    # The scope tier touches no engine state: it answers after close.
    assert engine.cohort_scope_crypto_tier("community") == "community_dek"


@pytest.mark.parametrize("scope, subkind, tier", [
    ("self", None, "invisible_encrypted"),
    ("family", "anything", "invisible_encrypted"),
    ("self", "infrastructure", "invisible_encrypted"),
    ("community", None, "community_dek"),
    ("affiliations", "Infrastructure", "community_dek"),
    ("affiliations", "infrastructure", "plaintext"),
    ("community", "infrastructure", "plaintext"),
    ("species", None, "plaintext"),
    ("federation", None, "plaintext"),
    ("Self", None, "plaintext"),
    ("", None, "plaintext"),
])
def test_cohort_scope_crypto_tier(engine, scope, subkind, tier):
    assert engine.cohort_scope_crypto_tier(scope, subkind) == tier
    if subkind is None:
        assert engine.cohort_scope_crypto_tier(cohort_scope=scope) == tier


def test_cohort_scope_crypto_tier_refuses_non_text(engine):
    with pytest.raises(TypeError):
        engine.cohort_scope_crypto_tier(1)
    with pytest.raises(TypeError):
        engine.cohort_scope_crypto_tier("self", 2)
