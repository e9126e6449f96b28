"""Arguments are read whole: a member of a JSON or dict argument that the call does not read (an
unknown name, a misspelt one, one a caller may mean but the call has no place for) is refused at
the call as morva_persist.Refused "invalid_argument", its detail naming the member, and nothing is
stored. What a peer signs keeps its own form (a newer sender's members are skipped), so the
signed records a host passes on are listed apart; the walk over every JSON and dict parameter of
both modules fails on one that is in neither list."""

import base64
import json
import math

import pytest

import morva_edge
import morva_persist
from support import own_identity, pubkey_of
from test_number_arguments import declared_members, parameters, plain_value

PEER = "peer-members"
PEER_PUBKEY = base64.b64encode(pubkey_of(bytes([5]) * 32)).decode()


def json_and_dict_parameters():
    """(owner.method, parameter) of every parameter that takes JSON text or a mapping."""
    return {(f"{cls}()" if member == "__new__" else f"{cls}.{member}" if cls else member, arg)
            for _, cls, member, _, doc in declared_members()
            for arg, stub, _ in parameters(doc)
            if arg.endswith("_json") or stub.startswith(("dict", "Sequence[Any]")) and arg != "scrubber"}


# A host's own argument: (owner.method, parameter, call of the given text or mapping, the object
# that call takes, (unknown, misspelt, meant but not read) member names).
def engine_call(method, *before, after=()):
    return lambda i, given: getattr(i["engine"], method)(*before, given, *after)


def engine_row(method, param, base, members, *before, after=()):
    """An Engine method taking the argument after the plain values `before`."""
    return (f"Engine.{method}", param, engine_call(method, *before, after=after), base, members)


WINDOW_TEXT = json.dumps({"since": "2026-01-01T00:00:00Z", "until": "2026-01-02T00:00:00Z"})


def any_call(method, param):
    """The method called with `given` for `param` and a plain value for each other parameter (an
    empty filter, a window, None where None is taken): conversion stops at the one tried."""
    def call(i, given):
        args = []
        for name, stub, _ in parameters(getattr(morva_persist.Engine, method).__doc__):
            if name == param:
                args.append(given)
            elif "window" in name or name in ("baseline_json", "comparison_json"):
                args.append(WINDOW_TEXT)
            elif stub.endswith("| None"):
                args.append(None)
            elif name.endswith("_json"):
                args.append("[]" if "hashes" in name else "{}")
            else:
                args.append(10 if stub == "int" else plain_value(stub))
        return getattr(i["engine"], method)(*args)
    return call


def generic(method, param, base=None, members=("zz_unknown", "sinse", "step")):
    return (f"Engine.{method}", param, any_call(method, param), base if base is not None else {}, members)


EMIT = {"attestation_type": "capability", "attestation_envelope": {"kind": "capability"}}
LOCAL = {"attesting_key_id": "k", "attestation_type": "capability", "attestation_envelope": {}}
PEER_RECORD = {"key_id": PEER, "pubkey_ed25519_base64": PEER_PUBKEY, "identity_type": "agent"}
WINDOW = {"since": "2026-01-01T00:00:00Z", "until": "2026-01-02T00:00:00Z"}
MEMBER = {"key_id": "m", "joined_at": "2026-01-01T00:00:00Z", "role": "member"}
BLOB = {"sha256": "00" * 32, "body": {"inline": ""}}

