"""Every exception class the two modules raise, walked from their one native declaration: each is
exported by its module and declared in its stubs, carries `token` and `detail`, and its ancestry
says what its retry meaning says. Every kind token the two modules raise, walked from the
declarations their converters use (the error enumerations and token tables), comes as one of those
classes with that token; the refusal tokens are the exception's text, with detail and fix in the
note."""

import ast
import json
import os
import pathlib
import re

import pytest

import morva_edge
import morva_persist
from support import require_testing_module

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUBS = {"morva_persist": ROOT / "persist" / "ffi" / "morva_persist.pyi",
         "morva_edge": ROOT / "edge" / "ffi" / "morva_edge.pyi"}
MODULES = {"morva_persist": morva_persist, "morva_edge": morva_edge}

# What each retry meaning requires of a class's ancestry.
MARKS = {"retry": morva_persist.Transient, "act_first": morva_persist.Permanent,
         "closed": morva_persist.EngineClosed, "fork": morva_persist.EngineUsedAcrossFork,
         "timeout": TimeoutError}
MEANINGS = {"base", "refused", "setup", *MARKS}


def kinds():
    return require_testing_module().exception_kinds()


def stub_classes(module_name):
    """{class name: [base texts], members} of a stub file."""
    tree = ast.parse(STUBS[module_name].read_text())
    out = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            members = {n.target.id for n in node.body if isinstance(n, ast.AnnAssign)}
            out[node.name] = ([ast.unparse(b) for b in node.bases], members)
    return out


def test_the_declaration_names_every_exception_class_each_module_exports():
    declared = {(module, name) for module, name, _, _ in kinds()}
    for module_name, module in MODULES.items():
        exported = {(module_name, n) for n in module.__all__
                    if isinstance(getattr(module, n), type) and issubclass(getattr(module, n), BaseException)}
        assert exported == {d for d in declared if d[0] == module_name}


@pytest.mark.parametrize("module_name,name,meaning,cls", kinds(), ids=lambda v: getattr(v, "__name__", str(v)))
def test_each_class_is_exported_stubbed_carries_its_token_and_means_what_it_says(module_name, name, meaning, cls):
    module = MODULES[module_name]
    assert name in module.__all__ and getattr(module, name) is cls
    assert cls.__module__ == module_name and cls.__name__ == name
    assert cls.__doc__
    stubbed = stub_classes(module_name)
    assert name in stubbed, name
    assert stubbed[name][0] == [b.__name__ if b.__module__ in (module_name, "builtins") else
                                f"{b.__module__}.{b.__name__}" for b in cls.__bases__]
    assert any("token" in stub_classes(c.__module__).get(c.__name__, ([], set()))[1]
               for c in cls.__mro__ if c.__module__ in STUBS), name
    raised = cls("some_token")
    assert raised.args == ("some_token",) and str(raised) == "some_token"
    assert isinstance(raised.token, str) and isinstance(raised.detail, str)
    assert meaning in MEANINGS
    for mark_meaning, mark in MARKS.items():
        if meaning == mark_meaning:
            assert issubclass(cls, mark), (name, meaning)
        elif meaning != "base":
            assert not issubclass(cls, mark), (name, meaning, mark)


@pytest.mark.parametrize("token", require_testing_module().refusal_tokens())
def test_refusal_tokens_are_the_text_with_detail_and_fix_in_the_note(token):
    with pytest.raises(morva_persist.Refused) as raised:
        require_testing_module().raise_refusal(token, "what was found")
    error = raised.value
    assert isinstance(error, ValueError)
    assert error.args == (token,) and str(error) == token
    assert error.token == token and error.detail == "what was found"
    (note,) = error.__notes__
    assert note.startswith("what was found; ") and len(note) > len("what was found; ")


# The tokens whose exception text is more than the token: the attestation emission's carried
# words, and the store failures that keep their Display text.
DISPLAY_TEXT_TOKENS = {"blob_attestation_emission_failed", "store_backend", "store_not_implemented",
                       "store_migration", "engine_closed", "engine_used_across_fork"}


def raised_tokens():
    return require_testing_module().raised_tokens()


RAISED = raised_tokens()


