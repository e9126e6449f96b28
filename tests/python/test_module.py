"""The module's surface: attributes and their order, constants, re-import and reset_engine."""

import importlib
import pathlib
import re
import sys

import pytest

import morva_persist

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXPECTED_ALL = [
    "Engine", "ScoringFactorStream", "ReconsiderDosGuard", "__version__", "SUPPORTED_SCHEMA_VERSIONS",
    "LensQueryError", "PersistError", "NotFound", "Conflict", "Transient", "Permanent",
    "EngineConfigMismatch", "EngineClosed", "EngineUsedAcrossFork", "Refused", "EngineSetupError",
    "EngineInUse", "TransientBackendError", "PermanentBackendError", "reset_engine",
]


def test_all_lists_the_attributes_in_registration_order(mp):
    assert mp.__all__ == EXPECTED_ALL
    for name in EXPECTED_ALL:
        assert hasattr(mp, name), name
    public = {n for n in dir(mp) if not (n.startswith("__") and n.endswith("__"))}
    assert public | {"__version__"} == set(EXPECTED_ALL)


def test_star_import_binds_exactly_those_names():
    namespace = {}
    exec("from morva_persist import *", namespace)
    namespace.pop("__builtins__")
    assert set(namespace) == set(EXPECTED_ALL)


def test_one_version_everywhere(mp):
    """The project's version (CMakeLists.txt) is the wheel's, and leads the build's name, which both
    modules and the C library report."""
    import ctypes

    import morva_edge
    sys.path.insert(0, str(ROOT / "scripts" / "lib"))
    try:
        import wheel_backend
    finally:
        sys.path.pop(0)
    version = wheel_backend._version()
    assert re.fullmatch(r"\d+\.\d+\.\d+", version)
    assert f"Version: {version}\n" in wheel_backend._metadata()
    library = ctypes.CDLL(mp.__file__)
    library.morva_edge_version.restype = ctypes.c_char_p
    # Each names the build: the wheel's version and, from a tree with git, the commit configured.
    build = mp.__version__
    assert [build, morva_edge.__version__, morva_edge.Edge.crate_version(),
            library.morva_edge_version().decode()] == [build] * 4
    label = r"\+g[0-9a-f]{12}" if (ROOT / ".git").exists() else ""
    assert re.fullmatch(re.escape(version) + label, build), (build, version)


def test_version_and_schema_versions(mp):
    assert isinstance(mp.__version__, str)
    assert mp.SUPPORTED_SCHEMA_VERSIONS == ["2.7.0", "2.7.9", "2.7.legacy", "3.0.0"]
    assert type(mp.SUPPORTED_SCHEMA_VERSIONS) is list


def test_module_docstring_says_it_delegates_to_register(mp):
    assert "register" in mp.__doc__
    assert len(mp.__doc__.splitlines()) == 4


def test_reimport_gives_a_new_module_with_the_same_classes():
    first = importlib.import_module("morva_persist")
    first.SUPPORTED_SCHEMA_VERSIONS.append("mutated")
    try:
        del sys.modules["morva_persist"]
        second = importlib.import_module("morva_persist")
    finally:
        sys.modules["morva_persist"] = first
    assert second is not first
    for name in ("Engine", "ScoringFactorStream", "ReconsiderDosGuard", "PersistError", "NotFound",
                 "LensQueryError", "EngineClosed"):
        assert getattr(second, name) is getattr(first, name), name
    assert second.SUPPORTED_SCHEMA_VERSIONS == ["2.7.0", "2.7.9", "2.7.legacy", "3.0.0"]
    assert second.reset_engine is not first.reset_engine
    assert second.__all__ == EXPECTED_ALL
    first.SUPPORTED_SCHEMA_VERSIONS.pop()


def test_reset_engine_without_an_engine_is_a_repeatable_no_op(mp):
    assert mp.reset_engine() is None
    assert mp.reset_engine() is None


def test_reset_engine_refuses_arguments(mp):
    with pytest.raises(TypeError):
        mp.reset_engine(1)
    with pytest.raises(TypeError):
        mp.reset_engine(force=True)


def test_reset_engine_is_a_builtin_bound_to_the_module(mp):
    fn = mp.reset_engine
    assert fn.__name__ == "reset_engine"
    assert fn.__module__ == "morva_persist"
    assert fn.__self__ is mp
    assert fn.__text_signature__ == "()"
    assert "EngineConfigMismatch" in fn.__doc__
