"""The morva_edge module: constants, the init_edge_runtime signature and settings checks, and the
capsules it takes from a live Engine."""

import inspect
import logging
import os
import re
import signal
import socket
import subprocess
import sys

import pytest

import morva_edge as me
import morva_persist as mp
from support import ended, said_line, unique, wait_for


class Host:
    """An engine stand-in: forwards to a real engine except for replaced or removed methods."""

    def __init__(self, engine, replace=None, remove=()):
        self._engine = engine
        self._replace = replace or {}
        self._remove = set(remove)

    def __getattr__(self, name):
        if name in self._remove:
            raise AttributeError(name)
        if name in self._replace:
            return self._replace[name]
        return getattr(self._engine, name)


def raising(exc):
    def method():
        raise exc

    return method


def test_constants():
    assert me.__version__ == me.Edge.crate_version()
    assert me.SUPPORTED_SCHEMA_VERSIONS == ["1.0.0"]
    assert (me.CODEC_AV1_SVC, me.CODEC_JPEG_XS, me.CODEC_MDC, me.CODEC_OPAQUE) == (1, 2, 3, 255)
    assert me.MLS_CIPHERSUITE_XWING_ID == 77
    assert me.__all__[:3] == ["__version__", "SUPPORTED_SCHEMA_VERSIONS", "Edge"]
    # Registration order: the first classes, the functions, the constants, then the later classes.
    order = [name for name in ("Edge", "init_edge_runtime", "CODEC_AV1_SVC", "MLS_CIPHERSUITE_XWING_ID")]
    assert sorted(order, key=me.__all__.index) == order


def test_init_signature_lists_every_parameter_in_order():
    params = inspect.signature(me.init_edge_runtime).parameters
    names = list(params)
    assert names[:2] == ["engine", "identity_path"] and len(names) == 26
    assert names[-2:] == ["transport_binding_enforcement", "max_connections_per_client"]
    assert params["listen_addr"].default == "0.0.0.0:4242"
    assert params["max_connections_per_client"].default == 8
    assert params["local_instance_role"].default == "auto"
    assert params["https_bearer_secret"].default is None


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"announce_interval_seconds": "300"}, TypeError, "argument 'announce_interval_seconds': "),
        ({"listen_addr": 4242}, TypeError, "argument 'listen_addr': "),
        ({"agent_mode": None}, TypeError, "argument 'agent_mode': "),
        ({"bootstrap_peers": "1.2.3.4:1"}, TypeError, "argument 'bootstrap_peers': "),
        ({"canonical_bootstrap_peers": "abc"}, TypeError, "argument 'canonical_bootstrap_peers': "),
        ({"https_bearer_secret": "secret"}, TypeError, "argument 'https_bearer_secret': "),
        ({"local_epoch": -1}, mp.Refused, "invalid_argument"),
        ({"trust_recursion_depth": 256}, mp.Refused, "invalid_argument"),
    ],
)
def test_argument_conversion_errors(kwargs, exc, text):
    with pytest.raises(exc) as info:
        me.init_edge_runtime(object(), "/tmp/id", **kwargs)
    assert str(info.value).startswith(text)


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({"https_listen_addr": "127.0.0.1:0"}, None),  # no TLS material: the settings parser's refusal
        ({"disable_mesh": True},
         "disable_mesh=True requires https_listen_addr to be set (an edge with no transports cannot send or receive)"),
        ({"local_instance_role": "Server"},
         "local_instance_role must be one of 'auto'/'server'/'client', got \"Server\""),
        ({"local_instance_name": "x", "disable_mesh": True, "https_listen_addr": "127.0.0.1:0",
          "https_dev_self_signed": True},
         "local_instance_name is set but disable_mesh=True — shared-instance mode is a Mesh-transport "
         "configuration and has no effect without Mesh"),
        ({"agent_mode": "relay"}, "agent_mode must be one of 'client'/'proxy'/'server', got \"relay\""),
        ({"agent_mode": "pro\"xy\t"}, "agent_mode must be one of 'client'/'proxy'/'server', got \"pro\\\"xy\\t\""),
        ({"canonical_bootstrap_peers": [{"key_id": "k1"}]},
         "canonical_bootstrap_peers[\"k1\"]: missing pubkey_ed25519_base64"),
        ({"canonical_bootstrap_peers": [{"alias": "a"}]}, "canonical_bootstrap_peers: missing key_id"),
        ({"canonical_bootstrap_peers": [{"key_id": 5}]},
         "canonical_bootstrap_peers.key_id: TypeError: 'int' object is not an instance of 'str'"),
        ({"canonical_bootstrap_peers": [{"key_id": "k\"1", "pubkey_ed25519_base64": "p", "description": 3}]},
         "canonical_bootstrap_peers[\"k\\\"1\"].description: TypeError: 'int' object is not an instance of 'str'"),
        ({"hybrid_policy": "Soft"},
         "unknown hybrid_policy Soft; expected one of \"strict\" / \"soft\" / \"ed25519_fallback\""),
        ({"transport_binding_enforcement": "strict\n"},
         "init_edge_runtime: transport_binding_enforcement must be one of \"advisory\" | \"warn_only\" | "
         "\"require_transport_binding\", got \"strict\\n\""),
    ],
)
def test_settings_refused_before_the_engine_is_touched(kwargs, text):
    # The engine is a bare object: reaching the capsules would fail differently.
    with pytest.raises(ValueError) as info:
        me.init_edge_runtime(object(), "/tmp/id", **kwargs)
    if text is not None:
        assert str(info.value) == text


