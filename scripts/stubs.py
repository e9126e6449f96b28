"""Writes the type stubs of the two Python modules from what the built modules say of themselves:
the text signatures of their functions, methods and constructors, the types their docstrings
state, their classes with their bases, properties and constants, in `__all__` order.

    python3 scripts/stubs.py <build-dir>     # rewrites persist/ffi/morva_persist.pyi, edge/ffi/morva_edge.pyi

Every method is declared once natively (base/python/method.hpp): its entry gives the text signature
and a docstring whose "Arguments:" section names each parameter's type ("name (type, default
X): ...") and whose "Returns:" section begins with the result's type, so the stubs follow from the
same declaration as the binding. The TypedDicts that results name are declared in TYPED_DICTS
below. A function whose docstring has no such sections is typed from its converters: each parameter in turn gets an object no converter takes, and the refusal
names the parameter and the type it wanted. The build copies the stubs and a py.typed marker
beside the modules (build/<preset>/python); tests/python/test_stubs.py checks that the stubs are
what this script writes and runs mypy --strict on tests/python/typed/sample.py.
"""

import importlib
import inspect
import os
import pathlib
import re
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
STUBS = {"morva_persist": ROOT / "persist" / "ffi" / "morva_persist.pyi",
         "morva_edge": ROOT / "edge" / "ffi" / "morva_edge.pyi"}
# Every docstring of a module, as it stood when the stubs were last written: tests/python/test_stubs.py
# reads them back, so that a change to how methods are declared cannot change what they say.
DOCSTRINGS = {name: ROOT / "tests" / "python" / "data" / f"{name}.docstrings.txt" for name in STUBS}
INDENT = "    "

# Parameter types of the functions that declare no entry, by exact name, then by name pattern; first
# match wins.
PARAM_NAMES = {
    "body": "bytes", "message": "bytes", "canonical_bytes": "bytes", "plaintext": "bytes",
    "ciphertext": "bytes", "inner_ciphertext": "bytes", "payload": "bytes", "nonce": "bytes",
    "transit_key": "bytes", "epoch_dek": "bytes", "dek_b64": "str", "x25519_pub": "bytes",
    "ed25519_pub": "bytes", "peer_x25519_pub": "bytes", "peer_mlkem768_pub": "bytes",
    "own_x25519_priv": "bytes", "own_mlkem768_priv": "bytes", "own_mlkem768_pub": "bytes",
    "sealed_bytes": "bytes", "dsn": "str", "policy": "str", "hybrid_policy": "str", "kind": "str",
    "name": "str", "substrate": "str", "identity_ref": "str", "identity_type": "str", "algorithm": "str",
    "description": "str", "added_by": "str", "reason": "str", "scope": "str", "tenant": "str",
    "outcome": "str", "action": "str", "agent_mode": "str", "listen_addr": "str", "app_name": "str",
    "sha256": "str", "tag": "str", "metric": "str", "status": "str", "table_name": "str",
    "time_column": "str", "media_type": "str", "cache_mode": "str", "max_cache_bytes": "str",
    "version": "str", "trace_id": "str", "now_iso": "str", "until_iso": "str", "expires_at": "str",
    "valid_until": "str", "identity_path": "str | os.PathLike[str]", "local_key_path": "str | os.PathLike[str]",
    "local_pqc_key_path": "str | os.PathLike[str]", "https_tls_cert_path": "str | os.PathLike[str]",
    "https_tls_key_path": "str | os.PathLike[str]",
    "transport_identity_keyring_dir": "str | os.PathLike[str]",
    "callback": "Callable[..., Any]", "scrubber": "Callable[[dict[str, Any]], tuple[dict[str, Any], int]]",
    "read_cb": "Callable[..., Any]", "write_cb": "Callable[..., Any]", "engine": "Engine",
    "bootstrap_peers": "Sequence[str]", "substrates": "Sequence[str]", "roles": "Sequence[str]",
    "aspects": "Sequence[str]", "peers": "Sequence[str]", "holders": "Sequence[str]", "scopes": "Sequence[str]",
    "threshold": "float", "limit": "int", "seq": "int", "epoch": "int", "chunk_seq": "int", "link_seq": "int",
    "stream_id": "int", "total_size": "int", "batch_size": "int", "max_depth": "int", "tier": "int",
    "level": "int", "leaf_index": "int", "tree_size": "int", "from_size": "int", "to_size": "int",
    "words": "int", "digits": "int", "frequency_hz": "int", "bandwidth_hz": "int", "tx_power_dbm": "int",
    "sf": "int", "cr": "int", "buffer_size": "int", "codec_id": "int", "layer": "int", "chunk_layer": "int",
    "symbol_index": "int", "max_attempts": "int", "budget": "int", "now_ms": "int", "local_epoch": "int",
}
PARAM_PATTERNS = [
    (r"_json$", "str"), (r"_(b64|base64|hex|rfc3339|iso8601|iso|addr|id|uuid|key_id|digest|name|role)$", "str"),
    (r"(^|_)(bytes)$", "bytes"), (r"_(seconds|secs|ms|unix_ms|bytes_total|u64|count|size|depth)$", "int"),
    (r"^(max|min)_", "int"),
]


