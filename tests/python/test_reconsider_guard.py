"""ReconsiderDosGuard from Python: admission and refusal JSON, outcomes, argument errors."""

import json
import threading

import pytest

from support import joined_all

NOW = 1_700_000_000_000
WEEK = 604_800_000


@pytest.fixture
def guard(mp):
    return mp.ReconsiderDosGuard()


def test_repr_and_admitted_text(guard):
    assert repr(guard) == "ReconsiderDosGuard()"
    assert guard.admit_filing("e1", "r1", "t1", NOW) == '{"admitted":true}'
    assert repr(guard) == "ReconsiderDosGuard()"


def test_event_limit_and_release(guard):
    for i in range(10):
        assert guard.admit_filing("e1", f"r{i}", f"t{i}", NOW) == '{"admitted":true}'
    refused = guard.admit_filing("e1", "r-new", "t-new", NOW)
    assert refused == ('{"admitted":false,"rejection":{"EventRateLimited":'
                       '{"event_id":"e1","active":10,"limit":10}}}')
    assert guard.record_outcome("e1", "r4", "withdrawn") is None
    assert json.loads(guard.admit_filing("e1", "r-new", "t-new", NOW))["admitted"] is True


@pytest.mark.parametrize("outcome,next_admitted", [
    ("successful", True), ("rejected", False), ("withdrawn", False),
])
def test_actor_budget_and_refund(guard, outcome, next_admitted):
    for i in range(30):
        assert json.loads(guard.admit_filing(f"e{i}", "r1", f"t{i}", NOW + i))["admitted"]
    refused = guard.admit_filing("e-x", "r1", "t-x", NOW + 100)
    assert refused == ('{"admitted":false,"rejection":{"ActorBudgetExhausted":'
                       '{"requester_id":"r1","used":30,"budget":30,"window_ms":604800000}}}')
    guard.record_outcome("e3", "r1", outcome)
    assert json.loads(guard.admit_filing("e-x", "r1", "t-x", NOW + 101))["admitted"] is next_admitted


def test_old_admissions_leave_the_budget_window(guard):
    for i in range(30):
        guard.admit_filing(f"e{i}", "r1", f"t{i}", NOW)
    assert not json.loads(guard.admit_filing("e-x", "r1", "t-x", NOW + WEEK))["admitted"]
    assert json.loads(guard.admit_filing("e-x", "r1", "t-x", NOW + WEEK + 1))["admitted"]


def test_harassment_cluster_is_reported_first(guard):
    guard.admit_filing("e1", "r1", "t1", NOW)
    guard.admit_filing("e2", "r1", "t1", NOW)
    refused = guard.admit_filing("e3", "r1", "t1", NOW)
    assert refused == ('{"admitted":false,"rejection":{"HarassmentClusterDetected":'
                       '{"requester_id":"r1","target_id":"t1","cluster_score":2.0,"threshold":2.0}}}')
    assert json.loads(guard.admit_filing("e3", "r1", "t2", NOW))["admitted"]


def test_ids_are_escaped_as_json_requires(guard):
    for i in range(10):
        guard.admit_filing('e"\\\n', f"r{i}", f"t{i}", NOW)
    refused = json.loads(guard.admit_filing('e"\\\n', "r-new", "t-new", NOW))
    assert refused["rejection"]["EventRateLimited"]["event_id"] == 'e"\\\n'


@pytest.mark.parametrize("word", ["Successful", " successful", "", "accepted"])
def test_unknown_outcome_words_change_nothing(guard, word):
    for i in range(10):
        guard.admit_filing("e1", f"r{i}", f"t{i}", NOW)
    with pytest.raises(ValueError) as caught:
        guard.record_outcome("e1", "r0", word)
    assert str(caught.value) == f"outcome must be 'successful', 'rejected', or 'withdrawn', got {word}"
    assert not json.loads(guard.admit_filing("e1", "r-new", "t-new", NOW))["admitted"]


def test_argument_errors(guard):
    with pytest.raises(ValueError) as caught:
        guard.admit_filing("e", "r", "t", -1)
    assert caught.value.args == ("invalid_argument",) and caught.value.detail == "now_ms must not be negative (got -1)"
    with pytest.raises(TypeError) as caught:
        guard.admit_filing("e", 5, "t", NOW)
    assert str(caught.value) == "argument 'requester_id': 'int' object is not an instance of 'str'"
    assert caught.value.__notes__ == ["while processing 'requester_id'"]
    with pytest.raises(TypeError) as caught:
        guard.admit_filing("e", "r", "t")
    assert str(caught.value) == \
        "ReconsiderDosGuard.admit_filing() missing 1 required positional argument: 'now_ms'"
    with pytest.raises(TypeError) as caught:
        guard.record_outcome("e", "r", outcome=None)
    assert str(caught.value) == "argument 'outcome': 'None' is not an instance of 'str'"
    assert guard.admit_filing(event_id="e", requester_id="r", target_id="t", now_ms=NOW) == '{"admitted":true}'


def test_guards_are_independent(mp):
    a, b = mp.ReconsiderDosGuard(), mp.ReconsiderDosGuard()
    for i in range(10):
        a.admit_filing("e1", f"r{i}", f"t{i}", NOW)
    assert not json.loads(a.admit_filing("e1", "r-x", "t-x", NOW))["admitted"]
    assert json.loads(b.admit_filing("e1", "r-x", "t-x", NOW))["admitted"]


def test_one_guard_shared_by_threads_admits_each_filing_once(guard):
    results = []
    lock = threading.Lock()

    def file(worker):
        for i in range(20):
            admitted = json.loads(guard.admit_filing("shared", f"r{worker}-{i}", f"t{worker}-{i}", NOW))["admitted"]
            with lock:
                results.append(admitted)

    threads = [threading.Thread(target=file, args=(w,)) for w in range(4)]
    for t in threads:
        t.start()
    joined_all(threads, "the filing threads")
    assert results.count(True) == 10
