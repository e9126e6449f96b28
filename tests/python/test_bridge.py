"""The blocking bridge and the entry guard, driven through the test-only bridged functions:
calls from several threads run at once with the interpreter lock released, nested drives are
refused instead of deadlocking, and faults surface as the internal-fault exception."""

import os
import threading

import pytest

from support import joined_all

NESTED = "Cannot start a runtime from within a runtime"


def is_internal_fault(exc):
    return type(exc).__module__ == "morva" and type(exc).__qualname__ == "InternalFault"


def test_calls_from_several_threads_run_at_the_same_time(testing):
    # Each call waits inside the bridge until all four have arrived: held interpreter lock or
    # serialised calls would make every call time out and return False.
    parties = 4
    results = [None] * parties

    def call(i):
        results[i] = testing.bridged_rendezvous(parties, 20_000)

    threads = [threading.Thread(target=call, args=(i,)) for i in range(parties)]
    for t in threads:
        t.start()
    joined_all(threads, "the bridged rendezvous calls")
    assert results == [True] * parties


def test_a_lone_rendezvous_times_out_without_hanging(testing):
    assert testing.bridged_rendezvous(2, 50) is False


def test_tasks_started_by_an_operation_run_on_named_workers(testing):
    assert testing.bridged_spawn_and_wait() == "morva-rt-worker"
    names = []
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{task}/comm") as comm:
            names.append(comm.read().strip())
    # Every runtime of the process (the engine's too, while a handle holds it) has one named
    # worker per core available.
    workers, cores = names.count("morva-rt-worker"), len(os.sched_getaffinity(0))
    assert workers >= cores and workers % cores == 0, (workers, cores)


def test_a_call_from_inside_an_operation_is_refused_at_once(testing):
    with pytest.raises(BaseException) as caught:
        testing.bridged_call(lambda: str(testing.bridged_rendezvous(1, 0)))
    assert is_internal_fault(caught.value)
    assert str(caught.value).startswith(NESTED)
    assert not isinstance(caught.value, Exception)


def test_a_call_from_a_runtime_worker_is_refused_at_once(testing):
    def on_worker():
        try:
            testing.bridged_rendezvous(1, 0)
        except BaseException as exc:  # the internal fault is not an Exception
            return f"{type(exc).__qualname__}: {exc}"
        return "not refused"

    assert testing.call_on_worker(on_worker).startswith(f"InternalFault: {NESTED}")


def test_callbacks_inside_an_operation_may_return_normally(testing):
    assert testing.bridged_call(lambda: "fine") == "fine"
    with pytest.raises(ValueError, match="from the callback"):
        testing.bridged_call(lambda: (_ for _ in ()).throw(ValueError("from the callback")))


@pytest.mark.parametrize("message,expected", [("boom", "boom"), (None, None)])
def test_a_fault_in_an_operation_becomes_the_internal_fault(testing, message, expected):
    try:
        testing.bridged_fault(message)
    except Exception:  # noqa: BLE001 - must not catch it
        pytest.fail("the internal fault was caught by `except Exception`")
    except BaseException as exc:
        assert is_internal_fault(exc)
        assert len(exc.args) == 1
        if expected is not None:
            assert exc.args[0] == expected
        else:
            assert exc.args[0]  # the generic text
    else:
        pytest.fail("no fault raised")
    # the interpreter lock is held again and the next call works
    assert testing.bridged_rendezvous(1, 0) is True
