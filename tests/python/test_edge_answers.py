"""What an edge tells a host or a peer is what became of the envelope or the call: taken means
taken, a refusal carries its token and the sentence its sender reads, and the class says whether a
retry can help. In process and over HTTPS, on both backends."""

import json
import socket
import ssl
import urllib.error
import urllib.request

import pytest

import morva_edge as me
from support import free_port, pubkey_of, register_key, unique

SEED = bytes(range(40, 72))


@pytest.fixture
def node(edge_engine, tmp_path):
    """An edge with an HTTPS listener on a fresh port, and a registered outside sender."""
    port = free_port()
    edge = me.init_edge_runtime(edge_engine, str(tmp_path / "edge"), listen_addr=f"127.0.0.1:{free_port()}",
                                https_listen_addr=f"127.0.0.1:{port}", https_dev_self_signed=True,
                                hybrid_policy="ed25519_fallback")
    sender = unique("sender")
    register_key(edge_engine, sender, pubkey_of(SEED))
    yield edge, sender, port
    edge.close()


def signed(edge, sender, message_type, body):
    return edge.build_signed_inbound_envelope(sender, SEED, edge.signer_key_id(), message_type, json.dumps(body))


def post(port, envelope):
    """(status, headers, body) of the envelope posted to the edge's own listener."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE  # a development certificate, self-signed
    request = urllib.request.Request(f"https://127.0.0.1:{port}/edge/inbound", data=envelope, method="POST",
                                     headers={"content-type": "application/json"})
    try:
        with urllib.request.urlopen(request, context=context, timeout=30) as answer:
            return answer.status, dict(answer.headers), answer.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, dict(error.headers), error.read().decode()


# (name, message type, body, in-process outcome, token, a part of the detail, HTTPS status)
BODIES = [
    ("an event taken", "OpaqueEvent", {"kind": 7, "payload": [1, 2]}, "received", "", "", 202),
    ("an event whose body does not read", "OpaqueEvent", {"kind": 7}, "refused", "schema_invalid", "payload", 400),
    ("a request whose body does not read", "OpaqueRequest", {"kind": 7}, "refused", "schema_invalid", "payload",
     400),
]


@pytest.mark.parametrize("name,message_type,body,outcome,token,detail,status", BODIES, ids=[b[0] for b in BODIES])
def test_an_envelope_is_answered_alike_in_process_and_over_https(node, name, message_type, body, outcome, token,
                                                                 detail, status):
    edge, sender, port = node
    answer = edge.dispatch_inbound_bytes(signed(edge, sender, message_type, body))
    assert (answer["outcome"], answer["token"], answer["retry"]) == (outcome, token, False), answer
    assert detail in answer["detail"] and answer["detail"].startswith(token), answer
    got, _, text = post(port, signed(edge, sender, message_type, body))
    assert got == status, text
    if token:
        # The sender reads the same sentence, its token first.
        assert text == answer["detail"]


def test_a_refused_envelope_carries_its_token_and_sentence_in_process(node):
    edge, sender, _ = node
    envelope = signed(edge, sender, "OpaqueRequest", {"kind": 7, "payload": [3]})
    assert edge.dispatch_inbound_bytes(envelope)["outcome"] == "received"
    replay = edge.dispatch_inbound_bytes(envelope)
    assert (replay["outcome"], replay["token"], replay["retry"]) == ("verify_failed", "replay_detected", False)
    assert replay["detail"].startswith("replay_detected: ") and "; " in replay["detail"], replay
    # A durable event its store took is known there by its id: the same bytes again (its answer
    # lost) are answered as taken.
    event = signed(edge, sender, "OpaqueEvent", {"kind": 7, "payload": [3]})
    assert edge.dispatch_inbound_bytes(event)["outcome"] == "received"
    assert edge.dispatch_inbound_bytes(event)["outcome"] == "received"
    stranger = edge.build_signed_inbound_envelope(unique("stranger"), SEED, edge.signer_key_id(), "OpaqueEvent",
                                                  json.dumps({"kind": 7, "payload": [4]}))
    unknown = edge.dispatch_inbound_bytes(stranger)
    assert (unknown["outcome"], unknown["token"]) == ("verify_failed", "unknown_key"), unknown
    assert "register_federation_key" in unknown["detail"]


def test_a_durable_event_to_an_unregistered_key_is_refused_with_what_to_do(node):
    """The store refuses the row (its destination is no key it holds): no retry helps."""
    edge, _, _ = node
    with pytest.raises(me.EdgeRefused) as raised:
        edge.send_opaque_event(unique("nobody"), 7, b"lost")
    error = raised.value
    assert not isinstance(error, me.EdgeTransient) and error.token == "persist", repr(error)
    assert error.__notes__ and error.__notes__[0].startswith("unknown_reference: "), error.__notes__
    assert "register" in error.__notes__[0] and "retry once" not in error.__notes__[0]


def test_a_node_whose_own_database_is_down_answers_that_its_store_does_not(mp, tmp_path):
    """Its store gone, the node cannot look the sender's key up: over HTTPS and in process alike it
    answers with the refusal that says so and that a later send can pass (503, Retry-After), never
    as taken and never as the sender's fault."""
    from support import own_identity, proxied_dsn
    from test_error_kinds import opened
    proxy, dsn = proxied_dsn()
    engine = opened(mp, dsn, tmp_path)
    port = free_port()
    try:
        own_identity(engine)
        edge = me.init_edge_runtime(engine, str(tmp_path / "edge"), listen_addr=f"127.0.0.1:{free_port()}",
                                    https_listen_addr=f"127.0.0.1:{port}", https_dev_self_signed=True,
                                    hybrid_policy="ed25519_fallback")
        sender = unique("sender")
        register_key(engine, sender, pubkey_of(SEED))
        bodies = {"OpaqueRequest": {"kind": 7, "payload": [1]}, "OpaqueEvent": {"kind": 7, "payload": [2]}}
        envelopes = {kind: signed(edge, sender, kind, body) for kind, body in bodies.items()}
        proxy.kill()
        try:
            for kind, envelope in envelopes.items():
                status, headers, text = post(port, envelope)
                assert (status, headers.get("retry-after")) == (503, "1"), (kind, status, headers, text)
                assert text.startswith("verify_unavailable: the receiver could not reach its key directory"), text
                answer = edge.dispatch_inbound_bytes(envelope)
                assert (answer["outcome"], answer["token"], answer["retry"]) == (
                    "verify_failed", "verify_unavailable", True), answer
                assert answer["detail"] == text, (kind, answer)
        finally:
            proxy.restart()
            edge.close()
    finally:
        engine.close(force=True)
        proxy.cut()


