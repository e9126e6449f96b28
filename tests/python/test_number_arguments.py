"""A caller's wrong number is one mistake with one answer in both modules: every parameter that
takes a number, walked from the methods' own declarations (their docstrings' "Arguments:"
sections), refuses a value outside its field as morva_persist.Refused (a ValueError) with the token
"invalid_argument" and one text form naming the parameter, never an OverflowError; a float that
is no finite number is refused the same way where the parameter takes finite numbers."""

import inspect
import math
import re

import pytest

import morva_edge
import morva_persist
from support import own_identity, pubkey_of, register_key

ARGUMENT = re.compile(r"^ {4}(\w+) \((.+?)(?:, default (.+))?\): ", re.M)
NUMBER_TYPES = {"int", "int | None", "float", "float | None"}


def parameters(doc):
    """[(name, stub type, default or None)] of a declaration's docstring."""
    if not doc or "\nArguments:\n" not in doc:
        return []
    section = doc.split("\nArguments:\n", 1)[1]
    section = re.split(r"\n(?:Returns|Raises):\n", section)[0]
    return [(n, t, d or None) for n, t, d in ARGUMENT.findall(section)]


def declared_members():
    """(module, class name or None, member name, owner, docstring) of every class member (its
    constructor as "__new__") and function of both modules."""
    for module in (morva_persist, morva_edge):
        for name in module.__all__:
            obj = getattr(module, name)
            if isinstance(obj, type):
                if issubclass(obj, BaseException):
                    continue
                members = [(n, a) for n, a in vars(obj).items() if callable(a) or isinstance(a, classmethod)]
                members.append(("__new__", obj))
                for member, attr in members:
                    yield module, name, member, obj, getattr(attr, "__doc__", None)
            elif callable(obj):
                yield module, None, name, module, obj.__doc__


def declared_callables():
    """(owner name, callable name, owner) of every class member and function that takes a number."""
    return [(f"{module.__name__}.{cls}" if cls else module.__name__, member, owner)
            for module, cls, member, owner, doc in declared_members()
            if any(t in NUMBER_TYPES for _, t, _ in parameters(doc))]


# A value each stub type converts, for the parameters before the one tried.
def plain_value(stub):
    if stub.endswith("| None"):
        return None
    if stub in ("int",):
        return 0
    if stub == "float":
        return 0.5
    if stub == "bool":
        return False
    if stub == "bytes":
        return bytes(32)
    if stub.startswith("bytes | bytearray"):
        return b""
    if stub.startswith("Sequence"):
        return []
    if stub.startswith("Callable") or stub == "object":
        return lambda *args: None
    if stub.startswith("tuple"):
        return (1, 1, 1)
    return "x"


def call_of(target, doc, position, value):
    """(args, kwargs) with `value` for parameter `position`, plain values before and after it (an
    int the least its line states), so a range a method checks in the call, after its other
    parameters (enqueue_outbound's body_size_bytes), is reached; each passed as its signature
    takes it."""
    kinds = {p.name: p.kind for p in inspect.signature(target).parameters.values()}
    args, kwargs = [], {}
    for i, (name, stub, default) in enumerate(parameters(doc)):
        if i == position:
            given = value
        elif i < position or default is None:
            bounds = stated_range(doc, name) if stub == "int" else None
            given = bounds[0] if bounds else plain_value(stub)
        else:
            continue
        if kinds.get(name) == inspect.Parameter.KEYWORD_ONLY or (i > position and i > len(args)):
            kwargs[name] = given
        else:
            args.append(given)
    return args, kwargs


def expected_text(name, value):
    """The refusal's detail for an int outside every field (below -2**63 or above 2**64 - 1)."""
    return re.compile(rf"^{name} must (not be negative|be at least -?\d+|be at most \d+) \(got {value}\)$")


@pytest.fixture
def instances(sqlite_edge_engine, tmp_path):
    """One live instance of each class with a method that takes a number."""
    own_identity(sqlite_edge_engine)
    register_key(sqlite_edge_engine, "peer", pubkey_of(bytes([9]) * 32))
    edge = morva_edge.init_edge_runtime(sqlite_edge_engine, str(tmp_path / "id"), listen_addr="127.0.0.1:0",
                                        hybrid_policy="ed25519_fallback")
    handle = edge.send_opaque_event("peer", 1, b"")
    made = {
        "morva_persist.Engine": sqlite_edge_engine,
        "morva_persist.ReconsiderDosGuard": morva_persist.ReconsiderDosGuard(),
        "morva_edge.Edge": edge,
        "morva_edge.DurableHandle": handle,
        "morva_edge.RelayNode": morva_edge.RelayNode.with_synthetic_node(bytes(16)),
        "morva_edge.StoreAndForward": morva_edge.StoreAndForward(8, 1024),
    }
    yield made
    edge.close()