HOST = [
    engine_row("emit_attestation_self", "input_json", EMIT, ("zz_unknown", "wieght", "asserted_at")),
    engine_row("emit_attestation", "input_json", EMIT, ("zz_unknown", "cohort_scop", "attestation_id")),
    engine_row("attestation_insert_local", "input_json", LOCAL, ("zz_unknown", "wieght", "tier")),
    engine_row("attestation_upsert_local", "input_json", LOCAL, ("zz_unknown", "expires", "asserted_at")),
    *[(f"Engine.{method}", "inputs_json", lambda i, given, method=method: getattr(i["engine"], method)(f"[{given}]"),
       LOCAL, ("zz_unknown", "wieght", "tier"))
      for method in ("attestation_insert_local_many", "attestation_upsert_local_many")],
    engine_row("add_peer_record_json", "payload_json", PEER_RECORD,
               ("zz_unknown", "pubkey_ed25519_b64", "valid_until")),
    engine_row("add_peer_record_json", "payload_json", PEER_RECORD, ("trust", "transport_identiy", "valid_from")),
    engine_row("emit_attestation_self", "input_json", EMIT, ("attestation_id", "subject_key_id", "signature_ed25519")),
    engine_row("federation_directory_query", "filter_json", {}, ("zz_unknown", "identity_typ", "limit")),
    engine_row("federation_list_trusted_keys", "trust_filter_json", {}, ("zz_unknown", "domian", "trust")),
    engine_row("morvanode_list_goals_json", "goals_filter_json", {}, ("zz_unknown", "stauts", "limit")),
    engine_row("get_detection_events", "filter_json", {}, ("zz_unknown", "detecter", "until")),
    engine_row("get_edge_detection_events", "filter_json", {}, ("zz_unknown", "tenant", "until")),
    *[generic(m, p) for m, p in [
        ("list_trace_summaries", "filter_json"), ("list_trace_summaries", "cursor_json"),
        ("list_tasks", "filter_json"), ("list_tasks", "cursor_json"),
        ("list_llm_calls", "filter_json"), ("list_llm_calls", "cursor_json"), ("aggregate_llm_costs", "filter_json"),
        ("list_federation_keys", "filter_json"), ("list_federation_keys", "cursor_json"),
        ("list_attestations", "filter_json"), ("list_attestations", "cursor_json"),
        ("list_attestations_for", "cursor_json"),
        ("list_revocations", "filter_json"), ("list_revocations", "cursor_json"),
        ("count_traces", "filter_json"), ("count_overrides", "filter_json"),
        ("count_identity_changes", "filter_json"), ("aggregate_audit_chain", "filter_json"),
    ]],
    *[generic(m, p, WINDOW, ("zz_unknown", "untill", "step")) for m, p in [
        ("cross_agent_divergence", "window_json"), ("hash_chain_gaps", "window_json"),
        ("conscience_override_rates", "window_json"), ("temporal_drift", "baseline_json"),
        ("temporal_drift", "comparison_json"), ("aggregate_scoring_factors", "window_json"),
        ("aggregate_scoring_factors", "baseline_window_json"), ("aggregate_scoring_factors_batch", "window_json"),
        ("aggregate_scoring_factors_batch", "baseline_window_json"),
        ("aggregate_scoring_factors_stream", "window_json"),
        ("aggregate_scoring_factors_stream", "baseline_window_json"),
    ]],
    generic("get_repository_statistics", "filter_json", {"window": WINDOW}, ("zz_unknown", "windw", "since")),
    generic("corpus_shape", "filter_json", {"time_window": WINDOW}, ("zz_unknown", "windw", "since")),
    engine_row("build_storage_budget_v1", "payload_json", {}, ("zz_unknown", "node", "signature_ed25519_base64")),
    engine_row("build_corpus_want_v1", "payload_json", {}, ("zz_unknown", "node", "signature_ed25519_base64")),
    engine_row("put_blob_chunks_json", "payload_json", {}, ("zz_unknown", "manfest", "media_type")),
    ("Engine.put_blob_signing", "external_ref_json",
     lambda i, given: i["engine"].put_blob_signing("00" * 32, None, given, None, "k", "2026-01-01T00:00:00Z",
                                                   "00000000-0000-4000-8000-000000000000"),
     {"uri": "https://example.invalid/x", "size_bytes": 1}, ("zz_unknown", "url", "sha256")),
    engine_row("cohort_add_member", "member_json", {"key_id": "m"}, ("zz_unknown", "rol", "valid_until"),
               "family", "g"),
    engine_row("cohort_swap_member", "in_member_json", {"key_id": "m"}, ("zz_unknown", "rol", "valid_until"),
               "family", "g", "o", after=("{}",)),
    engine_row("cohort_revoke_member", "revoke_spec_json", {}, ("zz_unknown", "reson", "removed_key_id"),
               "family", "g", "o"),
    ("Engine.cohort_swap_member", "revoke_spec_json",
     lambda i, given: i["engine"].cohort_swap_member("family", "g", "o", json.dumps(MEMBER), given), {},
     ("zz_unknown", "reson", "removed_key_id")),
    engine_row("add_community_member", "member_json", {"key_id": "m"}, ("zz_unknown", "rol", "valid_until"), "c"),
    ("Engine.put_scope_blob", "group_dek_ref_json",
     lambda i, given: i["engine"].put_scope_blob(bytes(32), 0, bytes(24), b"", bytes(16), given),
     {"community_key_id": "c", "epoch": 1}, ("zz_unknown", "epoc", "dek")),
    generic("put_blob_json", "payload_json", BLOB, ("zz_unknown", "media", "owner_key_id")),
    engine_row("store_blob_local_json", "payload_json", BLOB, ("zz_unknown", "media", "owner_key_id")),
    ("Engine()", "disk_pressure",
     lambda i, given: morva_persist.Engine(i["dsn"], "k", disk_pressure=given), {"poll_interval": 30},
     ("zz_unknown", "wran_free_bytes", "interval")),
    ("init_edge_runtime", "canonical_bootstrap_peers",
     lambda i, given: morva_edge.init_edge_runtime(i["engine"], str(i["tmp"] / "id"), listen_addr="127.0.0.1:0",
                                                   canonical_bootstrap_peers=[given]),
     {"key_id": PEER, "pubkey_ed25519_base64": PEER_PUBKEY},
     ("zz_unknown", "transport_hnit", "trust")),
]