# The fixed dict shapes that results name (an entry's return type says e.g. "VerifyOutcome"), per
# module: (name, fields, total). Stub-only: no such class exists at run time.
TYPED_DICTS = {
    "morva_persist": [
        ("VerifyOutcome", {"outcome": "str", "row_age_seconds": "float | None"}, True),
        ("TraceVerified", {"verified": "bool", "schema_version": "str"}, True),
        ("BatchSummary", {name: "int" for name in (
            "envelopes_processed", "trace_events_inserted", "trace_events_conflicted", "trace_llm_calls_inserted",
            "scrubbed_fields", "signatures_verified")}, True),
        ("TraceShapes", {"trace_id": "str", "signature_key_id": "str", "signature": "str",
                         "canonical_9field_sha256": "str", "canonical_9field_b64": "str",
                         "canonical_9field_bytes_len": "int", "canonical_2field_sha256": "str",
                         "canonical_2field_b64": "str", "canonical_2field_bytes_len": "int"}, True),
        ("KeyRegistration", {"status": "str", "key_id": "str", "existing_key_fingerprint": "str"}, False),
    ],
    "morva_edge": [
        ("FetchedBytes", {"kind": 'Literal["bytes"]', "bytes": "bytes"}, True),
        ("ContentMiss", {"kind": 'Literal["content_miss"]', "reason": "str"}, True),
        ("ExternalContent", {"kind": 'Literal["external"]', "external_uri": "str", "external_sha256_hex": "str"},
         True),
        ("ListenAddresses", {"mesh": "str | None", "https": "str | None"}, True),
        ("TransportIdentityKeys", {"x25519_pub_base64": "str", "ed25519_pub_base64": "str"}, True),
        ("InboundOutcome", {"outcome": "str", "token": "str", "detail": "str", "retry": "bool"}, True),
        ("MetricsSnapshot", {name: "dict[str, float]" for name in (
            "envelopes_sent_total", "envelopes_received_total", "send_failures_total", "verify_failures_total",
            "durable_queue_depth", "transport_bytes_in_total", "transport_bytes_out_total",
            "peer_reachability_ratio")}, True),
        ("ReplicationPeerStatus", {"peer_key_id": "str", "kind": "str", "role": "str",
                                   **{name: "int" for name in (
                                       "rounds_started", "rounds_complete", "rounds_partial", "rounds_timed_out",
                                       "records_sent", "records_received", "records_refused", "still_to_come")},
                                   "last_answer_at": "str | None"}, True),
    ],
}
# Type names that results use beyond the typing module: stub-only aliases.
ALIASES = {"FetchedContent": "FetchedBytes | ContentMiss | ExternalContent"}
# A PyCapsule: the typing of this interpreter has no name for one.
OPAQUE = {"types.CapsuleType": "_Capsule"}


def typed_dicts(module_name):
    lines = []
    for name, fields, total in TYPED_DICTS.get(module_name, []):
        lines.append(f"class {name}(TypedDict{'' if total else ', total=False'}):")
        lines += [f"{INDENT}{field}: {kind}" for field, kind in fields.items()]
        lines.append("")
    for name, value in ALIASES.items():
        if module_name == "morva_edge":
            lines.append(f"{name} = {value}")
    return lines