def doc_of(member, obj):
    return obj.__doc__ if member == "__new__" else getattr(obj, member).__doc__


CALLABLES = declared_callables()
CASES = [(owner, member, obj, position, name, stub)
         for owner, member, obj in CALLABLES
         for position, (name, stub, _) in enumerate(parameters(doc_of(member, obj)))
         if stub in NUMBER_TYPES]


def target_of(instances, owner, member, obj):
    if member == "__new__":
        return obj
    if isinstance(obj, type(morva_edge)):
        return getattr(obj, member)
    return getattr(instances[owner], member)


def test_every_class_with_a_number_parameter_has_an_instance_here(instances):
    assert {owner for owner, member, obj in CALLABLES
            if isinstance(obj, type) and member != "__new__"} <= set(instances)


@pytest.mark.parametrize("owner,member,obj,position,name,stub", CASES,
                         ids=[f"{c[0]}.{c[1]}.{c[4]}" for c in CASES])
def test_an_int_outside_every_field_is_one_refusal(instances, owner, member, obj, position, name, stub):
    if stub.startswith("float"):
        return
    for value in (2**64, -2**64):
        target = target_of(instances, owner, member, obj)
        args, kwargs = call_of(target, doc_of(member, obj), position, value)
        with pytest.raises(morva_persist.Refused) as raised:
            target(*args, **kwargs)
        error = raised.value
        assert isinstance(error, ValueError) and not isinstance(error, OverflowError)
        assert error.args == ("invalid_argument",) and error.token == "invalid_argument"
        assert expected_text(name, value).match(error.detail), (member, error.detail)


# The range a parameter's own line states ("the page size, 1 to 10000", "at least 1", "above 0",
# "not negative"): (min, max or None).
STATED_RANGES = [
    (re.compile(r"\b(-?\d+) to (-?\d+)\b"), lambda m: (int(m[1]), int(m[2]))),
    (re.compile(r"\bat least (\d+)\b"), lambda m: (int(m[1]), None)),
    (re.compile(r"\babove (\d+)\b"), lambda m: (int(m[1]) + 1, None)),
    (re.compile(r"\bnot negative\b"), lambda m: (0, None)),
]


def stated_range(doc, name):
    """The range the docstring's line of parameter `name` states, or None."""
    line = next((l for l in doc.split("\nArguments:\n", 1)[1].splitlines() if l.startswith(f"    {name} (")), "")
    text = line.split("): ", 1)[1] if "): " in line else ""
    found = [(m.start(), read(m)) for pattern, read in STATED_RANGES for m in [pattern.search(text)] if m]
    return min(found)[1] if found else None


RANGED = [(owner, member, obj, position, name, stated_range(doc_of(member, obj), name))
          for owner, member, obj, position, name, stub in CASES
          if stub.startswith("int") and stated_range(doc_of(member, obj), name) is not None]


def test_the_stated_ranges_are_found():
    """The walk finds the ranges the methods state: the page sizes, the handler's time limit."""
    found = {(owner, member, name): bounds for owner, member, _, _, name, bounds in RANGED}
    assert found[("morva_persist.Engine", "list_trace_summaries", "limit")] == (1, 10000)
    assert found[("morva_edge.Edge", "register_opaque_handler", "time_limit_ms")] == (1, 3600000)
    assert found[("morva_persist.Engine", "claim_pending_outbound", "claim_duration_seconds")] == (0, None)
    assert found[("morva_edge", "init_edge_runtime", "announce_interval_seconds")] == (1, 4294967295)
    assert found[("morva_edge", "init_edge_runtime", "max_connections_per_client")] == (1, 128)
    assert len({member for _, member, *_ in RANGED}) >= 20, sorted(found)


@pytest.mark.parametrize("owner,member,obj,position,name,bounds", RANGED,
                         ids=[f"{c[0]}.{c[1]}.{c[4]}" for c in RANGED])