# What its owner signed, passed on as it came (or a document in a peer's form): its Part's own
# form skips members it does not name, so a newer sender's record still reads.
PEER_FORMS = {
    ("Engine.put_public_key", "signed_key_record_json"),
    ("Engine.register_federation_key", "signed_key_record_json"),
    ("Engine.adopt_scrub_upgrade", "signed_key_record_json"),
    ("Engine.verify_signed_key_record", "signed_key_record_json"),
    ("Engine.verify_signed_revocation", "signed_revocation_json"),
    ("Engine.verify_signed_attestation", "signed_attestation_json"),
    ("Engine.verify_trace", "complete_trace_json"),
    ("Engine.verify_storage_budget_v1", "wire_json"),
    ("Engine.verify_corpus_want_v1", "wire_json"),
    ("Engine.storage_budget_supersedes", "candidate_json"),
    ("Engine.storage_budget_supersedes", "existing_json"),
    ("Engine.corpus_want_admits", "wire_json"),
    ("Engine.respond_hybrid_kex_b64", "handshake_msg_json"),
    ("Engine.respond_classical_kex_b64", "handshake_msg_json"),
    ("federation_session_respond", "handshake_msg_json"),
    ("Engine.locale_leaf_hash_hex", "leaf_json"),
    ("Engine.locale_merkle_root_hex", "leaves_json"),
    ("Engine.verify_locale_inclusion_json", "leaf_json"),
    ("Engine.verify_locale_inclusion_json", "proof_json"),
    ("Engine.unwrap_dek_b64", "wrap_json"),
    ("Engine.unwrap_dek_v2_b64", "wrap_json"),
    ("Engine.put_attestation", "signed_attestation_json"),
    ("Engine.put_revocation", "signed_revocation_json"),
    ("Engine.deregister_federation_key", "signed_revocation_json"),
    ("Engine.put_organization", "signed_json"),
    ("Engine.put_org_membership", "signed_json"),
    ("Engine.put_partner_record", "signed_json"),
    ("Engine.put_identity_occurrence_json", "payload_json"),
    ("Engine.put_family_json", "payload_json"),
    ("Engine.put_community_json", "payload_json"),
    ("Engine.put_accord_proposal_json", "payload_json"),
    ("Engine.put_accord_participation_json", "payload_json"),
    ("Engine.put_accord_decision_json", "payload_json"),
    ("Engine.cohort_verify_membership_quorum", "change_envelope_json"),
    ("Engine.cohort_verify_membership_quorum", "signatures_json"),
    ("Engine.cohort_supersede_group_with_quorum", "change_envelope_json"),
    ("Engine.cohort_supersede_group_with_quorum", "signatures_json"),
    ("Engine.federation_grant_trust", "trust_grant_json"),
    ("Engine.morvanode_put_goal_json", "goal_json"),
    ("Engine.put_stream_sth", "sth_json"),
    ("Engine.put_delivery_receipt", "receipt_json"),
    ("Engine.put_fountain_content", "manifest_json"),
    ("Engine.put_fountain_content", "symbols_json"),
    ("Engine.put_aggregated_tier", "manifest_json"),
    ("Engine.put_aggregated_tier", "symbols_json"),
    ("Engine.put_detection_event", "event_json"),
    ("Engine.put_edge_detection_event", "event_json"),
    ("Engine.put_calibration_bundle", "bundle_json"),
    ("Engine.cohort_supersede_group", "new_group_json"),
    ("Engine.cohort_supersede_group_with_quorum", "new_group_json"),
}