def test_the_walk_covers_every_token_table():
    """The walk reaches the tokens of each declaration, not only some of them."""
    walked = {(module, token) for module, token, _ in RAISED}
    testing = require_testing_module()
    for token in testing.refusal_tokens():
        assert ("morva_persist", token) in walked, token
    for token in ("unknown_key", "replay_window_full", "refused", "transport_timeout", "replication_stopped",
                  "av_chunk_malformed", "persist", "timeout", "durable_intake_full", "edge_start_failed",
                  "invalid_argument"):
        assert ("morva_edge", token) in walked, token
    for token in ("engine_closed", "engine_used_across_fork", "engine_open_backend"):
        assert ("morva_persist", token) in walked, token
    assert {module for module, _ in walked} == set(MODULES)


@pytest.mark.parametrize("module_name,token,error", RAISED,
                         ids=[f"{m}:{t}:{type(e).__name__}" for m, t, e in RAISED])
def test_each_token_comes_as_an_exported_stubbed_class_that_carries_it(module_name, token, error):
    declared = {cls: (module, name, meaning) for module, name, meaning, cls in kinds()}
    cls = type(error)
    assert cls in declared, (token, cls)
    module, name, meaning = declared[cls]
    assert module == module_name or cls is morva_persist.EngineClosed, (token, module)
    assert getattr(MODULES[module], name) is cls and name in MODULES[module].__all__
    assert name in stub_classes(module)
    assert meaning not in ("base",), (token, name)  # raised as a class that says what a retry does
    assert re.fullmatch(r"[a-z][a-z0-9_]*", token), token
    assert error.token == token
    assert isinstance(error.detail, str)
    if module_name == "morva_persist":
        # The token is the text, but where a Display text is the message: then the text starts
        # with the token or is that Display text, and the token is read from the attribute.
        assert error.args == (str(error),)
        assert str(error) == token or token in DISPLAY_TEXT_TOKENS, (token, str(error))
    else:
        assert error.args == (str(error),) and error.__notes__
    for mark_meaning, mark in MARKS.items():
        assert isinstance(error, mark) == (meaning == mark_meaning), (token, name, mark)


def test_a_key_record_without_its_ml_dsa_half_says_so_where_it_is_made_and_where_it_is_refused(
        edge_engine, native_log):
    """An engine with an Ed25519 key only signs its own record with one half: it says so at INFO,
    and registering that record (what a peer does with it) names the missing half."""
    import json
    key_id = edge_engine.register_self_federation_key("agent", "one-half")
    logged = native_log.take()
    assert "without its ML-DSA-65 half" in logged and "local_pqc_key_id" in logged, logged
    record = json.loads(edge_engine.lookup_public_key(key_id))
    assert record.get("scrub_signature_pqc") is None
    with pytest.raises(morva_persist.Refused) as raised:
        edge_engine.register_federation_key(json.dumps({"record": record}))
    error = raised.value
    assert error.token == "federation_signature_invalid", repr(error)
    assert "no ML-DSA-65 signature" in error.detail and "local_pqc_key_path" in error.detail, error.detail


@pytest.mark.parametrize("text", ["not json", '{"key_id": "k", "algorithm": "hybrid"}'],
                         ids=["not JSON", "no record wrapper"])
def test_a_key_record_argument_that_does_not_read_is_refused_with_a_token(sqlite_engine, text):
    with pytest.raises(morva_persist.Refused) as raised:
        sqlite_engine.register_federation_key(text)
    error = raised.value
    assert isinstance(error, ValueError) and error.token == "json_decode", repr(error)
    assert str(error).startswith("SignedKeyRecord JSON decode: ") and error.detail == str(error)


# ---- the answers a host acts on: one row per case, the class saying whether a retry can help ----


def opened(mp, backend, data_dir, pqc=False, **settings):
    """An Engine of its own on `backend` ("sqlite", "postgres" or a DSN), with a local Ed25519 key
    and, with `pqc`, its ML-DSA-65 half."""
    import os
    from support import pg_url
    dsn = {"sqlite": f"sqlite:///{data_dir}/answers.db", "postgres": pg_url()}.get(backend, backend)
    if dsn is None:
        pytest.skip("MORVA_TEST_PG_DSN is not set")
    for name in ("ed.seed", "pq.seed"):
        if not (data_dir / name).exists():
            (data_dir / name).write_bytes(os.urandom(32))
    local = {"local_key_id": "node", "local_key_path": str(data_dir / "ed.seed")}
    if pqc:
        local.update(local_pqc_key_id="node-pq", local_pqc_key_path=str(data_dir / "pq.seed"))
    return mp.Engine(dsn, "answers-key", **local, **settings)


