"""The PEP 517 build backend of `pip install .` (pyproject.toml names it): runs scripts/setup, builds
the release preset with CMake and packs one wheel.

The wheel holds libmorva.so and the Python modules' library over it, libmorva_python.so, in
morva.libs/, the two modules `morva_persist` and `morva_edge` (each
an empty object that loads that library, see cmake/layers.cmake), their type stubs (as the stub-only
packages morva_persist-stubs and morva_edge-stubs) and the C header (morva.libs/include). It is
tagged for the stable ABI from CPython 3.10 on (cp310-abi3), for this machine's platform: the
library links the system's OpenSSL, libpq, libcurl and the other libraries scripts/setup installs.

Build jobs: CMAKE_BUILD_PARALLEL_LEVEL when set, else the number of cores.
"""

import base64
import hashlib
import os
import pathlib
import re
import subprocess
import sysconfig
import zipfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = ROOT / "build" / "release"
NAME = "morva"
TAG = "cp310-abi3-" + re.sub(r"[^A-Za-z0-9]", "_", sysconfig.get_platform())
SUMMARY = "Native core of an agent-federation node: the morva_persist and morva_edge modules"
# The stubs as stub-only packages (`<module>-stubs`), where a type checker looks for the types of an
# installed module that is a single extension file; the C header beside the libraries.
STUBS = {"morva_persist-stubs/__init__.pyi": ROOT / "persist" / "ffi" / "morva_persist.pyi",
         "morva_edge-stubs/__init__.pyi": ROOT / "edge" / "ffi" / "morva_edge.pyi"}
HEADERS = {"morva.libs/include/morva_edge.h": ROOT / "edge" / "cabi" / "morva_edge.h"}


def _version():
    match = re.search(r"project\(morva VERSION (\S+)", (ROOT / "CMakeLists.txt").read_text())
    return match.group(1)


def _metadata():
    return (f"Metadata-Version: 2.1\nName: {NAME}\nVersion: {_version()}\nSummary: {SUMMARY}\n"
            "Requires-Python: >=3.10\n")


def _dist_info():
    return f"{NAME}-{_version()}.dist-info"


def _run(command):
    print("wheel_backend:", " ".join(command), flush=True)
    subprocess.run(command, cwd=ROOT, check=True)


def wheel_files(build):
    """What the wheel holds, by name in the wheel, from a build tree."""
    build = pathlib.Path(build)
    return {
        "morva.libs/libmorva.so": build / "libmorva.so",
        "morva.libs/libmorva_python.so": build / "libmorva_python.so",
        "morva_persist.abi3.so": build / "wheel" / "morva_persist.abi3.so",
        "morva_edge.abi3.so": build / "wheel" / "morva_edge.abi3.so",
        **STUBS,
        **HEADERS,
    }


def _build():
    _run(["bash", "scripts/setup"])
    _run(["cmake", "--preset", "release"])
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 2)
    _run(["cmake", "--build", "--preset", "release", "-j", jobs, "--target", "morva", "morva_modules",
          "morva_persist_wheel_module", "morva_edge_wheel_module"])
    return wheel_files(BUILD)


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    target = pathlib.Path(metadata_directory) / _dist_info()
    target.mkdir(parents=True, exist_ok=True)
    (target / "METADATA").write_text(_metadata())
    return target.name


def pack(files, wheel_directory):
    """Writes the wheel of `files` (name in the wheel -> path) into `wheel_directory`; its file name."""
    wheel_name = f"{NAME}-{_version()}-{TAG}.whl"
    info = _dist_info()
    entries = [(name, pathlib.Path(path).read_bytes()) for name, path in files.items()]
    entries.append((f"{info}/METADATA", _metadata().encode()))
    entries.append((f"{info}/WHEEL", (f"Wheel-Version: 1.0\nGenerator: {NAME}-wheel-backend\n"
                                      f"Root-Is-Purelib: false\nTag: {TAG}\n").encode()))
    record = [_record_line(name, data) for name, data in entries] + [f"{info}/RECORD,,"]
    entries.append((f"{info}/RECORD", ("\n".join(record) + "\n").encode()))
    with zipfile.ZipFile(pathlib.Path(wheel_directory) / wheel_name, "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in entries:
            item = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            item.external_attr = (0o755 if name.endswith(".so") else 0o644) << 16
            item.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(item, data)
    return wheel_name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return pack(_build(), wheel_directory)