# Host arguments read by another check first (a signed manifest), their refusal of an unknown
# member shown beside their reader (aggregation_test.cpp).
BEHIND_OTHER_CHECKS = {("Engine.put_aggregated_tier", "agg_json")}

# The signers' and stewards' directory entries, as the directory lists them (only each key is read).
DIRECTORY_ENTRIES = {
    ("Engine.put_organization", "key_directory_json"),
    ("Engine.put_org_membership", "key_directory_json"),
    ("Engine.put_partner_record", "steward_roster_json"),
}


# No record: any JSON value, one text or null, an array of texts or of pairs, a body signed as given.
NOT_RECORDS = {
    ("Engine.publish_change", "event_json"),
    ("Engine.canonicalize_envelope", "envelope_json"),
    ("Engine.canonicalize_envelope_for_signing", "envelope_json"),
    ("Engine.validate_envelope_canonical_form", "envelope_json"),
    ("Engine.register_self_federation_key", "registration_envelope_json"),
    ("Engine.update_peer_alias", "alias_json"),
    ("Engine.update_peer_notes", "notes_json"),
    ("Engine.update_peer_policy", "policy_json"),  # any JSON object, kept as given
    ("Engine.put_organization", "root_stewards_json"),
    ("Engine.put_org_membership", "root_stewards_json"),
    ("Engine.cohort_build_membership_change_envelope", "new_member_key_ids_json"),
    ("Engine.cohort_supersede_group", "authorization_json"),
    ("Engine.aggregate_scoring_factors_batch", "agent_id_hashes_json"),
    ("Engine.aggregate_scoring_factors_stream", "agent_id_hashes_json"),
    ("Engine.descend_aggregated_sources", "sources_json"),
    ("Edge.build_signed_inbound_envelope", "body_json"),
    ("Edge.fetch_blob_swarm", "manifest_chunks"),
}


@pytest.fixture
def instances(sqlite_edge_engine, sqlite_dsn, tmp_path):
    own_identity(sqlite_edge_engine)
    return {"engine": sqlite_edge_engine, "dsn": sqlite_dsn, "tmp": tmp_path}


def with_member(base, name):
    given = dict(base)
    given[name] = "2020-01-01T00:00:00Z" if name in ("valid_until", "asserted_at") else "blocked"
    return given


def as_argument(owner, given):
    return given if owner in ("Engine()", "init_edge_runtime") else json.dumps(given)


CASES = [(owner, param, call, base, member, kind)
         for owner, param, call, base, members in HOST
         for member, kind in zip(members, ("unknown", "misspelt", "meant but not read"))]


@pytest.mark.parametrize("owner,param,call,base,member,kind", CASES,
                         ids=[f"{c[0]}.{c[1]}-{c[5]}-{c[4]}" for c in CASES])
def test_a_member_the_call_does_not_read_is_refused_naming_it(instances, owner, param, call, base, member, kind):
    with pytest.raises(morva_persist.Refused) as raised:
        call(instances, as_argument(owner, with_member(base, member)))
    error = raised.value
    assert error.args == ("invalid_argument",) and error.token == "invalid_argument", repr(error)
    assert f"`{member}`" in error.detail, error.detail
    assert error.detail in "\n".join(error.__notes__)