def test_the_documented_hybrid_policies_are_the_ones_taken():
    """The docstring leads with the names the refusal offers, and every name it gives is taken (the
    call then goes on to refuse the bare engine)."""
    with pytest.raises(ValueError) as info:
        me.init_edge_runtime(object(), "/tmp/id", hybrid_policy="nope")
    offered = re.findall(r'"(\w+)"', str(info.value).split("expected one of", 1)[1])
    line = next(line.strip() for line in me.init_edge_runtime.__doc__.splitlines()
                if line.strip().startswith("hybrid_policy ("))
    text = line.split("): ", 1)[1]
    assert re.findall(r'"(\w+)"', text.split(" (also ", 1)[0]) == offered
    for name in re.findall(r'"(\w+)"', text):
        with pytest.raises(TypeError):
            me.init_edge_runtime(object(), "/tmp/id", hybrid_policy=name)


def test_canonical_peer_fields_come_from_attribute_then_item(sqlite_engine, tmp_path):
    class Entry(dict):
        key_id = None  # attribute None: the item is used

    entry = Entry(key_id="k1", pubkey_ed25519_base64="cA==", alias=None)
    # Accepted: the call goes on to the address checks after the capsules.
    with pytest.raises(ValueError, match="^listen_addr parse: invalid socket address syntax$"):
        me.init_edge_runtime(sqlite_engine, str(tmp_path), listen_addr="host:1", canonical_bootstrap_peers=[entry])


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({"listen_addr": "localhost:4242"}, "listen_addr parse: invalid socket address syntax"),
        ({"bootstrap_peers": ["10.0.0.1:4242", "peer.example:4242"]},
         "bootstrap_peers entry \"peer.example:4242\" parse: invalid socket address syntax"),
        ({"bootstrap_peers": ["a\\b:1"]}, "bootstrap_peers entry \"a\\\\b:1\" parse: invalid socket address syntax"),
        ({"listen_addr": "nonsense", "disable_mesh": True, "https_listen_addr": "127.0.0.1:0",
          "https_dev_self_signed": True}, "listen_addr parse: invalid socket address syntax"),
    ],
)
def test_addresses_checked_during_assembly(sqlite_engine, tmp_path, kwargs, text):
    with pytest.raises(ValueError) as info:
        me.init_edge_runtime(sqlite_engine, str(tmp_path), **kwargs)
    assert str(info.value) == text


