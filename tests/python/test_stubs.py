"""The shipped type stubs (persist/ffi/morva_persist.pyi, edge/ffi/morva_edge.pyi) name the same
members as the modules, with the same parameters, are what scripts/stubs.py writes from the
modules' method entries, and type a host program under mypy --strict; every public method's
docstring states its arguments, its result and its errors."""

import ast
import inspect
import os
import pathlib
import re
import subprocess
import sys

import pytest

import morva_edge
import morva_persist

ROOT = pathlib.Path(__file__).resolve().parents[2]
MODULES = [(morva_persist, ROOT / "persist" / "ffi" / "morva_persist.pyi"),
           (morva_edge, ROOT / "edge" / "ffi" / "morva_edge.pyi")]


def stub_params(node):
    """(name, kind) per parameter of a stub def, without self/cls."""
    a = node.args
    out = [(p.arg, "positional_only") for p in a.posonlyargs]
    out += [(p.arg, "positional") for p in a.args]
    if a.vararg:
        out.append((a.vararg.arg, "var_positional"))
    out += [(p.arg, "keyword_only") for p in a.kwonlyargs]
    if a.kwarg:
        out.append((a.kwarg.arg, "var_keyword"))
    defaults = len(a.defaults) + sum(d is not None for d in a.kw_defaults)
    return [p for p in out if p[0] not in ("self", "cls")], defaults


KINDS = {inspect.Parameter.POSITIONAL_ONLY: "positional_only", inspect.Parameter.POSITIONAL_OR_KEYWORD: "positional",
         inspect.Parameter.VAR_POSITIONAL: "var_positional", inspect.Parameter.KEYWORD_ONLY: "keyword_only",
         inspect.Parameter.VAR_KEYWORD: "var_keyword"}


def live_params(obj, bound):
    try:
        params = list(inspect.signature(obj).parameters.values())
    except ValueError:
        return [("args", "var_positional"), ("kwargs", "var_keyword")], 0
    if bound and params and params[0].name in ("self", "$self", "cls", "type"):
        params = params[1:]
    return [(p.name, KINDS[p.kind]) for p in params], sum(p.default is not p.empty for p in params)


def live_members(cls):
    members = {}
    if getattr(cls, "__text_signature__", None):
        members["__init__"] = ("def", live_params(cls, False))
    for name, value in cls.__dict__.items():
        kind = type(value).__name__
        if kind in ("method_descriptor", "classmethod_descriptor"):
            members[name] = ("def", live_params(value, True))
        elif kind == "staticmethod" or (kind == "builtin_function_or_method" and not name.startswith("__")):
            members[name] = ("def", live_params(value, False))
        elif kind in ("getset_descriptor", "member_descriptor") and not name.startswith("__"):
            members[name] = ("property", None)
        elif not name.startswith("_") and isinstance(value, (int, str, float, bytes)):
            members[name] = ("attribute", None)
    return members


def stub_members(node):
    members = {}
    for item in node.body:
        if isinstance(item, ast.FunctionDef):
            is_property = any(isinstance(d, ast.Name) and d.id == "property" for d in item.decorator_list)
            members[item.name] = ("property", None) if is_property else ("def", stub_params(item))
        elif isinstance(item, ast.AnnAssign):
            members[item.target.id] = ("attribute", None)
    return members


