"""The life of the process's engine: close and reset, handles, the alive and fork checks, the
consumer registry and the change feed."""

import json
import logging
import os
import threading
import time

import pytest

from conftest import SIGNING_KEY_ID
from support import as_postgres_url, pg_dsn_of, pg_sql, pubkey_of, reaped, register_key, unique

CLOSED = "engine has been closed — construct a new Engine(...)"
KNOWN = '["morvalens", "morvalens_secrets", "morvalens_derived", "morvagraph", "morvanode"]'


# ---- close and reset ----


@pytest.mark.parametrize("force", [False, True])
def test_a_closed_postgres_engine_keeps_no_session(mp, pg_dsn, data_dir, force):
    # A database of its own, which DROP DATABASE refuses while any session is on it.
    name = unique("closing").replace("-", "_")
    pg_sql(f"CREATE DATABASE {name}")
    engine = mp.Engine(as_postgres_url(pg_dsn_of(name)), SIGNING_KEY_ID)
    register_key(engine, unique("key"), pubkey_of(bytes([3]) * 32))
    engine.close(force=force)
    pg_sql(f"DROP DATABASE {name}")  # the engine object is still alive here
    assert engine.is_closed


def test_close_twice_without_consumers(sqlite_engine):
    assert sqlite_engine.close() is None
    assert sqlite_engine.close() is None
    assert sqlite_engine.is_closed


def test_close_is_refused_while_consumers_are_registered(mp, sqlite_engine):
    sqlite_engine.register_consumer("b")
    sqlite_engine.register_consumer("a")
    message = (
        "close() refused — 2 consumer(s) still registered: [a, b]. Each adapter must deregister_consumer() on "
        "teardown, or pass force=True to close anyway."
    )
    with pytest.raises(mp.EngineInUse) as raised:
        sqlite_engine.close()
    assert isinstance(raised.value, RuntimeError)  # what hosts have always caught
    assert str(raised.value) == message
    assert (raised.value.token, raised.value.detail) == ("engine_in_use", message)
    assert not sqlite_engine.is_closed
    other = sqlite_engine.engine_handle()
    sqlite_engine.close(force=True)
    assert sqlite_engine.is_closed and other.is_closed
    assert other.consumer_count == 2  # entries survive a forced close
    with pytest.raises(RuntimeError):
        sqlite_engine.close()  # still refused while the names stay registered
    with pytest.raises(TypeError):
        sqlite_engine.close(force=None)


def test_every_handle_is_closed_but_the_unchecked_methods_answer(mp, sqlite_engine):
    other = sqlite_engine.engine_handle()
    sub = other.subscribe("morvagraph", print)
    sqlite_engine.close()
    checked = [
        lambda e: e.engine_handle(),
        lambda e: e.register_consumer("x"),
        lambda e: e.deregister_consumer("x"),
        lambda e: e.substrate_owner("morvanode"),
        lambda e: e.list_consumers(),
        lambda e: e.subscribe("morvanode", print),
        lambda e: e.publish_change("morvanode", "{}"),
        lambda e: e.disk_pressure_state(),
        lambda e: e.set_trust_threshold(0.5),
        lambda e: e.executor_capsule(),
        lambda e: e.signer_ops_capsule(),
        lambda e: e.outbound_queue_ops_capsule(),
    ]
    for call in checked:
        with pytest.raises(mp.EngineClosed) as raised:
            call(other)
        assert str(raised.value) == CLOSED and raised.value.token == "engine_closed"
    assert other.list_subscriptions() == json.dumps({str(sub): "morvagraph"}, separators=(",", ":"))
    assert other.unsubscribe(sub) is True
    assert other.unsubscribe(12345) is False
    assert other.is_closed and other.consumer_count == 0 and other.subscription_count == 0


def test_a_store_call_in_flight_when_a_forced_close_lands_is_engine_closed(mp, sqlite_dsn, data_dir):
    """The store is intact: a call that met the close is told the engine closed, never what the empty
    database that stands in for the closed files lacks."""
    met = []
    for round_ in range(40):
        engine = mp.Engine(sqlite_dsn, SIGNING_KEY_ID)
        stop = threading.Event()

        def calls():
            while not stop.is_set():
                try:
                    register_key(engine, unique("key"), pubkey_of(bytes([7]) * 32))
                except Exception as error:  # noqa: BLE001 (what is raised is the question)
                    met.append(error)
                    return

        caller = threading.Thread(target=calls)
        caller.start()
        time.sleep(0.002 * (round_ % 8))
        engine.close(force=True)
        stop.set()
        caller.join(30)
    judged = [(type(e).__name__, str(e), getattr(e, "__notes__", None)) for e in met]
    assert all(isinstance(e, mp.EngineClosed) for e in met), judged