def test_live_engine_starts_an_edge(edge_engine, tmp_path):
    edge = me.init_edge_runtime(edge_engine, str(tmp_path / "id"), listen_addr="127.0.0.1:0",
                                bootstrap_peers=["[::1]:4242"], hybrid_policy="soft",
                                soft_freshness_window_seconds=0, agent_mode="server")
    assert type(edge) is me.Edge
    assert edge.engine() is edge_engine
    assert me.Edge.crate_version() == me.__version__
    with edge as same:
        assert same is edge
    assert edge.close() is None  # idempotent, no lease held
    with pytest.raises(TypeError):
        me.Edge()


@pytest.mark.parametrize(
    "remove, start",
    [
        ("runtime_handle_capsule", "persist v2.8.0+ required"),
        ("executor_capsule", "persist v3.13.0+ required for ABI-stable async cohabitation"),
        ("directory_ops_capsule", "persist v11.8.2+ required for the ABI-stable directory ops proxy"),
    ],
)
def test_missing_required_method_is_refused(sqlite_engine, tmp_path, remove, start):
    with pytest.raises(RuntimeError) as info:
        me.init_edge_runtime(Host(sqlite_engine, remove=[remove]), str(tmp_path))
    assert str(info.value).startswith(start)


@pytest.mark.parametrize("not_an_engine", ["x", 5, None, object()])
def test_an_object_that_is_no_engine_is_told_what_is_expected(tmp_path, not_an_engine):
    with pytest.raises(TypeError) as info:
        me.init_edge_runtime(not_an_engine, str(tmp_path))
    assert str(info.value).startswith("init_edge_runtime(): expected a morva_persist.Engine for 'engine', got a '")
    assert "upgrade" not in str(info.value)


def test_no_refusal_asks_for_an_upgrade(sqlite_engine, tmp_path):
    """The engine and the edge are one library: a message names the Engine to pass, not a version."""
    for remove in ("runtime_handle_capsule", "executor_capsule", "directory_ops_capsule"):
        with pytest.raises(RuntimeError) as info:
            me.init_edge_runtime(Host(sqlite_engine, remove=[remove]), str(tmp_path))
        assert "upgrade" not in str(info.value) and "morva_persist.Engine" in str(info.value), remove


def test_required_capsules_never_degrade(sqlite_engine, tmp_path):
    path = str(tmp_path)
    with pytest.raises(TypeError) as info:
        me.init_edge_runtime(Host(sqlite_engine, replace={"outbound_queue_capsule": lambda: 7}), path)
    assert str(info.value) == (
        "engine.outbound_queue_capsule() did not return a PyCapsule (got 'int' object is not an instance of "
        "'PyCapsule'); persist 2.7.0+ cohabitation contract violated")

    with pytest.raises(TypeError) as info:
        me.init_edge_runtime(Host(sqlite_engine, replace={"keyring_signer_capsule": lambda: None}), path)
    assert "(got 'None' is not an instance of 'PyCapsule')" in str(info.value)

    # A capsule of another name is refused by the name check and never read.
    wrong = sqlite_engine.directory_ops_capsule()
    with pytest.raises(TypeError) as info:
        me.init_edge_runtime(Host(sqlite_engine, replace={"executor_capsule": lambda: wrong}), path)
    assert str(info.value).startswith("engine.executor_capsule(): pointer_checked: ")

    with pytest.raises(TypeError) as info:
        me.init_edge_runtime(Host(sqlite_engine, replace={"keyring_signer_capsule": raising(KeyError("x"))}), path)
    assert str(info.value).startswith("engine doesn't expose keyring_signer_capsule method")
    assert str(info.value).endswith(": KeyError: 'x'")