@pytest.mark.parametrize("module, path", MODULES, ids=[m.__name__ for m, _ in MODULES])
def test_the_stubs_match_the_module(module, path):
    tree = ast.parse(path.read_text())
    top = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and (node.name.startswith("_") or any(
                ast.unparse(b) == "TypedDict" for b in node.bases)):
            continue  # a result's shape or an opaque name: stub-only
        if isinstance(node, ast.Assign) and node.targets[0].id != "__all__":
            continue  # an alias of result shapes
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            top[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            top[node.target.id] = node
        elif isinstance(node, ast.Assign) and node.targets[0].id == "__all__":
            assert ast.literal_eval(node.value) == list(module.__all__)
    assert sorted(top) == sorted(module.__all__)
    for name in module.__all__:
        value, node = getattr(module, name), top[name]
        if isinstance(value, type):
            assert isinstance(node, ast.ClassDef), name
            assert [ast.unparse(b).split(".")[-1] for b in node.bases] == [
                b.__name__ for b in value.__bases__ if b is not object], name
            assert stub_members(node) == live_members(value), name
        elif callable(value):
            assert isinstance(node, ast.FunctionDef), name
            assert stub_params(node) == live_params(value, False), name
        else:
            assert isinstance(node, ast.AnnAssign), name


def test_every_method_carries_a_text_signature():
    """The stubs come from the text signatures: a method without one would have none in its stub."""
    missing = []
    for module, _ in MODULES:
        for name in module.__all__:
            value = getattr(module, name)
            members = value.__dict__.items() if isinstance(value, type) else [(name, value)]
            for member, item in members:
                if type(item).__name__ in ("method_descriptor", "builtin_function_or_method",
                                           "classmethod_descriptor") and not member.startswith("__"):
                    try:
                        inspect.signature(item)
                    except ValueError:
                        missing.append(f"{module.__name__}.{name}.{member}")
    assert missing == []


def public_callables():
    """(qualified name, object) of every public function, method and constructor of both modules."""
    for module, _ in MODULES:
        for name in module.__all__:
            value = getattr(module, name)
            if isinstance(value, type):
                if getattr(value, "__text_signature__", None):
                    yield f"{module.__name__}.{name}", value
                for member, item in value.__dict__.items():
                    if type(item).__name__ in ("method_descriptor", "builtin_function_or_method",
                                               "classmethod_descriptor", "staticmethod") and (
                            not member.startswith("_") or member in ("__enter__", "__exit__")):
                        yield f"{module.__name__}.{name}.{member}", getattr(value, member)
            elif callable(value):
                yield f"{module.__name__}.{name}", value


def test_the_stubs_are_what_the_entries_say():
    """The stubs are written from the method entries (their docstrings): a stub edited by hand, or an
    entry changed without rewriting the stubs, shows here."""
    sys.path.insert(0, str(ROOT / "scripts"))
    try:
        import stubs
    finally:
        sys.path.pop(0)
    for module, path in MODULES:
        assert stubs.module_stub(module) == path.read_text(), f"run scripts/stubs.py: {path.name} is stale"


def test_every_docstring_is_the_one_on_record():
    """Each method is declared once and its docstring follows from the declaration: the texts on
    record (written with the stubs) are what the modules say, byte for byte."""
    sys.path.insert(0, str(ROOT / "scripts"))
    try:
        import stubs
    finally:
        sys.path.pop(0)
    for module, _ in MODULES:
        recorded = stubs.DOCSTRINGS[module.__name__].read_text()
        assert stubs.module_docstrings(module) == recorded, f"run scripts/stubs.py: {module.__name__}'s docstrings changed"


def test_every_public_docstring_states_arguments_result_and_errors():
    """Structure, not wording: an "Arguments:", a "Returns:" and a "Raises:" section, each with at
    least one item, in that order, and every parameter of the signature among the arguments."""
    missing = []
    for name, item in public_callables():
        lines = (item.__doc__ or "").splitlines()
        sections = [line for line in lines if line in ("Arguments:", "Returns:", "Raises:")]
        if sections != ["Arguments:", "Returns:", "Raises:"]:
            missing.append(f"{name}: sections {sections}")
            continue
        for heading in sections:
            after = lines[lines.index(heading) + 1:]
            if not after or not after[0].startswith("    ") or not after[0].strip():
                missing.append(f"{name}: empty {heading}")
        arguments = lines[lines.index("Arguments:") + 1:lines.index("Returns:")]
        named = {line.split()[0] for line in arguments if line.startswith("    ") and not line.startswith("     ")}
        try:
            params = [p for p in inspect.signature(item).parameters if p not in ("self", "$self")]
        except ValueError:
            params = []
        if params and set(params) - named:
            missing.append(f"{name}: undocumented {sorted(set(params) - named)}")
    assert missing == []



def test_every_argument_has_its_own_description():
    """An argument item says what the value is, not only its name and type: "name (type): text"."""
    bare = []
    for name, item in public_callables():
        lines = (item.__doc__ or "").splitlines()
        if "Arguments:" not in lines or "Returns:" not in lines:
            continue
        for line in lines[lines.index("Arguments:") + 1:lines.index("Returns:")]:
            if line.startswith("    ") and not line.startswith("     ") and line.strip() != "none":
                match = re.fullmatch(r"    (\w+) \(.+?(?:, default .*?)?\): (.*\S.*)", line)
                if not match:
                    bare.append(f"{name}: {line.split()[0]}")
    assert bare == []

# What the source of a docstring looks like when it leaks into the text: a designated initialiser,
# a C++ keyword or qualified call, an escape written out, or a constant's
# name that is neither a module constant nor an environment variable.
SOURCE_FRAGMENTS = [r"\.\w+ = ", r"\bconstexpr\b", r"\bstd::", r"\\n", r"\w+::\w+\(",
                    r"\b(?!MORVA_)[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+\b"]


def documentation_items():
    """(qualified name, docstring) of every public callable and property of both modules."""
    for name, item in public_callables():
        yield name, item.__doc__ or ""
    for module, _ in MODULES:
        for name in module.__all__:
            value = getattr(module, name)
            if isinstance(value, type):
                for member, item in value.__dict__.items():
                    if type(item).__name__ == "getset_descriptor" and not member.startswith("_"):
                        yield f"{module.__name__}.{name}.{member}", item.__doc__ or ""


def test_no_docstring_carries_source_text():
    constants = {name for module, _ in MODULES for name in module.__all__}
    found = [(name, match.group(0)) for name, doc in documentation_items() for pattern in SOURCE_FRAGMENTS
             for match in re.finditer(pattern, doc) if match.group(0) not in constants]
    assert found == []


def test_the_arguments_sections_name_only_parameters_of_the_signature():
    stale = []
    for name, item in public_callables():
        lines = (item.__doc__ or "").splitlines()
        if "Arguments:" not in lines or "Returns:" not in lines:
            continue
        named = {line.split()[0] for line in lines[lines.index("Arguments:") + 1:lines.index("Returns:")]
                 if line.startswith("    ") and not line.startswith("     ")} - {"none"}
        try:
            params = {p for p in inspect.signature(item).parameters if p not in ("self", "$self")}
        except ValueError:
            continue
        if named - params:
            stale.append(f"{name}: {sorted(named - params)}")
    assert stale == []


SAMPLE = ROOT / "tests" / "python" / "typed" / "sample.py"
WRONG_CALLS = [
    ("a str where bytes are wanted", 'engine.receive_and_persist("not bytes")', "arg-type"),
    ("an int where a text is wanted", "engine.lookup_public_key(5)", "arg-type"),
    ("no such method", "engine.no_such_method()", "attr-defined"),
    ("not an Engine", 'morva_edge.init_edge_runtime("x", "y")', "arg-type"),
    ("a result used as the wrong type", "count: int = morva_edge.Edge.crate_version()", "assignment"),
    ("an optional result used as present", "text: str = engine.lookup_public_key('k')", "assignment"),
    ("a key a result does not have", 'engine.verify_hybrid(b"m", "s", None, "p", None, "strict")["verdict"]',
     "typeddict-item"),
    ("a result of no value used", 'engine.register_federation_key("{}").upper()', "func-returns-value"),
    ("a dict result used as a text", 'summary: str = engine.receive_and_persist(b"{}")', "assignment"),
    ("a listener that may be absent used as present", 'https: str = edge.listen_addresses()["https"]',
     "assignment"),
    ("an event callback of the wrong arity", "edge.subscribe_opaque(40, lambda sender, payload: None)", "arg-type"),
    ("a request handler that answers no pair", 'edge.register_opaque_handler(7, lambda sender, payload: b"x")',
     "return-value"),
    ("a request handler of the wrong arity", "edge.register_opaque_handler(7, lambda sender: (200, b''))",
     "arg-type"),
]

WRONG_HOST = "\n\ndef wrong(engine: morva_persist.Engine, edge: morva_edge.Edge) -> None:\n"


def wrong_program():
    """The typed sample, then one wrong call a line; (program, line number of each call)."""
    program = SAMPLE.read_text() + WRONG_HOST + "".join(f"    {call}\n" for _, call, _ in WRONG_CALLS)
    lines = program.splitlines()
    return program, [lines.index(f"    {call}") + 1 for _, call, _ in WRONG_CALLS]


def check_refusals(refused, path):
    """Every wrong call, and nothing else, refused by mypy with its error code."""
    program, numbers = wrong_program()
    assert refused.returncode == 1, refused.stdout
    lines = [line for line in refused.stdout.splitlines() if ": error: " in line]
    assert all(pathlib.Path(line.split(":")[0]).name == path.name for line in lines), refused.stdout
    assert {int(line.split(":")[1]) for line in lines} == set(numbers), refused.stdout
    for (name, _, code), number in zip(WRONG_CALLS, numbers):
        assert any(f"{path.name}:{number}: error:" in line and f"[{code}]" in line for line in lines), (
            name, refused.stdout)


def run_mypy(program, tmp_path):
    """mypy --strict on one program, with the stubs the build put beside the modules."""
    stubs = pathlib.Path(morva_persist.__file__).parent
    assert (stubs / "morva_persist.pyi").read_text() == MODULES[0][1].read_text()
    assert (stubs / "morva_edge.pyi").read_text() == MODULES[1][1].read_text()
    assert (stubs / "py.typed").exists()
    path = tmp_path / "host.py"
    path.write_text(program)
    env = dict(os.environ, MYPYPATH=str(stubs))
    env.pop("LD_PRELOAD", None)
    return subprocess.run(["mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
                           str(path)], capture_output=True, text=True, env=env, timeout=600)


def test_a_typed_host_program_passes_mypy_strict_and_a_wrong_call_fails(tmp_path):
    """Every error the stubs themselves would raise under --strict shows here too."""
    base = SAMPLE.read_text()
    checked = run_mypy(base, tmp_path)
    assert checked.returncode == 0, checked.stdout
    check_refusals(run_mypy(wrong_program()[0], tmp_path), tmp_path / "host.py")


# ---- what the calls return, as their stubs say ----


def stub_returns():
    """{(class name, method name): its return annotation's syntax tree} of every stubbed def."""
    out = {}
    for module, path in MODULES:
        for node in ast.parse(path.read_text()).body:
            if isinstance(node, ast.ClassDef):
                for item in node.body:
                    if isinstance(item, ast.FunctionDef) and item.returns is not None:
                        out[(node.name, item.name)] = item.returns
    return out


def typed_dicts():
    """{name: {key: annotation}} of the stubs' TypedDicts."""
    out = {}
    for _, path in MODULES:
        for node in ast.parse(path.read_text()).body:
            if isinstance(node, ast.ClassDef) and any(ast.unparse(b) == "TypedDict" for b in node.bases):
                out[node.name] = {n.target.id: n.annotation for n in node.body if isinstance(n, ast.AnnAssign)}
    return out


SCALARS = {"str": str, "int": int, "bool": bool, "bytes": bytes, "float": (float, int)}


def conforms(value, annotation, dicts):
    """Whether `value` is of the type the stub annotation names (the forms the stubs use)."""
    if isinstance(annotation, ast.BinOp):  # X | Y
        return conforms(value, annotation.left, dicts) or conforms(value, annotation.right, dicts)
    if isinstance(annotation, ast.Constant) and annotation.value is None:
        return value is None
    if isinstance(annotation, ast.Name):
        name = annotation.id
        if name == "Any":
            return True
        if name in SCALARS:
            return isinstance(value, SCALARS[name]) and not (name == "int" and isinstance(value, bool))
        if name in dicts:
            return isinstance(value, dict) and all(k in value and conforms(value[k], a, dicts)
                                                   for k, a in dicts[name].items())
        raise AssertionError(f"a stub type this check does not read: {name}")
    if isinstance(annotation, ast.Subscript):
        outer, inner = ast.unparse(annotation.value), annotation.slice
        if outer == "list":
            return isinstance(value, list) and all(conforms(v, inner, dicts) for v in value)
        if outer == "dict":
            key, item = inner.elts
            return isinstance(value, dict) and all(conforms(k, key, dicts) and conforms(v, item, dicts)
                                                   for k, v in value.items())
        if outer == "tuple":
            return isinstance(value, tuple) and len(value) == len(inner.elts) and all(
                conforms(v, a, dicts) for v, a in zip(value, inner.elts))
    raise AssertionError(f"a stub type this check does not read: {ast.unparse(annotation)}")


def b64_text(data):
    import base64
    return base64.b64encode(data).decode()


# (method, the call on an Engine with a local signer of both halves): the results whose stubs were
# seen to differ from them, and one of each result form.
RETURNED = [
    ("delete_traces_for_agent", lambda e: e.delete_traces_for_agent("agent-hash", "some-key")),
    ("delete_traces_for_agent_id_hash", lambda e: e.delete_traces_for_agent_id_hash("agent-hash")),
    ("put_blob_chunk", lambda e: e.put_blob_chunk("stream-1", 0, b64_text(b"chunk"), 0)),
    ("run_pqc_sweep", lambda e: e.run_pqc_sweep()),
    ("fetch_trace_events_page", lambda e: e.fetch_trace_events_page()),
    ("get_retention", lambda e: e.get_retention("trace_events")),
    ("list_retention", lambda e: e.list_retention()),
    ("local_derived_key_id", lambda e: e.local_derived_key_id()),
    ("canonicalize_envelope", lambda e: e.canonicalize_envelope('{"a": 1}')),
    ("disk_pressure_state", lambda e: e.disk_pressure_state()),
]


@pytest.mark.parametrize("method,call", RETURNED, ids=[m for m, _ in RETURNED])
def test_each_call_returns_what_its_stub_says(mp, data_dir, method, call):
    returns = stub_returns()
    assert ("Engine", method) in returns, method
    seed = data_dir / "ed.seed"
    seed.write_bytes(os.urandom(32))
    pq = data_dir / "pq.seed"
    pq.write_bytes(os.urandom(32))
    engine = mp.Engine(f"sqlite:///{data_dir}/returns.db", "returns-key", local_key_id="node",
                       local_key_path=str(seed), local_pqc_key_id="node-pq", local_pqc_key_path=str(pq))
    try:
        value = call(engine)
    finally:
        engine.close()
    assert conforms(value, returns[("Engine", method)], typed_dicts()), (method, value,
                                                                         ast.unparse(returns[("Engine", method)]))


# (class, method, the call on a started edge): what the edge's methods and handles return, as their
# stubs say.
EDGE_RETURNED = [
    ("SubscriptionHandle", "unsubscribe", lambda edge: edge.subscribe_opaque(7, lambda *_: None).unsubscribe()),
    ("Edge", "install_trust_resolver", lambda edge: edge.install_trust_resolver(None)),
    ("Edge", "listen_addresses", lambda edge: edge.listen_addresses()),
]


@pytest.mark.parametrize("cls,method,call", EDGE_RETURNED, ids=[f"{c}.{m}" for c, m, _ in EDGE_RETURNED])
def test_each_edge_call_returns_what_its_stub_says(sqlite_edge_engine, tmp_path, cls, method, call):
    from test_edge_durable_intake import start_edge
    returns = stub_returns()
    assert (cls, method) in returns, (cls, method)
    edge = start_edge(sqlite_edge_engine, tmp_path)
    try:
        value = call(edge)
    finally:
        edge.close()
    assert conforms(value, returns[(cls, method)], typed_dicts()), (cls, method, value,
                                                                    ast.unparse(returns[(cls, method)]))
