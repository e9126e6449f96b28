"""Shared fixtures: the module under test and, in test builds, its test-only companion module
`_morva_persist_testing`, which lives in the same library file and is loaded from it by name."""

import importlib.machinery
import importlib.util

import pytest

import morva_persist


def _load_testing_module():
    path = morva_persist.__file__
    name = "_morva_persist_testing"
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    spec = importlib.util.spec_from_file_location(name, path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


try:
    _TESTING = _load_testing_module()
except ImportError:  # a build without test hooks
    _TESTING = None


@pytest.fixture
def mp():
    return morva_persist


@pytest.fixture
def testing():
    if _TESTING is None:
        pytest.skip("this build has no test hooks (MORVA_TEST_HOOKS)")
    return _TESTING
