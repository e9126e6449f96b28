"""A PostgreSQL engine whose server goes away: the failure keeps its kind token, says in a note why,
and is Transient, so a host that retries what may succeed retries it."""

import os
import socket
import threading

import pytest

from conftest import SIGNING_KEY_ID
from support import as_postgres_url, pubkey_of, register_key, unique


class CuttableProxy:
    """Forwards loopback TCP connections to the test cluster's Unix socket until `cut`, which
    closes every connection and stops listening."""

    def __init__(self, socket_path):
        self.socket_path = socket_path
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.open = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.socket(socket.AF_UNIX)
            server.connect(self.socket_path)
            with self.lock:
                self.open += [client, server]
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(source, sink):
        try:
            while data := source.recv(65536):
                sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def cut(self):
        self.listener.close()
        with self.lock:
            for s in self.open:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()


def test_a_server_gone_is_transient_and_says_why(mp, data_dir):
    dsn = os.environ.get("MORVA_TEST_PG_DSN")
    if not dsn or dsn.startswith(("postgresql://", "postgres://")):
        pytest.skip("needs MORVA_TEST_PG_DSN as key=value pairs naming the cluster's socket directory")
    pairs = dict(item.split("=", 1) for item in dsn.split())
    proxy = CuttableProxy(os.path.join(pairs["host"], f".s.PGSQL.{pairs.get('port', '5432')}"))
    pairs.update(host="127.0.0.1", port=str(proxy.port), sslmode="disable", connect_timeout="5")
    engine = mp.Engine(as_postgres_url(" ".join(f"{k}={v}" for k, v in pairs.items())), SIGNING_KEY_ID)
    register_key(engine, unique("key"), pubkey_of(bytes([5]) * 32))
    proxy.cut()
    with pytest.raises(mp.Transient) as raised:
        register_key(engine, unique("key"), pubkey_of(bytes([6]) * 32))
    error = raised.value
    assert isinstance(error, RuntimeError) and not isinstance(error, mp.Permanent)
    assert str(error) == "federation_backend"
    assert len(error.__notes__) == 1 and error.__notes__[0].startswith("server_gone: backend: "), error.__notes__
    engine.close(force=True)
