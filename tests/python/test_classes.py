"""The classes and exception classes: identity, hierarchy, what instances allow, and the
ScoringFactorStream protocol (built through the test hooks: its real producer comes later)."""

import asyncio
import builtins
import inspect
import weakref

import pytest

EXCEPTIONS = {
    "PersistError": ("Exception",),
    "NotFound": ("PersistError",),
    "Conflict": ("PersistError",),
    "Transient": ("PersistError",),
    "Permanent": ("PersistError",),
    "EngineConfigMismatch": ("PersistError",),
    "EngineClosed": ("PersistError",),
    "EngineUsedAcrossFork": ("PersistError",),
    "LensQueryError": ("Exception",),
    "Refused": ("PersistError", "ValueError"),
    "EngineSetupError": ("PersistError", "RuntimeError"),
    "TransientBackendError": ("RuntimeError", "Transient"),
    "PermanentBackendError": ("RuntimeError", "Permanent"),
}


@pytest.mark.parametrize("name,bases", EXCEPTIONS.items())
def test_exception_classes(mp, name, bases):
    cls = getattr(mp, name)
    assert cls.__bases__ == tuple(getattr(mp, b, None) or getattr(builtins, b) for b in bases)
    assert cls.__module__ == "morva_persist"
    assert cls.__qualname__ == name
    assert cls.__doc__  # says what a retry can do
    assert issubclass(cls, Exception)


def test_lens_query_error_stands_outside_the_persist_tree(mp):
    assert isinstance(mp.NotFound("x"), mp.PersistError)
    assert not isinstance(mp.LensQueryError("x"), mp.PersistError)
    with pytest.raises(mp.LensQueryError):
        try:
            raise mp.LensQueryError("contention")
        except mp.PersistError:
            pytest.fail("PersistError caught LensQueryError")


@pytest.mark.parametrize("name,module", [
    ("Engine", "morva_persist"),
    ("ScoringFactorStream", "builtins"),
    ("ReconsiderDosGuard", "morva_persist"),
])
def test_class_names(mp, name, module):
    cls = getattr(mp, name)
    assert cls.__module__ == module
    assert cls.__qualname__ == name
    assert cls.__name__ == name


@pytest.mark.parametrize("name", ["Engine", "ScoringFactorStream", "ReconsiderDosGuard"])
def test_classes_cannot_be_subclassed(mp, name):
    with pytest.raises(TypeError):
        type("Sub", (getattr(mp, name),), {})


def test_guard_instances_take_no_attributes_and_no_weak_references(mp):
    guard = mp.ReconsiderDosGuard()
    with pytest.raises(AttributeError):
        guard.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(guard)


def test_text_signatures_and_docstrings(mp):
    assert mp.ReconsiderDosGuard.__text_signature__ == "()"
    assert "defence domain" in mp.ReconsiderDosGuard.__doc__
    assert mp.Engine.__text_signature__.startswith("(dsn, signing_key_id, scrubber=None,")
    assert mp.Engine.__text_signature__.endswith("cache_ttl_seconds=None, disk_pressure=None)")
    assert mp.Engine.__doc__.startswith("The process-singleton handle")
    assert mp.ScoringFactorStream.__text_signature__ is None
    admit = mp.ReconsiderDosGuard.admit_filing
    assert admit.__text_signature__ == "($self, event_id, requester_id, target_id, now_ms)"
    assert list(inspect.signature(admit).parameters) == ["self", "event_id", "requester_id", "target_id", "now_ms"]
    assert mp.ReconsiderDosGuard.record_outcome.__text_signature__ == "($self, event_id, requester_id, outcome)"
    assert mp.ScoringFactorStream.summary.__text_signature__ == "($self)"


def test_stream_cannot_be_instantiated_from_python(mp):
    with pytest.raises(TypeError):
        mp.ScoringFactorStream()
    # Engine(...) constructs: test_engine_construction.py


ITEMS = ['{"agent":"a"}', '{"agent":"b"}', '{"agent":"c"}']
SUMMARY = '{"emitted":3,"skipped":0,"aborted":false}'


def test_stream_sync_then_async_share_one_cursor(mp, testing):
    stream = testing.make_scoring_factor_stream(ITEMS, SUMMARY)
    assert type(stream) is mp.ScoringFactorStream
    assert len(stream) == 3
    assert iter(stream) is stream
    assert next(stream) == ITEMS[0]
    assert len(stream) == 3

    async def drain():
        assert stream.__aiter__() is stream
        return [item async for item in stream]

    assert asyncio.run(drain()) == ITEMS[1:]
    assert len(stream) == 3
    assert list(stream) == []
    assert stream.summary() == SUMMARY


def test_drained_stream_ends_both_protocols_every_time(testing):
    stream = testing.make_scoring_factor_stream([], SUMMARY)
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(stream)

    async def step():
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()

    asyncio.run(step())
    assert stream.summary() == SUMMARY


def test_stream_anext_returns_a_resolved_future(testing):
    stream = testing.make_scoring_factor_stream(ITEMS[:1], SUMMARY)

    async def step():
        future = stream.__anext__()
        assert isinstance(future, asyncio.Future)
        assert future.done()
        return await future

    assert asyncio.run(step()) == ITEMS[0]


def test_stream_borrow_conflicts(testing):
    stream = testing.make_scoring_factor_stream(ITEMS, SUMMARY)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        testing.hold_stream_exclusively(stream, lambda: next(stream))
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        testing.hold_stream_exclusively(stream, lambda: len(stream))
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        testing.hold_stream_exclusively(stream, stream.summary)
    assert next(stream) == ITEMS[0]  # the refused step consumed nothing