@pytest.mark.parametrize(
    "method, replacement, outcome",
    [
        ("local_signer_capsule", raising(ValueError("local_signer_unavailable")), "degrades"),
        ("local_signer_capsule", "remove", "degrades"),
        ("trust_scoring_capsule", "remove", "degrades"),
        ("local_signer_capsule", raising(ValueError("something else")), "engine.local_signer_capsule() raised: "),
        ("local_signer_capsule", raising(RuntimeError("local_signer_unavailable")),
         "engine.local_signer_capsule() raised: "),
        ("trust_scoring_capsule", lambda: 3, "engine.trust_scoring_capsule() did not return a PyCapsule"),
    ],
)
def test_optional_capsules(sqlite_edge_engine, tmp_path, caplog, method, replacement, outcome):
    host = (Host(sqlite_edge_engine, remove=[method]) if replacement == "remove"
            else Host(sqlite_edge_engine, replace={method: replacement}))
    if outcome == "degrades":
        edge = me.init_edge_runtime(host, str(tmp_path / "id"), listen_addr="127.0.0.1:0")
        assert edge.engine() is host
    else:
        with pytest.raises(TypeError) as info:
            me.init_edge_runtime(host, str(tmp_path))
        assert str(info.value).startswith(outcome)


def test_a_keyring_key_that_is_not_ed25519_is_refused_before_any_transport(sqlite_engine, tmp_path):
    # The plain test engine's keyring key is ECDSA P-256 (65 bytes uncompressed).
    mesh_before = edge_threads("mesh-node")
    with pytest.raises(RuntimeError) as info:
        me.init_edge_runtime(sqlite_engine, str(tmp_path / "id"), listen_addr="127.0.0.1:0")
    assert str(info.value).startswith("init_edge_runtime: federation pubkey is 65 bytes, not Ed25519's 32")
    assert edge_threads("mesh-node") == mesh_before


def edge_threads(name):
    """The native threads of this process whose name starts with `name` (the kernel keeps 15 bytes)."""
    count = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                count += comm.read().strip().startswith(name[:15])
        except FileNotFoundError:
            pass
    return count


def test_the_mesh_listens_on_an_ipv6_address_in_brackets(sqlite_edge_engine, tmp_path):
    edge = me.init_edge_runtime(sqlite_edge_engine, str(tmp_path / "id"), listen_addr="[::1]:0")
    mesh = edge.listen_addresses()["mesh"]
    assert mesh.startswith("[::1]:")
    with socket.create_connection(("::1", int(mesh.rsplit(":", 1)[1])), timeout=5):
        pass
    edge.close()


def reset_by_listener(connection, bound_seconds):
    """Whether the listener closed `connection` (reset or end of stream) within the bound."""
    connection.settimeout(bound_seconds)
    try:
        return connection.recv(1) == b""
    except ConnectionResetError:
        return True
    except TimeoutError:
        return False


def still_open(connection):
    connection.setblocking(False)
    try:
        return connection.recv(1) != b""
    except BlockingIOError:
        return True
    except ConnectionResetError:
        return False


@pytest.mark.parametrize("setting, share", [({}, 8), ({"max_connections_per_client": 9}, 9),
                                            ({"max_connections_per_client": 1}, 1)],
                         ids=["default", "nine", "one"])
def test_the_mesh_listener_holds_its_share_from_one_address_and_resets_the_next(sqlite_edge_engine, tmp_path,
                                                                               setting, share):
    """The share's connections from one address are taken in order, then the next one is reset
    before any byte is read, while the share's stay open."""
    edge = me.init_edge_runtime(sqlite_edge_engine, str(tmp_path / "id"), listen_addr="127.0.0.1:0",
                                **setting)
    port = int(edge.listen_addresses()["mesh"].rsplit(":", 1)[1])
    held = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(share)]
    over = socket.create_connection(("127.0.0.1", port), timeout=5)
    try:
        # The listener accepts in order: it resets the one past the share once it holds the share.
        assert reset_by_listener(over, 20), "the connection past the share was never reset"
        assert [still_open(c) for c in held] == [True] * share
    finally:
        for c in held + [over]:
            c.close()
        edge.close()