ITEM = re.compile(r"    (\w+) \((.+?)(?:, default .*?)?\)(?::|$)")  # a default may hold parentheses


def documented(obj):
    """({parameter: type}, return type) from the sections of an entry's docstring, or None."""
    obj = getattr(obj, "__func__", obj)  # a static method's function
    lines = (getattr(obj, "__doc__", None) or "").splitlines()
    if "Arguments:" not in lines or "Returns:" not in lines:
        return None
    types = {}
    for line in lines[lines.index("Arguments:") + 1:lines.index("Returns:")]:
        match = ITEM.match(line)
        if match:
            types[match.group(1)] = match.group(2)
    returns = lines[lines.index("Returns:") + 1].strip().split(": ", 1)[0]
    return types, OPAQUE.get(returns, returns)


PROBED = {}  # (owner name, function name) -> {parameter: type}
WANTED = [(r"is not an instance of 'str'", "str"), (r"is not an instance of 'bytes'", "bytes"),
          (r"cannot be interpreted as an integer", "int"), (r"is not an instance of 'PyBool'", "bool"),
          (r"must be real number", "float"), (r"is not an instance of 'Sequence'", "Sequence"),
          (r"is not an instance of 'PyTuple'", "tuple[Any, ...]"),
          (r"is not an instance of 'PyDict'", "dict[str, Any]")]
SAMPLES = {"str": "x", "bytes": b"x", "int": 0, "bool": False, "float": 0.0, "Sequence[str]": [],
           "bytes | bytearray | Sequence[int]": b"", "tuple[Any, ...]": (), "dict[str, Any]": {}}


class Refusal:
    """An object that no converter takes."""


def refused_as(function, positional, keywords):
    """(parameter, type) of the conversion that refused, ("?", None) for another failure, or None
    when the call went through."""
    try:
        function(*positional, **keywords)
    except Exception as error:  # noqa: BLE001 (any refusal is information)
        notes = getattr(error, "__notes__", [])
        names = [m.group(1) for m in (re.match(r"while processing '(.*)'", n) for n in notes) if m]
        if not names or not isinstance(error, (TypeError, OverflowError)):
            return ("?", None)
        kind = next((t for pattern, t in WANTED if re.search(pattern, str(error))), None)
        return (names[0], kind)
    return None


def probe(function, owner, name):
    """The parameter types that the converters of `function` (a bound method or a function) ask
    for, parameter by parameter; a conversion refuses before the body runs."""
    if documented(function) is not None:
        return  # its entry says
    try:
        params = list(inspect.signature(function).parameters.values())
    except (TypeError, ValueError):
        return
    if any(p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD) for p in params):
        return
    found = {}
    values = []
    for index, param in enumerate(params):
        def call(value, rest):
            positional, keywords = [], {}
            for p, v in zip(params, values + [value] + [rest] * (len(params) - index - 1)):
                if p.kind == p.KEYWORD_ONLY:
                    keywords[p.name] = v
                else:
                    positional.append(v)
            return refused_as(function, positional, keywords)

        got = call(Refusal(), Refusal())
        if got is not None and got[0] == "?":
            break  # an earlier sample failed a check of its own
        if got is None or got[0] != param.name:
            found[param.name] = "Any"  # takes any object (a callback, a value read later)
            values.append(Refusal())
            continue
        kind = got[1]
        if kind == "Sequence":
            inner = call([Refusal()], Refusal())
            kind = ("Sequence[str]" if inner and inner[1] == "str" else
                    "bytes | bytearray | Sequence[int]" if inner and inner[1] == "int" else "Sequence[Any]")
        if kind is None:
            break
        if index + 1 < len(params):
            optional = call(None, Refusal())
            if optional is not None and optional[0] != param.name:
                kind += " | None"
        elif param.default is None:
            kind += " | None"
        found[param.name] = kind
        values.append(SAMPLES.get(kind.removesuffix(" | None"), Refusal()))
    PROBED[(owner, name)] = found


