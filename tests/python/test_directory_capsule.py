"""The engine's directory capsule from Python: the capsule Engine.directory_ops_capsule hands out,
driven through its C records by the test module on the engine's own executor, on SQLite and on the
test PostgreSQL: accepted and refused operations, one answer per operation, and a refusal once the
engine is closed."""
import ctypes
import json

import pytest

from support import fresh_pubkey_b64

DIRECTORY = b"morva_persist::directory_ops_v1"

_is_valid = ctypes.pythonapi.PyCapsule_IsValid
_is_valid.restype = ctypes.c_int
_is_valid.argtypes = [ctypes.py_object, ctypes.c_char_p]


def _call(testing, engine, op):
    return testing.capsule_call(engine.directory_ops_capsule(), engine.executor_capsule(), op)


def test_the_capsule_carries_its_exact_name(any_engine):
    capsule = any_engine.directory_ops_capsule()
    assert _is_valid(capsule, DIRECTORY) == 1
    assert _is_valid(capsule, DIRECTORY[:-1]) == 0


@pytest.mark.parametrize(
    "op, reply",
    [
        ('{"LookupPublicKey":{"key_id":"absent"}}', {"PublicKey": None}),
        ('{"PeerMetadataFor":["absent"]}', {"PeerMetadata": None}),
        ('{"LookupSharedInstanceLease":{"instance_name":"edge"}}', {"SharedLease": None}),
        ('{"ListAttestationsFor":{"key_id":"absent"}}', {"Attestations": []}),
        ('{"ListAttestationsBy":["absent"]}', {"Attestations": []}),
        ('{"KeysByRowHash":{"row_hashes":["00"]}}', {"KeyRowHashes": []}),
        ('{"RevocationsFor":{"revoked_key_id":"absent"}}', {"Revocations": []}),
        (
            '{"ReachableUnderScope":{"root":"r","signer_key":"s","required_scope":"x","max_depth":0}}',
            {"Reachability": "SignerUnreached"},
        ),
        (
            '{"BuildDelegationGraph":{"from_key":"","max_depth":3}}',
            {"Err": "invalid argument: from_key must be non-empty"},
        ),
        (
            '{"AcquireSharedInstanceLease":{"instance_name":"e","owner_pid":-1,"owner_hostname":"h"}}',
            {"Err": "invalid argument: owner_pid must not be negative (got -1)"},
        ),
        ('"ListAccordHolders"', {"Err": "directory op parse failure: invalid type: unit variant, expected struct variant"}),
    ],
)
def test_operations_answer_their_result(testing, any_engine, op, reply):
    assert json.loads(_call(testing, any_engine, op)) == reply


def test_accord_holders_are_listed_by_their_identity_type(testing, any_engine):
    holders = json.loads(_call(testing, any_engine, '{"ListAccordHolders":[]}'))["KeyRecords"]
    assert all(key["identity_type"] == "accord_holder" for key in holders)


def test_an_unsigned_key_never_enters_the_directory(testing, any_engine):
    record = {
        "key_id": "capsule-k1",
        "pubkey_ed25519_base64": fresh_pubkey_b64(),
        "algorithm": "hybrid",
        "identity_type": "agent",
        "identity_ref": "r",
        "valid_from": "2026-01-01T00:00:00Z",
        "registration_envelope": {},
        "original_content_hash": "00",
        "scrub_signature_classical": "",
        "scrub_key_id": "capsule-k1",
        "scrub_timestamp": "2026-01-01T00:00:00Z",
        "persist_row_hash": "",
        "roles": [],
    }
    put = json.loads(_call(testing, any_engine, json.dumps({"PutPublicKey": {"record": {"record": record}}})))
    assert put["Err"].startswith("scrub-signature verification failed: ")
    assert json.loads(_call(testing, any_engine, '{"LookupPublicKey":{"key_id":"capsule-k1"}}')) == {"PublicKey": None}


def test_no_op_text_says_a_record_is_its_owners_own_hand_over(testing, any_engine):
    # Only the replication bridge says so, from the peer its transport authenticated: an op text that
    # does, of either value, is refused naming the member, and nothing is written.
    record = {"key_id": "capsule-k2", "pubkey_ed25519_base64": fresh_pubkey_b64(), "algorithm": "hybrid",
              "identity_type": "agent", "identity_ref": "r", "valid_from": "2026-01-01T00:00:00Z",
              "registration_envelope": {}, "original_content_hash": "00", "scrub_signature_classical": "",
              "scrub_key_id": "capsule-k2", "scrub_timestamp": "2026-01-01T00:00:00Z", "persist_row_hash": "",
              "roles": []}
    attestation = {"attestation_id": "00000000-0000-4000-8000-00000000c0de", "attesting_key_id": "capsule-k2",
                   "attested_key_id": "capsule-k2", "attestation_type": "holds_bytes:sha256:00000000",
                   "asserted_at": "2026-01-01T00:00:00Z", "attestation_envelope": {}, "original_content_hash": "00",
                   "scrub_signature_classical": "", "scrub_key_id": "capsule-k2",
                   "scrub_timestamp": "2026-01-01T00:00:00Z", "persist_row_hash": ""}
    for op, member in [("PutPublicKey", "from_owner"), ("PutAttestation", "from_signer")]:
        for value in (True, False):
            body = {"record": {"record": record}} if op == "PutPublicKey" else {"attestation": {"attestation": attestation}}
            body[member] = value
            answer = json.loads(_call(testing, any_engine, json.dumps({op: body})))
            assert f"{op}: `{member}` is no member of the op text" in answer["Err"], answer
    assert json.loads(_call(testing, any_engine, '{"LookupPublicKey":{"key_id":"capsule-k2"}}')) == {"PublicKey": None}


def test_unreadable_texts_are_answered_as_parse_failures(testing, any_engine):
    for op in ["", "{}", '{"lookuppublickey":{"key_id":"k"}}', '{"LookupPublicKey":{}}']:
        answer = json.loads(_call(testing, any_engine, op))
        assert answer["Err"].startswith("directory op parse failure: "), op


def test_a_capsule_taken_before_close_refuses_afterwards(testing, sqlite_engine):
    capsule = sqlite_engine.directory_ops_capsule()
    executor = testing.executor_capsule()
    assert "KeyRecords" in json.loads(testing.capsule_call(capsule, executor, '{"ListAccordHolders":{}}'))
    sqlite_engine.close(force=True)
    answer = json.loads(testing.capsule_call(capsule, executor, '{"ListAccordHolders":{}}'))
    assert answer == {"Err": "directory op refused: the engine is closed"}
