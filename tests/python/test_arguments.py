"""Argument binding and conversion: the interpreter-style TypeError texts, the converters'
refusals and the note naming the parameter."""

import pytest


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Bytes(bytes):
    pass


BINDING_ERRORS = [
    ("one missing", lambda t: t.probe(1), "probe() missing 1 required positional argument: 'b'"),
    ("two missing", lambda t: t.probe(), "probe() missing 2 required positional arguments: 'a' and 'b'"),
    ("three missing", lambda t: t.probe_required(),
     "Probe.required() missing 3 required positional arguments: 'a', 'b', and 'c'"),
    ("too many, some optional", lambda t: t.probe(1, 2, 3, 4, 5),
     "probe() takes from 2 to 4 positional arguments but 5 were given"),
    ("too many, none optional", lambda t: t.probe_required(1, 2, 3, 4),
     "Probe.required() takes 3 positional arguments but 4 were given"),
    ("unknown keyword", lambda t: t.probe(1, 2, e=3), "probe() got an unexpected keyword argument 'e'"),
    ("given twice", lambda t: t.probe(1, 2, a=3), "probe() got multiple values for argument 'a'"),
    ("positional-only by keyword", lambda t: t.probe_positional_only(1, b=2),
     "probe_positional_only() got some positional-only arguments passed as keyword arguments: 'b'"),
]


@pytest.mark.parametrize("case,call,message", BINDING_ERRORS, ids=[c[0] for c in BINDING_ERRORS])
def test_binding_errors(testing, case, call, message):
    with pytest.raises(TypeError) as caught:
        call(testing)
    assert str(caught.value) == message


def test_binding_by_position_and_keyword_is_the_same(testing):
    assert testing.probe(1, 2) == (1, 2, None, None)
    assert testing.probe(b=2, a=1) == (1, 2, None, None)
    assert testing.probe(1, 2, d=4) == (1, 2, None, 4)