def test_https_only_edge_has_no_mesh_node_and_two_transport_workers(sqlite_edge_engine, tmp_path):
    mesh_before = edge_threads("mesh-node")
    workers_before = edge_threads("morva-edge-transport")
    edge = me.init_edge_runtime(sqlite_edge_engine, str(tmp_path / "id"), disable_mesh=True,
                                https_listen_addr="127.0.0.1:0", https_dev_self_signed=True,
                                agent_occurrence_key_id="occ-1")
    assert edge_threads("mesh-node") == mesh_before
    # A thread a worker starts carries the worker's name until it names itself (the HTTPS readers').
    assert wait_for(lambda: edge_threads("morva-edge-transport") == workers_before + 2, seconds=10), \
        f"{edge_threads('morva-edge-transport')} transport workers, not {workers_before + 2}"
    del edge


def test_a_refused_self_at_login_registration_only_warns(sqlite_edge_engine, tmp_path, native_log):
    # No occurrence "occ-1" exists: the directory refuses the destination row, the edge starts.
    edge = me.init_edge_runtime(sqlite_edge_engine, str(tmp_path / "id"), listen_addr="127.0.0.1:0",
                                agent_occurrence_key_id="occ-1")
    out = native_log.take()
    assert out.count("transport_destination registration failed; peers may need to retry reachability lookup") == 1
    assert "transport_kind=mesh" in out
    assert edge.engine() is sqlite_edge_engine


def test_shared_instance_lease_is_given_back_on_close(sqlite_edge_engine, tmp_path, native_log):
    name = unique("inst")
    edge = me.init_edge_runtime(sqlite_edge_engine, str(tmp_path / "a"), listen_addr="127.0.0.1:0",
                                local_instance_name=name)
    out = native_log.take()
    assert out.count("election complete") == 1 and "elected_role=server" in out
    edge.close()
    edge.close()  # nothing left to release
    out = native_log.take()
    assert out.count("Mesh shared-instance lease released on close") == 1


@pytest.mark.parametrize("step", ["keystore", "https"])  # before the heartbeat starts, and after
def test_a_failed_start_gives_its_lease_back(sqlite_edge_engine, tmp_path, native_log, step):
    name = unique("inst")
    blocker = tmp_path / "file"
    blocker.write_text("x")
    if step == "keystore":
        failing, text = {"transport_identity_keyring_dir": str(blocker / "ks")}, "transport_identity_keyring_dir="
    else:
        # The certificate's files are read when the HTTPS transport is made; these cannot be.
        failing = {"https_listen_addr": "127.0.0.1:0", "https_tls_cert_path": str(blocker / "cert.pem"),
                   "https_tls_key_path": str(blocker / "key.pem")}
        text = "HTTPS transport: transport configuration error: read cert chain"
    with pytest.raises(RuntimeError) as info:
        me.init_edge_runtime(sqlite_edge_engine, str(tmp_path / "a"), listen_addr="127.0.0.1:0",
                             local_instance_name=name, **failing)
    assert str(info.value).startswith(text)
    out = native_log.take()
    assert "elected_role=server" in out
    assert out.count("shared-instance lease released after a failed start-up") == 1
    # The next start wins the lease at once instead of waiting out the staleness window.
    edge = me.init_edge_runtime(sqlite_edge_engine, str(tmp_path / "b"), listen_addr="127.0.0.1:0",
                                local_instance_name=name)
    assert "elected_role=server" in native_log.take()
    edge.close()



def test_transport_identity_kept_in_the_keystore_directory(sqlite_edge_engine, tmp_path):
    keystore = tmp_path / "keystore"
    edge = me.init_edge_runtime(sqlite_edge_engine, str(tmp_path / "id"), listen_addr="127.0.0.1:0",
                                transport_identity_keyring_dir=str(keystore))
    assert any(keystore.iterdir())  # the identity went to the keystore ...
    assert not (tmp_path / "id").exists()  # ... not to the identity file
    del edge

    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(RuntimeError) as info:
        me.init_edge_runtime(sqlite_edge_engine, str(tmp_path / "id"), disable_mesh=True,
                             https_listen_addr="127.0.0.1:0", https_dev_self_signed=True,
                             transport_identity_keyring_dir=str(blocker / "ks"))
    assert str(info.value).startswith(f'transport_identity_keyring_dir="{blocker / "ks"}": BlobTransportKeystore::platform(')


