"""The shared library behind the module: the init entry is exported, and the only symbols left
undefined at link time are the interpreter's (the Python library is never linked)."""

import ctypes
import os
import re
import shutil
import subprocess

import pytest

import morva_persist


def library_path():
    return os.path.realpath(morva_persist.__file__)


def test_init_entry_is_exported():
    library = ctypes.CDLL(library_path())
    assert library.PyInit_morva_persist is not None


@pytest.mark.skipif(shutil.which("ldd") is None, reason="ldd is not available")
def test_only_interpreter_symbols_are_undefined():
    out = subprocess.run(["ldd", "-r", library_path()], capture_output=True, text=True, check=False,
                         timeout=120)
    undefined = re.findall(r"undefined symbol: (\S+)", out.stdout + out.stderr)
    assert undefined, "expected the interpreter's symbols to be left for import time"
    others = [s for s in undefined if not re.match(r"_?Py", s)]
    assert others == []