@pytest.mark.parametrize("args,kwargs,message", [
    ((1,), {}, "ReconsiderDosGuard.__new__() takes 0 positional arguments but 1 was given"),
    ((1, 2), {}, "ReconsiderDosGuard.__new__() takes 0 positional arguments but 2 were given"),
    ((), {"x": 1}, "ReconsiderDosGuard.__new__() got an unexpected keyword argument 'x'"),
])
def test_constructor_binding_errors(mp, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        mp.ReconsiderDosGuard(*args, **kwargs)
    assert str(caught.value) == message


CONVERSIONS = [
    ("str", "text", "text"),
    ("optional_str", None, None),
    ("optional_str", "x", "x"),
    ("bytes", b"\x00\x01", b"\x00\x01"),
    ("bytes", Bytes(b"sub"), b"sub"),
    ("i32", -2**31, -2**31),
    ("i32", 2**31 - 1, 2**31 - 1),
    ("i32", Index(7), 7),
    ("i64", -2**63, -2**63),
    ("u64", 2**64 - 1, 2**64 - 1),
    ("u64", Index(5), 5),
    ("vec", [], []),
    ("vec", ("a", "b"), ["a", "b"]),
    ("vec", ["x"], ["x"]),
]


@pytest.mark.parametrize("kind,value,expected", CONVERSIONS)
def test_conversions_accept(testing, kind, value, expected):
    assert testing.convert(kind, value) == expected


REFUSALS = [
    ("str", 5, TypeError, "'int' object is not an instance of 'str'"),
    ("str", None, TypeError, "'None' is not an instance of 'str'"),
    ("optional_str", 5, TypeError, "'int' object is not an instance of 'str'"),
    ("bytes", bytearray(b"x"), TypeError, "'bytearray' object is not an instance of 'bytes'"),
    ("bytes", memoryview(b"x"), TypeError, "'memoryview' object is not an instance of 'bytes'"),
    ("bytes", "x", TypeError, "'str' object is not an instance of 'bytes'"),
    ("i32", 1.5, TypeError, None),
    ("i64", "1", TypeError, None),
    ("vec", 5, TypeError, "'int' object is not an instance of 'Sequence'"),
    ("vec", None, TypeError, "'None' is not an instance of 'Sequence'"),
    ("vec", ["a", 1], TypeError, "'int' object is not an instance of 'str'"),
    ("vec", {"a": 1}, TypeError, "'dict' object is not an instance of 'Sequence'"),
]


@pytest.mark.parametrize("kind,value,error,message", REFUSALS)
def test_conversions_refuse_naming_the_parameter(testing, kind, value, error, message):
    with pytest.raises(error) as caught:
        testing.convert(kind, value)
    assert str(caught.value).startswith("argument 'value': ")
    if message is not None:
        assert str(caught.value) == "argument 'value': " + message
    assert caught.value.__notes__ == ["while processing 'value'"]


# An int outside its field is the caller's mistake: the one refusal of both modules (Refused, a
# ValueError, "invalid_argument"), its detail naming the parameter, the field's bound and the value.
OUT_OF_FIELD = [
    ("i32", 2**31, "value must be at most 2147483647 (got 2147483648)"),
    ("i32", -2**31 - 1, "value must be at least -2147483648 (got -2147483649)"),
    ("i32", 2**64, "value must be at most 2147483647 (got 18446744073709551616)"),
    ("i64", 2**63, "value must be at most 9223372036854775807 (got 9223372036854775808)"),
    ("i64", -2**63 - 1, "value must be at least -9223372036854775808 (got -9223372036854775809)"),
    ("u64", -1, "value must not be negative (got -1)"),
    ("u64", Index(-3), "value must not be negative (got -3)"),
    ("u64", 2**64, "value must be at most 18446744073709551615 (got 18446744073709551616)"),
    ("u64", -2**70, "value must not be negative (got -1180591620717411303424)"),
    ("u64", 10**5000, "value must be at most 18446744073709551615 (got an int too long to show)"),
]


@pytest.mark.parametrize("kind,value,detail", OUT_OF_FIELD, ids=[f"{k}-{d}" for k, _, d in OUT_OF_FIELD])
def test_an_int_outside_its_field_is_the_callers_refusal(testing, mp, kind, value, detail):
    with pytest.raises(mp.Refused) as caught:
        testing.convert(kind, value)
    assert isinstance(caught.value, ValueError) and not isinstance(caught.value, OverflowError)
    assert caught.value.args == ("invalid_argument",) and caught.value.detail == detail


def test_a_single_text_is_never_split_into_a_list(testing):
    with pytest.raises(TypeError) as caught:
        testing.convert("vec", "abc")
    assert "str" in str(caught.value) and "list" in str(caught.value)
    assert caught.value.__notes__ == ["while processing 'value'"]


def test_a_lone_surrogate_raises_the_interpreters_encoding_error(testing):
    with pytest.raises(UnicodeEncodeError) as caught:
        testing.convert("str", "\ud800")
    assert caught.value.__notes__ == ["while processing 'value'"]
    assert str(caught.value).startswith("'utf-8' codec can't encode")


def test_a_lazy_error_of_a_non_exception_type(testing):
    with pytest.raises(TypeError, match="^exceptions must derive from BaseException$"):
        testing.raise_lazy_non_exception()


def test_invoke_method_with_tuple(testing):
    assert testing.invoke("a-b", "split", ("-",)) == ["a", "b"]
    with pytest.raises(AttributeError):
        testing.invoke("x", "no_such_method", ())
    with pytest.raises(ValueError, match="empty separator"):
        testing.invoke("x", "split", ("",))


# Engine methods whose bodies read their arguments by parameter name: a call by keyword, in any
# order, binds as the positional call does, and a keyword's own errors name the method and the
# parameter.
KEYWORD_CALLS = [
    ("leading texts then an int", lambda e: e.cohort_group_at("family", "no-such-group", 1),
     lambda e: e.cohort_group_at(version=1, group_key_id="no-such-group", cohort="family")),
    ("an optional text after a text", lambda e: e.cohort_scope_crypto_tier("community", None),
     lambda e: e.cohort_scope_crypto_tier(cohort_subkind=None, cohort_scope="community")),
    ("an optional text given", lambda e: e.cohort_scope_crypto_tier("community", "x"),
     lambda e: e.cohort_scope_crypto_tier(cohort_subkind="x", cohort_scope="community")),
]


@pytest.mark.parametrize("case,by_position,by_keyword", KEYWORD_CALLS, ids=[c[0] for c in KEYWORD_CALLS])
def test_engine_methods_bind_by_keyword(sqlite_engine, case, by_position, by_keyword):
    assert by_keyword(sqlite_engine) == by_position(sqlite_engine)


KEYWORD_ERRORS = [
    ("unknown keyword", lambda e: e.cohort_group_at("family", "g", verison=1),
     TypeError, "Engine.cohort_group_at() got an unexpected keyword argument 'verison'"),
    ("a leading text given twice", lambda e: e.cohort_group_at("family", "g", 1, cohort="family"),
     TypeError, "Engine.cohort_group_at() got multiple values for argument 'cohort'"),
    ("a leading text missing", lambda e: e.cohort_group_at(cohort="family", version=1),
     TypeError, "Engine.cohort_group_at() missing 1 required positional argument: 'group_key_id'"),
    ("a leading text of the wrong type", lambda e: e.cohort_group_at(version=1, group_key_id=7, cohort="family"),
     TypeError, "argument 'group_key_id'"),
    ("the int after the texts of the wrong type", lambda e: e.cohort_group_at("family", "g", version="1"),
     TypeError, "argument 'version'"),
]


@pytest.mark.parametrize("case,call,error,message", KEYWORD_ERRORS, ids=[c[0] for c in KEYWORD_ERRORS])
def test_engine_method_keyword_errors(sqlite_engine, case, call, error, message):
    with pytest.raises(error) as caught:
        call(sqlite_engine)
    assert str(caught.value).startswith(message)


def edge_start(**settings):
    """init_edge_runtime with `settings`, judged before any engine is looked at."""
    import morva_edge
    return lambda: morva_edge.init_edge_runtime(None, "/nonexistent/identity", **settings)


def destination_hash(aspects):
    import morva_edge
    return lambda: morva_edge.mesh_destination_hash("app", aspects, bytes(32), bytes(32))


def relay_subscribe(transit_key):
    import morva_edge
    # The relay is made by the call, not at import: a worker that ends without freeing what its
    # modules hold would leave the relay's private directory behind.
    return lambda: morva_edge.RelayNode.with_synthetic_node(bytes(16)).subscribe(
        bytes(32), "subscriber", transit_key, (1, 1, 1))


# (name, the call, the class raised, the parameter the note names): a str where a list is
# expected is one value, never its characters; a bytes parameter takes bytes alone, as its stub
# says; every conversion error names its parameter.
NOTED = [
    ("a bytearray for a bytes parameter", relay_subscribe(bytearray(32)), TypeError, "transit_key"),
    ("a memoryview for a bytes parameter", relay_subscribe(memoryview(bytes(32))), TypeError, "transit_key"),
    ("a str for the aspects", destination_hash("ab"), TypeError, "aspects"),
    ("an int for the aspects", destination_hash(5), TypeError, "aspects"),
    ("a str for the canonical peers", edge_start(canonical_bootstrap_peers="peer"), TypeError,
     "canonical_bootstrap_peers"),
    ("a lone surrogate in a text setting", edge_start(hybrid_policy="\ud800"), UnicodeEncodeError,
     "hybrid_policy"),
]


@pytest.mark.parametrize("name,call,error,parameter", NOTED, ids=[n for n, *_ in NOTED])
def test_a_conversion_error_carries_the_note_naming_its_parameter(name, call, error, parameter):
    with pytest.raises(error) as caught:
        call()
    assert caught.value.__notes__ == [f"while processing '{parameter}'"], (name, repr(caught.value))