def test_a_number_outside_the_range_its_parameter_states_is_the_one_refusal(instances, owner, member, obj,
                                                                           position, name, bounds):
    """Just below and just above what a parameter's own text says it takes, at the call: the same
    class, token and text form as a number outside its field, before the method does anything."""
    low, high = bounds
    outside = [(low - 1, f"{name} must not be negative (got {low - 1})" if low == 0 else
                f"{name} must be at least {low} (got {low - 1})")]
    if high is not None:
        outside.append((high + 1, f"{name} must be at most {high} (got {high + 1})"))
    for value, detail in outside:
        target = target_of(instances, owner, member, obj)
        args, kwargs = call_of(target, doc_of(member, obj), position, value)
        with pytest.raises(morva_persist.Refused) as raised:
            target(*args, **kwargs)
        assert raised.value.args == ("invalid_argument",) and raised.value.detail == detail, (value, raised.value)


# A negative number where only a count fits: the same refusal, the same text, in both modules.
NEGATIVE = [
    ("Engine.set_storage_budget_bytes", lambda i: i["morva_persist.Engine"].set_storage_budget_bytes(-1),
     "budget must not be negative (got -1)"),
    ("Edge.send_opaque_request timeout_ms",
     lambda i: i["morva_edge.Edge"].send_opaque_request("peer", 1, b"", timeout_ms=-1),
     "timeout_ms must not be negative (got -1)"),
    ("Edge.send_opaque_event kind", lambda i: i["morva_edge.Edge"].send_opaque_event("peer", -7, b""),
     "kind must not be negative (got -7)"),
    ("DurableHandle.await_ack", lambda i: i["morva_edge.DurableHandle"].await_ack(-1),
     "timeout_ms must not be negative (got -1)"),
    ("init_edge_runtime announce_interval_seconds",
     lambda i: morva_edge.init_edge_runtime(object(), "/tmp/id", announce_interval_seconds=-1),
     "announce_interval_seconds must not be negative (got -1)"),
    ("StoreAndForward capacity", lambda i: morva_edge.StoreAndForward(-1, 1),
     None),
    ("a byte field past 255",
     lambda i: morva_edge.init_edge_runtime(object(), "/tmp/id", trust_recursion_depth=256),
     "trust_recursion_depth must be at most 255 (got 256)"),
    # A byte sequence given as ints: each int is a number outside its field when past 0 to 255.
    ("a payload's byte past 255", lambda i: i["morva_edge.Edge"].send_opaque_event("peer", 1, [1, 256]),
     "payload[1] must be at most 255 (got 256)"),
    ("a payload's negative byte", lambda i: i["morva_edge.Edge"].send_opaque_request("peer", 1, (-1,)),
     "payload[0] must not be negative (got -1)"),
    # The queue's order: max_attempts and ttl_seconds are checked before body_size_bytes.
    ("enqueue_outbound max_attempts before body_size_bytes",
     lambda i: i["morva_persist.Engine"].enqueue_outbound("peer", "peer", "t", "1", b"", bytes(32), 0, False, 0, 1,
                                                          "2026-01-01T00:00:00Z"),
     "max_attempts must be at least 1 (got 0)"),
    ("enqueue_outbound ttl_seconds before body_size_bytes",
     lambda i: i["morva_persist.Engine"].enqueue_outbound("peer", "peer", "t", "1", b"", bytes(32), 8388609, False,
                                                          1, 0, "2026-01-01T00:00:00Z"),
     "ttl_seconds must be at least 1 (got 0)"),
    ("a payload's byte past every field",
     lambda i: i["morva_edge.Edge"].send_opaque_event("peer", 1, [0, 0, 2**64]),
     "payload[2] must be at most 255 (got 18446744073709551616)"),
]


@pytest.mark.parametrize("case,call,detail", NEGATIVE, ids=[c[0] for c in NEGATIVE])
def test_a_negative_count_is_the_same_refusal_in_both_modules(instances, case, call, detail):
    with pytest.raises(morva_persist.Refused) as raised:
        call(instances)
    assert raised.value.args == ("invalid_argument",)
    if detail is not None:
        assert raised.value.detail == detail
    assert raised.value.detail in "\n".join(raised.value.__notes__)


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf], ids=["nan", "inf", "-inf"])
@pytest.mark.parametrize("owner", ["morva_persist.Engine", "morva_edge.Edge"])
def test_a_threshold_that_is_no_finite_number_is_refused_at_the_call(instances, owner, value):
    with pytest.raises(morva_persist.Refused) as raised:
        instances[owner].set_trust_threshold(value)
    assert raised.value.args == ("invalid_argument",)
    assert raised.value.detail.startswith("threshold must be a finite number (got ")
    instances[owner].set_trust_threshold(0.5)