def test_a_start_that_fails_says_so_with_its_token_and_what_to_do(edge_engine, tmp_path):
    held = socket.socket()
    held.bind(("127.0.0.1", 0))
    held.listen(1)
    busy = f"127.0.0.1:{held.getsockname()[1]}"
    try:
        # (name, settings, a part of the detail)
        cases = [("port in use", {"listen_addr": busy}, ""),
                 ("HTTPS port in use", {"listen_addr": f"127.0.0.1:{free_port()}", "https_listen_addr": busy,
                                        "https_dev_self_signed": True}, busy),
                 ("listen_addr that does not read", {"listen_addr": "not an address"}, "")]
        for name, settings, where in cases:
            with pytest.raises(me.EdgeRefused) as raised:
                me.init_edge_runtime(edge_engine, str(tmp_path / name.replace(" ", "-")), **settings)
            error = raised.value
            assert error.token in ("edge_start_failed", "invalid_argument"), (name, repr(error))
            assert isinstance(error, ValueError) == (error.token == "invalid_argument"), (name, repr(error))
            assert error.__notes__ and error.detail, (name, repr(error))
            assert where in error.detail, (name, error.detail)
    finally:
        held.close()
    # The failed starts left nothing bound: the next start takes the port.
    edge = me.init_edge_runtime(edge_engine, str(tmp_path / "after"), listen_addr=f"127.0.0.1:{free_port()}",
                                https_listen_addr=busy, https_dev_self_signed=True)
    edge.close()


def refused(port):
    """Whether a TCP connection to the loopback port is refused."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
    except ConnectionRefusedError:
        return True
    return False


def close_by_method(edge, engine):
    edge.close()


def close_by_with_block(edge, engine):
    with edge:
        pass


def close_by_engine(edge, engine):
    engine.close(force=True)


@pytest.mark.parametrize("close", [close_by_method, close_by_with_block, close_by_engine],
                         ids=["close()", "the end of a with block", "Engine.close()"])
def test_a_closed_edge_takes_no_connection_once_close_returns(edge_engine, tmp_path, close):
    mesh_port, https_port = free_port(), free_port()
    edge = me.init_edge_runtime(edge_engine, str(tmp_path / "edge"), listen_addr=f"127.0.0.1:{mesh_port}",
                                https_listen_addr=f"127.0.0.1:{https_port}", https_dev_self_signed=True)
    assert not refused(mesh_port) and not refused(https_port)
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    # A connection kept alive from before is closed too, so it serves no request after.
    kept = context.wrap_socket(socket.create_connection(("127.0.0.1", https_port), timeout=5))
    close(edge, edge_engine)
    assert refused(mesh_port) and refused(https_port)
    try:
        kept.sendall(b"POST /edge/inbound HTTP/1.1\r\nhost: x\r\ncontent-length: 1\r\n\r\nx")
        answer = kept.recv(4096)
    except OSError:
        answer = b""
    assert answer == b"", answer
    kept.close()
    del edge