def with_password(password):
    """The test cluster's DSN with another password."""
    import os
    from support import as_postgres_url, dsn_pairs
    if not os.environ.get("MORVA_TEST_PG_DSN"):
        pytest.skip("MORVA_TEST_PG_DSN is not set")
    pairs = dict(dsn_pairs(os.environ["MORVA_TEST_PG_DSN"]), password=password)
    return as_postgres_url(" ".join(f"{k}={v}" for k, v in pairs.items()))


def held_bootstrap_lock(mp, backend, data_dir):
    """Another start-up holds the data directory's bootstrap lock past the construction's wait."""
    import fcntl
    with open(data_dir / ".persist-bootstrap.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        opened(mp, backend, data_dir).close()


def emit_self(mp, backend, data_dir):
    engine = opened(mp, backend, data_dir)
    try:
        engine.emit_attestation_self('{"attestation_type": "scores", "attestation_envelope": '
                                     '{"kind": "scores", "dimension": "quality:v1"}}')
    finally:
        engine.close()


def emit_without_signer(mp, backend, data_dir):
    engine = opened(mp, backend, data_dir)
    try:
        engine.emit_attestation('{"attestation_type": "scores", "attestation_envelope": {"dimension": "q:v1"}}')
    finally:
        engine.close()


def in_engine(call):
    def run(mp, backend, data_dir):
        engine = opened(mp, backend, data_dir)
        try:
            call(engine)
        finally:
            engine.close()
    return run


def poll_after_close(mp, backend, data_dir):
    """A durable send's handle asked after its edge was closed."""
    import morva_edge as me
    from support import free_port, own_identity, pubkey_of, register_key, unique
    engine = opened(mp, backend, data_dir)
    try:
        own_identity(engine)
        peer = unique("peer")
        register_key(engine, peer, pubkey_of(bytes([9]) * 32))
        edge = me.init_edge_runtime(engine, str(data_dir / "edge"), listen_addr=f"127.0.0.1:{free_port()}",
                                    hybrid_policy="ed25519_fallback")
        handle = edge.send_opaque_event(peer, 7, b"held")
        edge.close()
        handle.is_acknowledged()
    finally:
        engine.close(force=True)


def damaged_goal(mp, backend, data_dir):
    """A goal row whose id no longer reads, listed."""
    from support import pubkey_of, register_key, sqlite_sql
    engine = opened(mp, backend, data_dir)
    try:
        register_key(engine, "declarer", pubkey_of(bytes([7]) * 32))
        sqlite_sql(data_dir / "answers.db",
                   "INSERT INTO goals (goal_id, declared_by_key_id, declared_at, goal_text, goal_text_canonical, "
                   "scope_kind, meta_dimension, meta_rationale, persist_row_hash) VALUES ('g1', 'declarer', "
                   "'2026-01-01T00:00:00Z', 't', 't', 'federation', 'wonder', 'r', 'h')")
        engine.morvanode_list_goals_json('{"scope_kind": "federation"}')
    finally:
        engine.close()


# ---- stored rows that do not decode, planted as a damaged file, an older schema or a hand would
# have them: past the CHECK rules (SQLite ignores them for the write; on PostgreSQL the rule is
# dropped for the write and put back once the row is gone) ----


def update(backend, data_dir, table, assignments, where, checked=True):
    """UPDATE `table` SET `assignments` WHERE `where` on the engine's store; with `checked` false,
    past the table's CHECK rules, giving back what puts them back once the row is gone."""
    from support import pg_sql, sqlite_sql
    statement = f"UPDATE {table} SET {assignments} WHERE {where}"
    if backend == "sqlite":
        if not checked:
            statement = f"PRAGMA ignore_check_constraints = ON; {statement}; PRAGMA ignore_check_constraints = OFF"
        sqlite_sql(data_dir / "answers.db", statement)
        return lambda: None
    rules = [] if checked else [line.split("|", 1) for line in pg_sql(
        f"SELECT conname, pg_get_constraintdef(oid) FROM pg_constraint "
        f"WHERE conrelid = 'morvalens.{table}'::regclass AND contype = 'c'")]
    for name, _ in rules:
        pg_sql(f"ALTER TABLE morvalens.{table} DROP CONSTRAINT {name}")
    pg_sql(f"UPDATE morvalens.{statement.removeprefix('UPDATE ')}")

    def mend():
        if rules:
            pg_sql(f"DELETE FROM morvalens.{table} WHERE {where}")
        for name, definition in rules:
            pg_sql(f"ALTER TABLE morvalens.{table} ADD CONSTRAINT {name} {definition}")
    return mend


def damage(backend, data_dir, table, assignments, where):
    return update(backend, data_dir, table, assignments, where, checked=False)


def damaged_row(plant, read, healthy):
    """An engine with a row `plant` damages (it returns the row's key and the key of a healthy row
    beside it): `read` of the damaged row raises; `read` of the healthy one still serves."""
    def run(mp, backend, data_dir):
        engine = opened(mp, backend, data_dir)
        mend = lambda: None  # noqa: E731
        try:
            key, other, mend = plant(engine, backend, data_dir)
            try:
                read(engine, key)
            finally:
                assert healthy(read(engine, other)), "the rest of the store stopped serving"
        finally:
            mend()
            engine.close()
    return run


def queued_rows(assignments):
    def plant(engine, backend, data_dir):
        import hashlib
        import uuid
        from support import fresh_pubkey_b64, register_key
        engine.register_self_federation_key("user", "ref-" + uuid.uuid4().hex)
        peer = f"peer-{uuid.uuid4().hex[:12]}"
        register_key(engine, peer, fresh_pubkey_b64())
        ids = [engine.enqueue_outbound(
            sender_key_id=engine.local_derived_key_id(), destination_key_id=peer, message_type="Hello",
            edge_schema_version="1", envelope_bytes=b"env", body_sha256=hashlib.sha256(os.urandom(8)).digest(),
            body_size_bytes=8, requires_ack=False, max_attempts=3, ttl_seconds=3600,
            initial_next_attempt_after_rfc3339="2026-01-01T00:00:00Z") for _ in range(2)]
        return ids[0], ids[1], damage(backend, data_dir, "edge_outbound_queue", assignments,
                                      f"queue_id = '{ids[0]}'")
    return plant


def peer_rows(table, assignments):
    """Two registered peers, the first one's `table` row damaged; a trust grant's columns (written
    as a grant writes them) on both when the row is the key's own."""
    def plant(engine, backend, data_dir):
        import uuid
        from support import fresh_pubkey_b64, register_key
        keys = [f"peer-{uuid.uuid4().hex[:12]}" for _ in range(2)]
        for key in keys:
            register_key(engine, key, fresh_pubkey_b64())
        if table == "federation_keys":
            update(backend, data_dir, table, f"trust_type = 'temporary', trust_relationship = 'direct', "
                   f"trusted_by = '{keys[0]}', trusted_at = '2026-01-01T00:00:00Z'", f"key_id = '{keys[1]}'")
            assignments_now = assignments.format(by=keys[1])
        else:
            assignments_now = assignments
        return keys[0], keys[1], damage(backend, data_dir, table, assignments_now, f"key_id = '{keys[0]}'")
    return plant


def scope_blob_rows(assignments):
    def plant(engine, backend, data_dir):
        import json
        ids = [os.urandom(32) for _ in range(2)]
        for rid in ids:
            engine.put_scope_blob(rid, 0, b"n" * 24, b"sealed", b"t" * 16,
                                  json.dumps({"community_key_id": "c", "epoch": 3}))
        hex_id = ids[0].hex()
        where = f"record_id = X'{hex_id}'" if backend == "sqlite" else f"record_id = '\\x{hex_id}'::bytea"
        return ids[0], ids[1], damage(backend, data_dir, "federation_scope_blobs", assignments, where)
    return plant


def trace_rows(assignments):
    """Two traces of one event each, written straight into the store as an ingest leaves them; the
    first one's event damaged."""
    def plant(engine, backend, data_dir):
        import uuid
        from test_drift_scoring import Store
        traces = [f"trace-{uuid.uuid4().hex[:12]}" for _ in range(2)]
        store = Store("sqlite", sqlite_path=str(data_dir / "answers.db")) if backend == "sqlite" else Store(backend)
        store.events([{"trace_id": trace} for trace in traces])
        table = "trace_events"
        either = f"trace_id IN ('{traces[0]}', '{traces[1]}')"
        update(backend, data_dir, table, "signature = 'c2ln', signing_key_id = 'k', signature_verified = "
               + ("1" if backend == "sqlite" else "TRUE"), either)
        mend = damage(backend, data_dir, table, assignments, f"trace_id = '{traces[0]}'")

        def mend_both():
            mend()
            store.execute(f"DELETE FROM {store.table('morvalens.trace_events')} WHERE {either}")
        return traces[0], traces[1], mend_both
    return plant


def request_with_the_store_down(mp, backend, data_dir):
    """This node's own database goes away under a request to a primed peer: the send stops at this
    node's store (its blackhole rules), which is what the answer names, not the peer."""
    import morva_edge as me
    from support import b64, free_port, own_identity, proxied_dsn, pubkey_of, register_key, unique
    proxy, dsn = proxied_dsn()
    engine = opened(mp, dsn, data_dir)
    try:
        own_identity(engine)
        peer = unique("peer")
        register_key(engine, peer, pubkey_of(bytes([9]) * 32))
        edge = me.init_edge_runtime(engine, str(data_dir / "edge"), listen_addr=f"127.0.0.1:{free_port()}",
                                    hybrid_policy="ed25519_fallback")
        try:
            edge.prime_peer(peer, "cd" * 16, b64(pubkey_of(bytes([7]) * 32)))
            proxy.kill()
            edge.send_opaque_request(peer, 1, b"q", 5000)
        finally:
            proxy.restart()
            edge.close()
    finally:
        engine.close(force=True)
        proxy.cut()


def server_stopped(mp, backend, data_dir):
    """The server goes away under a running engine: the same call passes once it is back."""
    from support import proxied_dsn
    proxy, dsn = proxied_dsn()
    engine = opened(mp, dsn, data_dir)
    try:
        proxy.kill()
        engine.get_retention("trace_events")
    finally:
        proxy.restart()
        assert engine.get_retention("trace_events") is None
        engine.close(force=True)
        proxy.cut()


def unsigned_validity(mp, backend, data_dir):
    """A record of this node's key whose registration envelope signs everything but its validity."""
    from test_key_signing import signed_row
    engine = opened(mp, backend, data_dir, pqc=True)
    try:
        record = signed_row(engine, engine.local_derived_key_id(), {})
        record["registration_envelope"] = {k: v for k, v in record["registration_envelope"].items()
                                           if k not in ("valid_from", "valid_until")}
        engine.register_federation_key(json.dumps({"record": resigned(engine, record)}))
    finally:
        engine.close()


def resigned(engine, record):
    """`record` with its signatures made anew over its envelope as it stands."""
    import base64
    import hashlib
    body = engine.canonicalize_envelope(json.dumps(record["registration_envelope"]))
    ed = engine.local_sign(body)
    return dict(record, original_content_hash=hashlib.sha256(body).hexdigest(),
                scrub_signature_classical=base64.b64encode(ed).decode(),
                scrub_signature_pqc=base64.b64encode(engine.local_pqc_sign(body + ed)).decode())


def with_edge(call):
    """`call` on an edge of its own over an engine of its own."""
    def run(mp, backend, data_dir):
        import morva_edge as me
        from support import free_port
        engine = opened(mp, backend, data_dir)
        try:
            edge = me.init_edge_runtime(engine, str(data_dir / "edge"), listen_addr=f"127.0.0.1:{free_port()}",
                                        hybrid_policy="ed25519_fallback")
            try:
                call(edge)
            finally:
                edge.close()
        finally:
            engine.close(force=True)
    return run


def identity_in_a_directory(mp, backend, data_dir):
    """identity_path names the identity's file: a directory there fails the start."""
    import morva_edge as me
    from support import free_port
    (data_dir / "identity-dir").mkdir()
    engine = opened(mp, backend, data_dir)
    try:
        me.init_edge_runtime(engine, str(data_dir / "identity-dir"), listen_addr=f"127.0.0.1:{free_port()}")
    finally:
        engine.close(force=True)


def welcome_without_private_key(mp, backend, data_dir):
    import morva_edge as me
    me.AvSession.process_welcome(b"", bytes(32), None, None)


def busy_https_port(mp, backend, data_dir):
    """A second edge asked to listen where the first one's HTTPS listener does."""
    import morva_edge as me
    from support import free_port
    engine = opened(mp, backend, data_dir)
    try:
        first = me.init_edge_runtime(engine, str(data_dir / "first"), listen_addr=f"127.0.0.1:{free_port()}",
                                     https_listen_addr="127.0.0.1:0", https_dev_self_signed=True)
        try:
            me.init_edge_runtime(engine, str(data_dir / "second"), listen_addr=f"127.0.0.1:{free_port()}",
                                 https_listen_addr=first.listen_addresses()["https"], https_dev_self_signed=True)
        finally:
            first.close()
    finally:
        engine.close(force=True)


# (name, backends, what the host does, class name, token, what the note or detail says); a token of
# None: a class of the language's own, which carries none.
ANSWERS = [
    ("a wrong PostgreSQL password", ["postgres"],
     lambda mp, b, d: opened(mp, with_password("not-the-password"), d), "EngineSetupError", "engine_setup",
     "password authentication failed"),
    ("the server stopped under a running engine", ["postgres"], server_stopped, "TransientBackendError",
     "maintenance_backend", "server_gone: "),
    # A caller's mistake is a refusal with a short token, whatever layer meets it.
    ("a negative page limit", ["sqlite", "postgres"],
     in_engine(lambda e: e.fetch_trace_events_page(limit=-1)), "Refused", "invalid_argument",
     "limit must not be negative (got -1)"),
    ("a negative page cursor", ["sqlite", "postgres"],
     in_engine(lambda e: e.fetch_trace_events_page(-1, 10)), "Refused", "invalid_argument",
     "after_event_id must not be negative (got -1)"),
    ("a negative retention age", ["sqlite", "postgres"],
     in_engine(lambda e: e.set_retention("trace_events", -1, "created_at")), "Refused", "invalid_argument",
     "min_keep_secs must not be negative (got -1)"),
    ("a retention policy of a table retention does not manage", ["sqlite", "postgres"],
     in_engine(lambda e: e.set_retention("no_such_table", 60, "created_at")), "Refused",
     "maintenance_invalid_argument", 'table "no_such_table" is not managed by retention (expected one of: '),
    ("a retention policy by a column the table is not judged by", ["sqlite", "postgres"],
     in_engine(lambda e: e.set_retention("trace_events", 60, "no_such_column")), "Refused",
     "maintenance_invalid_argument", 'is not judged by the column "no_such_column" (expected one of: '),
    ("a self attestation without the ML-DSA-65 half", ["sqlite", "postgres"], emit_self, "Refused",
     "local_signer_pqc_not_configured", "signer_missing: this engine has no local signer with an ML-DSA-65 half"),
    ("a DSN of no known scheme", ["sqlite"], lambda mp, b, d: mp.Engine("mysql://host/db", "answers-key"),
     "Refused", "dsn_scheme_unrecognized", "unrecognized dsn scheme: mysql://host/db"),
    ("a key record whose envelope leaves out its validity", ["sqlite", "postgres"], unsigned_validity,
     "Refused", "key_stored_not_in_force", "does not sign valid_from, valid_until; the present form carries "),
    ("an opaque handler that is not callable", ["sqlite"], with_edge(lambda e: e.register_opaque_handler(7, 42)),
     "TypeError", None, "callback must be callable"),
    ("an HTTPS port another edge listens on", ["sqlite"], busy_https_port, "EdgeRefused", "edge_start_failed",
     "Address already in use"),
    ("an identity_path that is a directory", ["sqlite"], identity_in_a_directory, "EdgeRefused",
     "edge_start_failed", "transport identity load: Is a directory"),
    ("a joiner's ML-KEM-768 private key given as None", ["sqlite"],
     welcome_without_private_key, "TypeError", None, "own_mlkem768_priv"),
    ("an attestation without the ML-DSA-65 half", ["sqlite"], emit_without_signer, "Refused",
     "local_signer_pqc_not_configured", "local_pqc_key_path"),
    ("another start-up holding the lock past the wait", ["sqlite"], held_bootstrap_lock, "TransientBackendError",
     "engine_open_backend", "construct the Engine again once it has"),
    ("a sent_at not in its signed form", ["sqlite"],
     in_engine(lambda e: e.canonicalize_envelope_for_signing('{"sent_at": "2026-03-01T10:00:00.5Z"}')), "Refused",
     "canonicalization_timestamp", 'sent_at "2026-03-01T10:00:00.5Z" is not written in its signed form'),
    ("a stored goal whose id does not read", ["sqlite"], damaged_goal, "PermanentBackendError",
     "federation_backend", "store_fault: "),
    ("a durable handle of a closed edge", ["sqlite"], poll_after_close, "EngineClosed", "engine_closed",
     "edge has been closed"),
    ("an envelope that is no JSON", ["sqlite"],
     in_engine(lambda e: e.validate_envelope_canonical_form("{")), "Refused", "json_decode", "envelope JSON decode"),
    ("a queue row whose status is written 'Pending'", ["sqlite", "postgres"],
     damaged_row(queued_rows("status = 'Pending'"), lambda e, k: e.outbound_status(k), bool),
     "PermanentBackendError", "outbound_backend", "store_fault: "),
    ("a queue row with a 31-byte digest", ["sqlite", "postgres"],
     damaged_row(queued_rows("body_sha256 = substr(body_sha256, 1, 31)"), lambda e, k: e.outbound_status(k), bool),
     "PermanentBackendError", "outbound_backend", "does not read: "),
    ("a peer row whose trust is written 'Trusted'", ["sqlite", "postgres"],
     damaged_row(peer_rows("federation_peer_metadata", "trust = 'Trusted'"),
                 lambda e, k: e.peer_metadata_for_json(k), bool),
     "PermanentBackendError", "federation_backend", "federation_peer_metadata row peer-"),
    ("a trust grant whose trust_type is written 'Partnered'", ["sqlite", "postgres"],
     damaged_row(peer_rows("federation_keys", "trust_type = 'Partnered', trust_relationship = 'direct', "
                           "trusted_by = '{by}', trusted_at = '2026-01-01T00:00:00Z'"),
                 lambda e, k: e.federation_lookup_trust(k), bool),
     "PermanentBackendError", "federation_backend", "federation_keys row peer-"),
    ("a request while this node's own database is down", ["postgres"], request_with_the_store_down,
     "EdgeTransient", "persist", "server_gone: "),
    ("a trace whose event's type is written 'Bogus'", ["sqlite", "postgres"],
     damaged_row(trace_rows("event_type = 'Bogus'"), lambda e, k: e.get_trace_detail(k), bool),
     "PermanentBackendError", "read_backend", "trace_events row "),
    ("a scope blob whose nonce is 5 bytes", ["sqlite", "postgres"],
     damaged_row(scope_blob_rows("nonce = substr(nonce, 1, 5)"), lambda e, k: e.get_scope_blob(k, 0), bool),
     "PermanentBackendError", "blob_backend", "federation_scope_blobs row "),
]


@pytest.mark.parametrize("name,backend,call,class_name,token,said",
                         [(n, b, c, k, t, s) for n, bs, c, k, t, s in ANSWERS for b in bs],
                         ids=[f"{n} ({b})" for n, bs, *_ in ANSWERS for b in bs])
def test_each_answer_says_by_its_class_whether_a_retry_can_help(mp, data_dir, name, backend, call, class_name,
                                                                  token, said):
    import builtins
    import morva_edge
    cls = getattr(mp, class_name, None) or getattr(morva_edge, class_name, None) or getattr(builtins, class_name)
    with pytest.raises(cls) as raised:
        call(mp, backend, data_dir)
    error = raised.value
    retry = class_name in ("TransientBackendError", "EdgeTransient")
    assert isinstance(error, mp.Transient) == retry, (name, repr(error))
    if token is None:
        assert type(error) is cls and said in str(error), (name, repr(error))
        return
    assert error.token == token, (name, repr(error), getattr(error, "__notes__", None))
    told = " ".join(getattr(error, "__notes__", [])) + " " + error.detail
    assert said in told, (name, told)