def test_a_wrong_argument_type_is_reported_before_the_closed_engine(mp, sqlite_engine):
    sqlite_engine.close()
    with pytest.raises(TypeError):
        sqlite_engine.register_consumer(42)
    with pytest.raises(mp.EngineClosed):
        sqlite_engine.register_consumer("fine")


def test_reset_engine_without_an_engine_is_a_no_op(mp):
    assert mp.reset_engine() is None
    assert mp.reset_engine() is None


def test_reset_engine_closes_every_handle_and_ignores_consumers(mp, sqlite_engine, data_dir):
    sqlite_engine.register_consumer("still-here")
    mp.reset_engine()
    assert sqlite_engine.is_closed
    with pytest.raises(mp.EngineClosed):
        sqlite_engine.list_consumers()
    mp.Engine(f"sqlite:///{data_dir}/other.db", "other-key").close()


def test_a_handle_outlives_the_object_it_came_from(mp, sqlite_dsn):
    handle = mp.Engine(sqlite_dsn, SIGNING_KEY_ID).engine_handle()
    handle.register_consumer("a")
    assert handle.deregister_consumer("a") is True
    handle.close()


# ---- context manager and release ----


def test_with_binds_the_engine_and_closes_it(mp, sqlite_dsn, data_dir):
    with mp.Engine(sqlite_dsn, SIGNING_KEY_ID) as engine:
        assert isinstance(engine, mp.Engine) and not engine.is_closed
    assert engine.is_closed
    with pytest.raises(ValueError, match="^boom$"):
        with mp.Engine(sqlite_dsn, SIGNING_KEY_ID) as engine:
            raise ValueError("boom")  # the block's exception propagates, the engine is closed
    assert engine.is_closed
    # Leaving the block is close(): refused while consumers are registered.
    with pytest.raises(RuntimeError, match="^close\\(\\) refused"):
        with mp.Engine(sqlite_dsn, SIGNING_KEY_ID) as engine:
            engine.register_consumer("adapter")
    engine.close(force=True)
    mp.Engine(f"sqlite:///{data_dir}/other.db", "other-key").close()


def test_a_released_engine_frees_the_process_slot(mp, sqlite_dsn, data_dir):
    import gc

    other = f"sqlite:///{data_dir}/other.db"
    engine = mp.Engine(sqlite_dsn, SIGNING_KEY_ID)
    handle = engine.engine_handle()
    del engine
    gc.collect()
    with pytest.raises(mp.EngineConfigMismatch):
        mp.Engine(other, "other-key")  # a handle still holds the engine
    del handle
    gc.collect()
    second = mp.Engine(other, "other-key")  # no handle is left: the slot was freed
    assert not second.is_closed
    second.close()


def test_a_wrong_argument_is_itself_even_while_another_engine_is_held(mp, sqlite_engine, sqlite_dsn, data_dir):
    other = f"sqlite:///{data_dir}/other.db"
    for call, error, text in [
        (lambda: mp.Engine("mysql://db", SIGNING_KEY_ID), mp.Refused, "dsn_scheme_unrecognized"),
        (lambda: mp.Engine(other, SIGNING_KEY_ID, local_key_id="x"), ValueError,
         "local_key_id and local_key_path must both be provided or both omitted"),
        (lambda: mp.Engine(other, SIGNING_KEY_ID, cache_mode="bogus"), ValueError, "invalid cache_mode"),
        (lambda: mp.Engine(other, SIGNING_KEY_ID), mp.EngineConfigMismatch, "Engine already constructed"),
    ]:
        with pytest.raises(error) as raised:
            call()
        assert str(raised.value).startswith(text), str(raised.value)
    assert not sqlite_engine.is_closed


def test_close_takes_self_and_force(mp):
    import inspect

    parameters = inspect.signature(mp.Engine.close).parameters
    assert list(parameters) == ["self", "force"] and parameters["force"].default is False


# ---- fork ----


def run_in_child(body):
    """Runs body() in a forked child; its exit status (0 when body returned True)."""
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            status = 0 if body() else 2
        except BaseException:  # noqa: BLE001 - the child reports through its status only
            status = 3
        finally:
            os._exit(status)
    status = reaped(pid, "the forked child")
    return os.waitstatus_to_exitcode(status)


