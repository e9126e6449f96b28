"""Every exception class the two modules raise, walked from their one native declaration: each is
exported by its module and declared in its stubs, carries `token` and `detail`, and its ancestry
says what its retry meaning says. Every kind token the two modules raise, walked from the
declarations their converters use (the error enumerations and token tables), comes as one of those
classes with that token; the refusal tokens are the exception's text, with detail and fix in the
note."""

import ast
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