def test_the_https_listener_accepts_once_the_start_returns(sqlite_edge_engine, tmp_path):
    import socket
    for n in range(5):
        edge = me.init_edge_runtime(sqlite_edge_engine, str(tmp_path / f"id{n}"), disable_mesh=True,
                                    https_listen_addr="127.0.0.1:0", https_dev_self_signed=True)
        host, port = edge.listen_addresses()["https"].rsplit(":", 1)
        with socket.create_connection((host, int(port)), timeout=10):  # refused if not yet bound
            pass
        edge.close()


DEV_CERT_EDGE = """
import os, signal, socket, sys
import morva_edge, morva_persist
seed = os.path.join(sys.argv[1], "seed")
with open(seed, "wb") as out:
    out.write(os.urandom(32))
engine = morva_persist.Engine("sqlite:///" + os.path.join(sys.argv[1], "node.db"), "node", local_key_id="edge",
                              local_key_path=seed)
edge = morva_edge.init_edge_runtime(engine, os.path.join(sys.argv[1], "id"), disable_mesh=True,
                                    https_listen_addr="127.0.0.1:0", https_dev_self_signed=True)
host, port = edge.listen_addresses()["https"].rsplit(":", 1)
with socket.create_connection((host, int(port)), timeout=10):
    pass
print("serving", flush=True)
signal.pause()
"""


@pytest.mark.parametrize("stop", [signal.SIGKILL, signal.SIGTERM], ids=["SIGKILL", "SIGTERM"])
def test_no_stop_of_an_edge_leaves_its_development_key_on_disk(tmp_path, stop):
    """The development pair lives in memory: no file of it is written, in the temporary directory
    or anywhere else, so a process killed while it serves leaves none behind."""
    temporary, home = tmp_path / "tmp", tmp_path / "home"
    temporary.mkdir()
    home.mkdir()
    env = dict(os.environ, TMPDIR=str(temporary), MORVA_DATA_DIR=str(home), MORVA_PERSIST_KEYRING_PATH_OK="1")
    child = subprocess.Popen([sys.executable, "-c", DEV_CERT_EDGE, str(home)], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        said_line(child, "serving", "the edge child's start")
        child.send_signal(stop)
        child.wait(60)
    finally:
        if child.poll() is None:
            child.kill()
            ended(child, "the killed edge child")
    assert list(temporary.iterdir()) == []
    left = [p for p in home.rglob("*") if p.name.endswith(".pem")]
    assert left == []


def test_the_bound_addresses_and_the_announced_hash_are_told(sqlite_edge_engine, tmp_path, native_log):
    """Port 0 lets the system choose: the edge tells the host which port its listener took, and
    the start-up log names the hash the edge announces."""
    import socket
    edge = me.init_edge_runtime(sqlite_edge_engine, str(tmp_path / "id"), listen_addr="127.0.0.1:0",
                                https_listen_addr="127.0.0.1:0", https_dev_self_signed=True)
    addresses = edge.listen_addresses()
    assert set(addresses) == {"mesh", "https"}
    for name, address in addresses.items():
        host, port = address.rsplit(":", 1)
        assert host == "127.0.0.1" and int(port) > 0, name
    host, port = addresses["mesh"].rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=10):
        pass
    started = [line for line in native_log.take().splitlines() if "Mesh transport node started" in line]
    assert started and f"named_dest={edge.mesh_dest_hash_hex()}" in started[0]
    assert f"addr={addresses['mesh']}" in started[0]
    edge.close()
    meshless = me.init_edge_runtime(sqlite_edge_engine, str(tmp_path / "other"), disable_mesh=True,
                                    https_listen_addr="127.0.0.1:0", https_dev_self_signed=True)
    assert meshless.listen_addresses()["mesh"] is None
    meshless.close()
