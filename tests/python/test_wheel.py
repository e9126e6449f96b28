"""The wheel `pip install .` installs, packed from the build under test by the same backend: both
modules load from outside the build tree over the one library, and the stubs and the C header come
with them."""

import os
import pathlib
import subprocess
import sys
import zipfile

import morva_persist

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts" / "lib"))
import wheel_backend  # noqa: E402

BUILD = pathlib.Path(morva_persist.__file__).resolve().parent  # the library behind the module's symlink

CHECK = """
import morva_edge, morva_persist, os, sys
here = sys.argv[1]
assert morva_persist.__file__.startswith(here) and morva_edge.__file__.startswith(here)
# One library behind both modules, over the one core library, both the wheel's own.
maps = open("/proc/self/maps").read()
print(sorted({line.split()[-1] for line in maps.splitlines() if "/libmorva" in line}))
"""


def test_the_wheel_installs_both_modules_over_one_library(tmp_path):
    name = wheel_backend.pack(wheel_backend.wheel_files(BUILD), tmp_path)
    assert wheel_backend.TAG.startswith("cp310-abi3-") and name.endswith(wheel_backend.TAG + ".whl")
    site = tmp_path / "site"
    with zipfile.ZipFile(tmp_path / name) as wheel:
        names = set(wheel.namelist())
        wheel.extractall(site)
    assert {"morva_persist.abi3.so", "morva_edge.abi3.so", "morva.libs/libmorva.so",
            "morva.libs/libmorva_python.so", "morva_persist-stubs/__init__.pyi", "morva_edge-stubs/__init__.pyi",
            "morva.libs/include/morva_edge.h"} <= names
    for so in site.rglob("*.so"):
        so.chmod(0o755)
    env = dict(os.environ, PYTHONPATH=str(site))
    done = subprocess.run([sys.executable, "-c", CHECK, str(site)], env=env, cwd=tmp_path, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip() == repr([str(site / "morva.libs" / "libmorva.so"),
                                        str(site / "morva.libs" / "libmorva_python.so")])


def test_a_type_checker_finds_the_installed_stubs(tmp_path):
    """A newcomer's check: the wheel installed into a fresh virtual environment with pip, then mypy
    --strict, run from outside the tree with no search path of its own, on a host program with
    wrong calls: every one of them is refused, with nothing else."""
    from test_stubs import check_refusals, wrong_program

    name = wheel_backend.pack(wheel_backend.wheel_files(BUILD), tmp_path)
    venv = tmp_path / "venv"
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONPATH", "MYPYPATH")}
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--without-pip", str(venv)], check=True, env=env, timeout=120)
    subprocess.run(["/usr/bin/python3", "-m", "pip", "--python", str(venv / "bin" / "python"), "install",
                    "--no-index", "--no-deps", "--quiet", str(tmp_path / name)], check=True, env=env, timeout=300)
    host = tmp_path / "host.py"
    host.write_text(wrong_program()[0])
    refused = subprocess.run(["mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
                              "--python-executable", str(venv / "bin" / "python"), str(host)],
                             capture_output=True, text=True, env=env, cwd=tmp_path, timeout=600)
    check_refusals(refused, host)