def test_a_refused_member_leaves_nothing_behind(instances):
    """The peer record with a `valid_until` it has no place for is not stored in force without
    one; the same record without it is."""
    engine = instances["engine"]
    with pytest.raises(morva_persist.Refused):
        engine.add_peer_record_json(json.dumps(with_member(PEER_RECORD, "valid_until")))
    assert engine.peer_metadata_for_json(PEER) is None
    engine.add_peer_record_json(json.dumps(PEER_RECORD))
    assert engine.peer_metadata_for_json(PEER) is not None


def test_every_json_and_dict_parameter_is_a_host_argument_or_a_peer_form():
    found = json_and_dict_parameters()
    host = {(owner, param) for owner, param, *_ in HOST}
    listed = host | PEER_FORMS | NOT_RECORDS | BEHIND_OTHER_CHECKS | DIRECTORY_ENTRIES
    assert found - listed == set(), sorted(found - listed)
    assert listed - found == set(), sorted(listed - found)


# The disk-pressure dict's values: each one it cannot use is refused at the construction.
DISK_PRESSURE = [
    ("negative size", {"warn_free_bytes": -1}, "disk_pressure.warn_free_bytes must not be negative (got -1)"),
    ("negative poll", {"poll_interval": -5}, "disk_pressure.poll_interval must not be negative (got -5)"),
    ("float size", {"crit_free_bytes": 1.5}, "disk_pressure.crit_free_bytes must be a byte string or int (got 1.5)"),
    ("whole float size", {"host_at_risk_bytes": 1024.0},
     "disk_pressure.host_at_risk_bytes must be a byte string or int (got 1024.0)"),
    ("list size", {"warn_free_bytes": [1]}, "disk_pressure.warn_free_bytes must be a byte string or int (got [1])"),
    ("zero poll", {"poll_interval": 0}, "disk_pressure.poll_interval must be at least 1 (got 0)"),
    ("nan poll", {"poll_interval": math.nan},
     "disk_pressure.poll_interval must be a whole number of seconds, at least 1 (got nan)"),
    ("text poll", {"poll_interval": "30"},
     "disk_pressure.poll_interval must be a whole number of seconds, at least 1 (got '30')"),
    ("missing monitor path", {"monitor_path": "/nonexistent-morva/data"},
     'disk_pressure.monitor_path must be an existing path (got "/nonexistent-morva/data")'),
    ("warning below critical", {"warn_free_bytes": "100MiB"},
     "disk_pressure.warn_free_bytes must be at least crit_free_bytes 1073741824 (got 104857600)"),
    ("critical below stop", {"crit_free_bytes": 1, "warn_free_bytes": 2},
     "disk_pressure.crit_free_bytes must be at least stop_free_bytes 524288000 (got 1)"),
]


@pytest.mark.parametrize("case,given,detail", DISK_PRESSURE, ids=[c[0] for c in DISK_PRESSURE])
def test_a_disk_pressure_value_the_monitor_cannot_use_is_refused(sqlite_dsn, case, given, detail):
    with pytest.raises(morva_persist.Refused) as raised:
        morva_persist.Engine(sqlite_dsn, "k", disk_pressure=given)
    assert raised.value.args == ("invalid_argument",)
    assert raised.value.detail == detail


def test_the_disk_pressure_values_it_can_use_still_open(sqlite_dsn, data_dir):
    engine = morva_persist.Engine(sqlite_dsn, "k", disk_pressure={
        "warn_free_bytes": "2GiB", "crit_free_bytes": 1 << 30, "stop_free_bytes": None,
        "poll_interval": 1, "monitor_path": data_dir})
    try:
        assert engine.disk_pressure_state()["tier"] in ("normal", "warn", "crit", "stop", "host_at_risk")
    finally:
        engine.close(force=True)


def test_a_canonical_peer_object_with_an_attribute_it_does_not_read_is_refused(instances):
    class Peer:
        def __init__(self):
            self.key_id = PEER
            self.pubkey_ed25519_base64 = PEER_PUBKEY
            self.transport_hnit = "127.0.0.1:1"
    with pytest.raises(morva_persist.Refused) as raised:
        morva_edge.init_edge_runtime(instances["engine"], str(instances["tmp"] / "id"), listen_addr="127.0.0.1:0",
                                     canonical_bootstrap_peers=[Peer()])
    assert raised.value.detail.startswith("canonical_bootstrap_peers[0]: unknown field `transport_hnit`")