def test_a_forked_child_gets_used_across_fork_and_can_start_its_own(mp, sqlite_engine, data_dir):
    parent = os.getpid()

    def child():
        import morva_persist

        for call in (lambda: sqlite_engine.list_consumers(), lambda: sqlite_engine.engine_handle(),
                     lambda: sqlite_engine.executor_capsule()):
            try:
                call()
                return False
            except morva_persist.EngineUsedAcrossFork as error:
                text = str(error)
                if not text.startswith(f"engine was constructed in pid {parent} but used in pid {os.getpid()} — an Asio "
                                       "runtime does not survive fork(); "):
                    return False
                if not text.endswith("or set the process multiprocessing start method to 'spawn'"):
                    return False
                if "reset_engine()" not in error.__notes__[0]:  # what the child must do
                    return False
        if sqlite_engine.is_closed:
            return False
        # Its own engine of another configuration: the note says to let go of the inherited one first.
        try:
            morva_persist.Engine(f"sqlite:///{data_dir}/child.db", "child-key")
            return False
        except morva_persist.EngineConfigMismatch as error:
            if "is a fork" not in error.__notes__[0] or "reset_engine()" not in error.__notes__[0]:
                return False
        # The same configuration attaches to the inherited engine, which still refuses.
        again = morva_persist.Engine(f"sqlite:///{data_dir}/engine.db", SIGNING_KEY_ID)
        try:
            again.list_consumers()
            return False
        except morva_persist.EngineUsedAcrossFork:
            pass
        morva_persist.reset_engine()
        own = morva_persist.Engine(f"sqlite:///{data_dir}/child.db", "child-key")
        own.register_consumer("child")
        return own.consumer_count == 1

    assert run_in_child(child) == 0
    # The parent's engine is untouched by the child's reset.
    assert not sqlite_engine.is_closed
    sqlite_engine.register_consumer("parent")
    assert json.loads(sqlite_engine.list_consumers())["parent"]["substrates"] == []


def test_closed_takes_precedence_over_the_fork_check(mp, sqlite_engine):
    sqlite_engine.close()

    def child():
        try:
            sqlite_engine.list_consumers()
        except mp.EngineClosed:
            return True
        return False

    assert run_in_child(child) == 0


# ---- consumers ----


def test_consumer_name_limits(mp, sqlite_engine):
    sqlite_engine.register_consumer("x" * 256)
    with pytest.raises(ValueError) as raised:
        sqlite_engine.register_consumer("x" * 257)
    assert str(raised.value) == "consumer name too long (257 bytes, max 256)"
    with pytest.raises(ValueError) as raised:
        sqlite_engine.register_consumer("é" * 129)  # 258 bytes of UTF-8
    assert str(raised.value) == "consumer name too long (258 bytes, max 256)"
    with pytest.raises(ValueError) as raised:
        sqlite_engine.register_consumer("")
    assert str(raised.value) == "consumer name must be non-empty"


def test_the_registry_holds_64_consumers(sqlite_engine):
    for i in range(64):
        sqlite_engine.register_consumer(f"c{i:02}")
    before = json.loads(sqlite_engine.list_consumers())["c00"]["registered_at"]
    with pytest.raises(RuntimeError) as raised:
        sqlite_engine.register_consumer("one-more")
    assert str(raised.value) == (
        "consumer registry full (64) — a consumer is likely leaking registrations without deregister_consumer()"
    )
    sqlite_engine.register_consumer("c00", ["morvanode"])
    after = json.loads(sqlite_engine.list_consumers())["c00"]
    assert after["substrates"] == ["morvanode"] and after["registered_at"] >= before
    assert sqlite_engine.consumer_count == 64


def test_substrates_are_checked_sorted_and_deduplicated(sqlite_engine):
    sqlite_engine.register_consumer("a", ["morvanode", "morvalens", "morvanode"])
    with pytest.raises(ValueError) as raised:
        sqlite_engine.register_consumer("b", ["morvanode", "nope"])
    assert str(raised.value) == f'unknown substrate family "nope" — must be one of {KNOWN}'
    with pytest.raises(ValueError) as raised:  # the name in its quoted form, escapes and all
        sqlite_engine.register_consumer("b", ['no"pe\n'])
    assert str(raised.value) == f'unknown substrate family "no\\"pe\\n" — must be one of {KNOWN}'
    with pytest.raises(TypeError):
        sqlite_engine.register_consumer("b", "morvanode")  # a str is not a list
    listed = json.loads(sqlite_engine.list_consumers())
    assert listed["a"]["substrates"] == ["morvalens", "morvanode"]
    assert list(listed["a"]) == ["registered_at", "substrates"]
    assert listed["a"]["registered_at"].endswith("+00:00")


