"""The executor and signer capsules as Python objects, and the trace scrubber bridge, reached
through the test module's hooks."""

import ctypes
import json

import pytest

EXECUTOR = b"morva_persist::executor_capsule_v1"
SIGNER = b"morva_persist::signer_ops_v1"

_is_valid = ctypes.pythonapi.PyCapsule_IsValid
_is_valid.restype = ctypes.c_int
_is_valid.argtypes = [ctypes.py_object, ctypes.c_char_p]


def test_capsules_answer_only_to_their_exact_names(testing):
    executor = testing.executor_capsule()
    signer = testing.signer_capsule(False)
    assert _is_valid(executor, EXECUTOR) == 1
    assert _is_valid(executor, EXECUTOR + b"x") == 0
    assert _is_valid(executor, SIGNER) == 0
    assert _is_valid(signer, SIGNER) == 1
    with pytest.raises(ValueError):
        testing.capsule_call(executor, executor, '{"KeyId":{}}')


def test_signer_capsule_answers_through_the_executor(testing):
    executor = testing.executor_capsule()
    signer = testing.signer_capsule(False)
    assert testing.capsule_call(signer, executor, '{"KeyId":{}}') == '{"KeyId":"node-test"}'
    assert testing.capsule_call(signer, executor, '{"PqcPublicKey":[]}') == '{"MaybePublicKey":null}'
    refused = json.loads(testing.capsule_call(signer, executor, '{"Sign":{"data":[1,2,3]}}'))
    assert refused["Err"].startswith("signer op refused: ")
    bare = json.loads(testing.capsule_call(signer, executor, '"PublicKey"'))
    assert bare["Err"].startswith("signer op parse failure: ")


def test_destroying_the_last_executor_capsule_shuts_its_runtime_down(testing):
    first = testing.executor_capsule()
    assert testing.executor_runtime_alive()
    del first
    assert not testing.executor_runtime_alive()


def _batch(level="detailed", version=None, events=1):
    trace = {
        "trace_id": "t1", "thought_id": "h1", "agent_id_hash": "a",
        "started_at": "2025-03-01T10:00:00Z", "completed_at": "2025-03-01T10:00:01Z",
        "trace_level": "generic",
        "components": [{"component_type": "rationale", "event_type": "DMA_RESULTS",
                        "timestamp": "2025-03-01T10:00:00Z", "data": {"note": "call alice at 555"}}],
        "signature": "c2ln", "signature_key_id": "k",
    }
    body = {
        "events": [{"event_type": "complete_trace", "trace": trace, "trace_level": "generic"}] * events,
        "batch_timestamp": "2025-03-01T12:00:00Z", "consent_timestamp": "2025-03-01T00:00:00Z",
        "trace_level": level,
    }
    if version is not None:
        body["trace_schema_version"] = version
    return json.dumps(body)


def _note(batch_json):
    return json.loads(batch_json)["events"][0]["trace"]["components"][0]["data"]["note"]


def _masking(batch):
    batch["events"][0]["trace"]["components"][0]["data"]["note"] = "call [name] at [phone]"
    return (batch, 1)


class CountTuple(tuple):
    pass


def _fail(exception):
    def scrubber(batch):
        raise exception
    return scrubber


@pytest.mark.parametrize("name, scrubber, batch, expected", [
    ("generic level never calls", _fail(RuntimeError("boom")), _batch("generic"), (0, "call alice at 555")),
    ("unchanged", lambda b: (b, 0), _batch(), (0, "call alice at 555")),
    ("masked", _masking, _batch(), (1, "call [name] at [phone]")),
    ("tuple subclass", lambda b: CountTuple((b, 2)), _batch(), (2, "call alice at 555")),
    ("count through __index__", lambda b: (b, True), _batch(), (1, "call alice at 555")),
])
def test_scrubber_rewrites_are_taken(testing, name, scrubber, batch, expected):
    count, scrubbed = testing.scrub(scrubber, batch)
    assert (count, _note(scrubbed)) == expected, name


def _drop_event(batch):
    batch["events"].pop()
    return (batch, 0)


def _to_generic(batch):
    batch["trace_level"] = "generic"
    return (batch, 0)


def _version_and_level(batch):
    batch["trace_level"] = "generic"
    batch["trace_schema_version"] = "3.0.0"
    return (batch, 0)


def _without_events(batch):
    del batch["events"]
    return (batch, 0)


def _with_set(batch):
    batch["correlation_metadata"] = {1, 2}
    return (batch, 0)


@pytest.mark.parametrize("name, scrubber, batch, expected", [
    ("list", lambda b: [b, 0], _batch(), "scrub_external: scrubber raised: scrubber return shape: "),
    ("three items", lambda b: (b, 0, 0), _batch(), "scrub_external: scrubber raised: scrubber return shape: "),
    ("negative count", lambda b: (b, -1), _batch(), "scrub_external: scrubber raised: scrubber return shape: "),
    ("count not a number", lambda b: (b, "1"), _batch(), "scrub_external: scrubber raised: scrubber return shape: "),
    ("event dropped", _drop_event, _batch(events=2),
     "scrub_external: scrubber raised: scrubber altered events[] count — rejected"),
    ("level changed", _to_generic, _batch(),
     "scrub_external: scrubber raised: scrubber altered trace_level — rejected"),
    ("version reported first", _version_and_level, _batch(version="2.7.0"),
     "scrub_external: scrubber raised: scrubber altered trace_schema_version — rejected"),
    ("raises", _fail(KeyError("secret")), _batch(), "scrub_external: scrubber raised: scrubber call: 'secret'"),
    ("not callable", 5, _batch(), "scrub_external: scrubber raised: scrubber call: "),
    ("events removed", _without_events, _batch(), "scrub_internal: internal: missing field `events`"),
    ("set in the batch", _with_set, _batch(), "scrub_external: scrubber raised: json.dumps: "),
])
def test_scrubber_failures_are_values(testing, name, scrubber, batch, expected):
    with pytest.raises(ValueError) as raised:
        testing.scrub(scrubber, batch)
    assert str(raised.value).startswith(expected), name