def probe_modules(persist, edge, home):
    """Probes the module functions, and the methods of one live Engine and one live Edge, that declare
    no entry (their docstrings carry no types)."""
    for module in (persist, edge):
        for member in module.__all__:
            value = getattr(module, member)
            if callable(value) and not isinstance(value, type) and member != "reset_engine":
                probe(value, None, member)
    undocumented = [cls for cls in (persist.Engine, edge.Edge) if any(
        type(value).__name__ == "method_descriptor" and not member.startswith("_") and documented(value) is None
        for member, value in cls.__dict__.items())]
    if not undocumented:
        return
    seed = os.path.join(home, "probe.seed")
    with open(os.open(seed, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
        f.write(os.urandom(32))
    engine = persist.Engine(f"sqlite:///{home}/probe.db", "probe-key", local_key_id="probe", local_key_path=seed)
    node = edge.init_edge_runtime(engine, os.path.join(home, "probe-id"), listen_addr="127.0.0.1:0")
    for owner, instance, cls in (("Engine", engine, persist.Engine), ("Edge", node, edge.Edge)):
        for member, value in cls.__dict__.items():
            if type(value).__name__ == "method_descriptor" and not member.startswith("_") and member != "close":
                probe(getattr(instance, member), owner, member)
    node.close()


def param_type(name, default, owner=None, function=None, doc=None):
    if doc is not None and name in doc[0]:
        return doc[0][name]
    probed = PROBED.get((owner, function), {})
    if "PathLike" in PARAM_NAMES.get(name, ""):
        probed = {}  # the probe's refusal names only the str a path may be
    if name in probed and probed[name] != "Any":
        return probed[name]
    if name in PARAM_NAMES:
        kind = PARAM_NAMES[name]
    elif isinstance(default, bool):
        kind = "bool"
    elif isinstance(default, (int, float, str)) and default is not inspect.Parameter.empty:
        kind = type(default).__name__
    else:
        kind = next((t for pattern, t in PARAM_PATTERNS if re.search(pattern, name)), "Any")
    if default is None and kind != "Any":
        kind += " | None"
    return kind


def parameters(obj, drop_first, owner=None, function=None):
    """The parameter list of a text signature ("self, a: str, b: int | None = None, *, c: Any"), or
    None without one."""
    try:
        signature = inspect.signature(obj)
    except (TypeError, ValueError):
        return None
    params = list(signature.parameters.values())
    doc = documented(obj)
    text = []
    kinds_seen = set()
    for index, param in enumerate(params):
        if index == 0 and drop_first is not None:
            text.append(drop_first)
            continue
        kind = param.kind
        if kind == param.KEYWORD_ONLY and param.VAR_POSITIONAL not in kinds_seen and "*" not in text:
            text.append("*")
        if kind == param.VAR_POSITIONAL:
            item = "*" + param.name + ": Any"
        elif kind == param.VAR_KEYWORD:
            item = "**" + param.name + ": Any"
        else:
            default = param.default if param.default is not param.empty else inspect.Parameter.empty
            item = param.name + ": " + param_type(param.name, default, owner, function, doc)
            if param.default is not param.empty:
                item += " = " + repr(param.default) if param.default is None or isinstance(
                    param.default, (bool, int, float, str)) else " = ..."
        text.append(item)
        kinds_seen.add(kind)
        if kind == param.POSITIONAL_ONLY and (index + 1 == len(params) or params[index + 1].kind != kind):
            text.append("/")
    return ", ".join(text)


def function_stub(name, obj, indent, first=None, returns=None, owner=None):
    params = parameters(obj, first, owner, name)
    if params is None:
        params = ", ".join(p for p in (first, "*args: Any", "**kwargs: Any") if p)
    doc = documented(obj)
    if returns is None and doc is not None:
        returns = doc[1]
    return [f"{indent}def {name}({params}) -> {returns or 'Any'}: ..."]


def value_type(value):
    if isinstance(value, list):
        inner = sorted({type(v).__name__ for v in value})
        return f"list[{inner[0]}]" if len(inner) == 1 else "list[Any]"
    return type(value).__name__


def class_stub(name, cls, module_name):
    bases = [b for b in cls.__bases__ if b is not object]
    base_text = ", ".join(b.__name__ if b.__module__ in (module_name, "builtins") else f"{b.__module__}.{b.__name__}"
                          for b in bases)
    lines = [f"class {name}({base_text}):" if base_text else f"class {name}:"]
    body = []
    if getattr(cls, "__text_signature__", None):
        params = parameters(cls, None)  # a class's text signature has no self
        body.append(f"{INDENT}def __init__(self{', ' + params if params else ''}) -> None: ...")
    for member, value in cls.__dict__.items():
        kind = type(value).__name__
        returns = {"__enter__": name, "__exit__": "None", "__iter__": name, "__aiter__": name}.get(member)
        if kind == "method_descriptor":
            body += function_stub(member, value, INDENT, first="self", returns=returns, owner=name)
        elif kind == "classmethod_descriptor":
            body += [f"{INDENT}@classmethod"] + function_stub(member, value, INDENT, first="cls")
        elif kind == "staticmethod" or (kind == "builtin_function_or_method" and not member.startswith("__")):
            body += [f"{INDENT}@staticmethod"] + function_stub(member, value, INDENT, owner=name)
        elif kind in ("getset_descriptor", "member_descriptor") and not member.startswith("__"):
            doc = (value.__doc__ or "").splitlines()
            kind = doc[doc.index("Returns:") + 1].strip() if "Returns:" in doc[:-1] else "Any"
            body += [f"{INDENT}@property", f"{INDENT}def {member}(self) -> {kind}: ..."]
        elif not member.startswith("_") and isinstance(value, (int, str, float, bytes)):
            body.append(f"{INDENT}{member}: {type(value).__name__}")
    return lines + (body or [f"{INDENT}..."])


def module_stub(module):
    name = module.__name__
    lines = [f'"""Type stubs of `{name}`, written by scripts/stubs.py from the module\'s own text signatures."""',
             "", "import os", "from typing import Any, Callable, Literal, NoReturn, Sequence, TypedDict", ""]
    if name == "morva_edge":
        lines += ["import morva_persist", "from morva_persist import Engine", ""]  # the edge's classes derive from the engine's
    else:
        lines += ["class _Capsule: ...", ""]
    lines += typed_dicts(name)
    body = []
    for member in module.__all__:
        value = getattr(module, member)
        if isinstance(value, type):
            body += [""] + class_stub(member, value, name) + [""]
        elif callable(value):
            body += function_stub(member, value, "")
        else:
            body.append(f"{member}: {value_type(value)}")
    lines.append(f"__all__ = {list(module.__all__)!r}")
    lines.append("")
    out = "\n".join(lines + body).rstrip() + "\n"
    while "\n\n\n\n" in out:
        out = out.replace("\n\n\n\n", "\n\n\n")
    return out


def module_docstrings(module):
    """Each public member's docstring under its qualified name, classes with their members, in `__all__`
    order."""
    entries = [(module.__name__, module.__doc__)]
    for member in module.__all__:
        value = getattr(module, member)
        if isinstance(value, type):
            entries.append((f"{member}", value.__doc__))
            for attr in sorted(vars(value)):
                if attr.startswith("_") and attr not in ("__enter__", "__exit__", "__aenter__", "__aexit__",
                                                         "__iter__", "__next__", "__aiter__", "__anext__"):
                    continue
                entries.append((f"{member}.{attr}", getattr(vars(value)[attr], "__doc__", None)))
        elif callable(value):
            entries.append((member, value.__doc__))
    return "".join(f"=== {name}\n{doc if isinstance(doc, str) else '(none)'}\n" for name, doc in entries)


def main(argv):
    if len(argv) != 2:
        raise SystemExit(__doc__)
    sys.path.insert(0, str(pathlib.Path(argv[1]).resolve() / "python"))
    with tempfile.TemporaryDirectory(prefix="morva-stubs-") as home:
        os.environ["MORVA_DATA_DIR"] = home
        os.environ["MORVA_PERSIST_KEYRING_PATH_OK"] = "1"
        modules = {name: importlib.import_module(name) for name in STUBS}
        probe_modules(modules["morva_persist"], modules["morva_edge"], home)
        for module_name, path in STUBS.items():
            path.write_text(module_stub(modules[module_name]))
            print(f"wrote {path.relative_to(ROOT)}")
            DOCSTRINGS[module_name].parent.mkdir(exist_ok=True)
            DOCSTRINGS[module_name].write_text(module_docstrings(modules[module_name]))
            print(f"wrote {DOCSTRINGS[module_name].relative_to(ROOT)}")


if __name__ == "__main__":
    main(sys.argv)