def test_substrate_owner_is_the_smallest_name(sqlite_engine):
    sqlite_engine.register_consumer("zeta", ["morvanode"])
    sqlite_engine.register_consumer("alpha", ["morvanode"])
    sqlite_engine.register_consumer("x", ["morvagraph"])
    assert sqlite_engine.substrate_owner("morvanode") == "alpha"
    assert sqlite_engine.substrate_owner("morvagraph") == "x"
    assert sqlite_engine.substrate_owner("not-known") is None
    assert sqlite_engine.deregister_consumer("alpha") is True
    assert sqlite_engine.deregister_consumer("alpha") is False
    assert sqlite_engine.substrate_owner("morvanode") == "zeta"


def test_list_consumers_of_an_empty_registry(sqlite_engine):
    assert sqlite_engine.list_consumers() == "{}"


# ---- change feed ----


def test_subscription_ids_and_their_listing(sqlite_engine):
    ids = [sqlite_engine.subscribe("morvanode", print) for _ in range(11)]
    assert ids == list(range(11))
    assert list(json.loads(sqlite_engine.list_subscriptions())) == sorted(str(i) for i in ids)
    assert sqlite_engine.unsubscribe(0) is True
    assert sqlite_engine.subscribe("morvanode", print) == 11  # never reused
    with pytest.raises(ValueError) as raised:
        sqlite_engine.subscribe("morvanode", "not callable")
    assert str(raised.value) == "callback must be callable"
    with pytest.raises(ValueError):
        sqlite_engine.subscribe("other", print)
    with pytest.raises(ValueError):
        sqlite_engine.unsubscribe(-1)


def test_the_feed_holds_256_subscriptions(sqlite_engine):
    for _ in range(256):
        sqlite_engine.subscribe("morvalens", print)
    with pytest.raises(RuntimeError) as raised:
        sqlite_engine.subscribe("morvalens", print)
    assert str(raised.value) == (
        "subscription registry full (256) — a consumer is likely leaking subscriptions without unsubscribe()"
    )
    assert sqlite_engine.subscription_count == 256


def test_publish_calls_every_subscriber_in_order_even_after_one_raises(sqlite_engine, caplog):
    calls = []

    def good(substrate, event):
        calls.append(("good", substrate, event))

    def bad(substrate, event):
        calls.append(("bad", substrate, event))
        raise KeyError("boom")

    sqlite_engine.subscribe("morvanode", good)
    sqlite_engine.subscribe("morvanode", bad)
    sqlite_engine.subscribe("morvagraph", good)
    sqlite_engine.subscribe("morvanode", good)
    assert sqlite_engine.publish_change("morvanode", '{"x":1}') == 3
    assert calls == [("good", "morvanode", '{"x":1}'), ("bad", "morvanode", '{"x":1}'),
                     ("good", "morvanode", '{"x":1}')]
    assert sqlite_engine.publish_change("morvalens", "{}") == 0
    with pytest.raises(ValueError):
        sqlite_engine.publish_change("unknown", "{}")


def test_a_callback_may_change_the_feed_while_it_is_dispatched(sqlite_engine):
    seen = []

    def first(substrate, event):
        seen.append("first")
        sqlite_engine.unsubscribe(second_id)
        sqlite_engine.subscribe("morvanode", lambda s, e: seen.append("late"))

    def second(substrate, event):
        seen.append("second")

    sqlite_engine.subscribe("morvanode", first)
    second_id = sqlite_engine.subscribe("morvanode", second)
    assert sqlite_engine.publish_change("morvanode", "{}") == 2
    assert seen == ["first", "second"]  # the list being dispatched was fixed before the calls


# ---- engine-wide settings ----


@pytest.mark.parametrize("value", [1.7, -3, 0.25])
def test_set_trust_threshold_takes_any_finite_number(sqlite_engine, value):
    assert sqlite_engine.set_trust_threshold(value) is None


@pytest.mark.parametrize("value", [float("nan"), float("inf"), float("-inf")])
def test_set_trust_threshold_refuses_what_is_no_finite_number_at_the_call(sqlite_engine, mp, value):
    with pytest.raises(mp.Refused) as raised:
        sqlite_engine.set_trust_threshold(value)
    assert raised.value.args == ("invalid_argument",)
    assert raised.value.detail.startswith("threshold must be a finite number (got ")


def test_set_trust_threshold_refuses_a_non_number(sqlite_engine):
    with pytest.raises(TypeError):
        sqlite_engine.set_trust_threshold("high")
