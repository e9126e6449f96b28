"""Writes the type stubs of the two Python modules from what the built modules say of themselves:
the text signatures of their functions, methods and constructors, their classes with their
bases, properties and constants, in `__all__` order.

    python3 scripts/stubs.py <build-dir>     # rewrites persist/ffi/morva_persist.pyi, edge/ffi/morva_edge.pyi

The stubs carry names and parameters only; return and parameter types are not declared.
tests/python/test_stubs.py checks that the stubs and the modules agree.
"""

import importlib
import inspect
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
STUBS = {"morva_persist": ROOT / "persist" / "ffi" / "morva_persist.pyi",
         "morva_edge": ROOT / "edge" / "ffi" / "morva_edge.pyi"}
INDENT = "    "


def parameters(obj, drop_first):
    """The parameter list of a text signature ("self, a, b=None, *, c"), or None without one."""
    try:
        signature = inspect.signature(obj)
    except (TypeError, ValueError):
        return None
    params = list(signature.parameters.values())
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
            item = "*" + param.name
        elif kind == param.VAR_KEYWORD:
            item = "**" + param.name
        else:
            item = param.name
            if param.default is not param.empty:
                item += "=" + repr(param.default) if param.default is None or isinstance(
                    param.default, (bool, int, float, str)) else "=..."
        text.append(item)
        kinds_seen.add(kind)
        if kind == param.POSITIONAL_ONLY and (index + 1 == len(params) or params[index + 1].kind != kind):
            text.append("/")
    return ", ".join(text)


def function_stub(name, obj, indent, first=None):
    params = parameters(obj, first)
    if params is None:
        params = ", ".join(p for p in (first, "*args", "**kwargs") if p)
    return [f"{indent}def {name}({params}): ..."]


def value_type(value):
    if isinstance(value, list):
        inner = sorted({type(v).__name__ for v in value})
        return f"list[{inner[0]}]" if len(inner) == 1 else "list"
    return type(value).__name__


def class_stub(name, cls, module_name):
    bases = [b for b in cls.__bases__ if b is not object]
    base_text = ", ".join(b.__name__ if b.__module__ in (module_name, "builtins") else f"{b.__module__}.{b.__name__}"
                          for b in bases)
    lines = [f"class {name}({base_text}):" if base_text else f"class {name}:"]
    body = []
    if getattr(cls, "__text_signature__", None):
        params = parameters(cls, None)  # a class's text signature has no self
        body.append(f"{INDENT}def __init__(self{', ' + params if params else ''}): ...")
    for member, value in cls.__dict__.items():
        kind = type(value).__name__
        if kind == "method_descriptor":
            body += function_stub(member, value, INDENT, first="self")
        elif kind == "classmethod_descriptor":
            body += [f"{INDENT}@classmethod"] + function_stub(member, value, INDENT, first="cls")
        elif kind == "staticmethod" or (kind == "builtin_function_or_method" and not member.startswith("__")):
            body += [f"{INDENT}@staticmethod"] + function_stub(member, value, INDENT)
        elif kind in ("getset_descriptor", "member_descriptor") and not member.startswith("__"):
            body += [f"{INDENT}@property", f"{INDENT}def {member}(self): ..."]
        elif not member.startswith("_") and isinstance(value, (int, str, float, bytes)):
            body.append(f"{INDENT}{member}: {type(value).__name__}")
    return lines + (body or [f"{INDENT}..."])


def module_stub(module):
    name = module.__name__
    lines = [f'"""Type stubs of `{name}`, written by scripts/stubs.py from the module\'s own text signatures."""',
             ""]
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


def main(argv):
    if len(argv) != 2:
        raise SystemExit(__doc__)
    sys.path.insert(0, str(pathlib.Path(argv[1]).resolve() / "python"))
    for module_name, path in STUBS.items():
        path.write_text(module_stub(importlib.import_module(module_name)))
        print(f"wrote {path.relative_to(ROOT)}")


if __name__ == "__main__":
    main(sys.argv)
