"""Edge.start_replication and ReplicationHandle: the argument checks in their order, the registry
and the Initiator set through every mutation, and what a stopped handle still answers."""

import pytest

import morva_edge as me
from support import free_port, refused

VALID = ("key, attestation, revocation, identity_occurrence, family, community, identity_occurrence_revocation, "
         "family_membership_revocation, community_membership_revocation, location_proof")


def unknown_kind(token):
    return f'unknown EnvelopeKind: {token} (valid: {VALID})'


@pytest.fixture
def edge(sqlite_edge_engine, tmp_path):
    e = me.init_edge_runtime(sqlite_edge_engine, str(tmp_path / "identity"), listen_addr=f"127.0.0.1:{free_port()}",
                             bootstrap_peers=[], hybrid_policy="ed25519_fallback")
    yield e
    e.close()


def test_start_checks_arguments_before_anything_starts(edge):
    for token in ["organization", "Key", "keys", 'a"b']:
        refused(lambda: edge.start_replication([("peer-a", "key"), ("peer-b", token)]), ValueError,
                unknown_kind(token))
    error = refused(lambda: edge.start_replication([], cadence_seconds=0), ValueError, "invalid_argument")
    assert error.detail == "cadence_seconds must be at least 1 (got 0)"
    for bad in [dict(peers="key"), dict(peers=[("a",)]), dict(peers=[["a", "key"]]), dict(peers=[], cadence_seconds=-1),
                dict(peers=[], cadence_seconds=1.5), dict(peers=[], key_publish_set="a")]:
        with pytest.raises((TypeError, ValueError, OverflowError)):
            edge.start_replication(**bad)


def test_registry_through_mutations_and_after_stop(edge):
    handle = edge.start_replication([("p", "key"), ("p", "attestation"), ("p", "key")], cadence_seconds=3600,
                                    key_publish_set=[])
    assert type(handle).__name__ == "ReplicationHandle"
    with pytest.raises(TypeError):
        type(handle)()
    steps = [
        (lambda: handle.register_initiator_peer("p", "key"), 2),
        (lambda: handle.register_peer("r", "revocation"), 3),
        (lambda: handle.register_peer("p", "key"), 3),  # an active Initiator: replaced, still one entry
        (lambda: handle.remove_peer("nobody", "family"), 3),
        (lambda: handle.set_peers([("q", "location_proof"), ("q", "location_proof")]), 2),  # r kept, p gone
        (lambda: handle.set_peers([]), 1),
    ]
    for step, count in steps:
        assert step() is None
        assert handle.registered_count() == count
    refused(lambda: handle.set_peers([("q", "key"), ("q", "nope")]), ValueError, unknown_kind("nope"))
    assert handle.registered_count() == 1  # nothing of the refused list was added

    alias = handle
    assert handle.stop() is None
    assert alias.stop() is None
    assert alias.registered_count() == 0
    assert alias.register_peer("p", "key") is None
    for call in [lambda: alias.register_initiator_peer("p", "key"), lambda: alias.remove_peer("p", "key"),
                 lambda: alias.set_peers([])]:
        error = refused(call, RuntimeError, "replication runtime is stopped")
        assert type(error) is me.EdgeRefused and error.token == "replication_stopped"
        assert "start a new one" in error.__notes__[0]
    refused(lambda: alias.register_peer("p", "organization"), ValueError, unknown_kind("organization"))


def test_several_runtimes_and_a_dropped_handle(edge):
    first = edge.start_replication([], cadence_seconds=None)
    second = edge.start_replication([("p", "community")], cadence_seconds=1)
    assert first.registered_count() == 0
    assert second.registered_count() == 1
    del second  # stops with its last reference
    first.register_initiator_peer("p", "family")
    assert first.registered_count() == 1
    first.stop()
