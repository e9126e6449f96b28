"""The demo (examples/demo.py, what scripts/demo runs) completes against the module under test,
warns of nothing, and leaves nothing behind in a temporary directory of its own."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

DEMO = pathlib.Path(__file__).resolve().parents[2] / "examples" / "demo.py"


@pytest.mark.parametrize("where", ["own", "not made yet", "temporary"],
                         ids=["MORVA_DATA_DIR", "MORVA_DATA_DIR not made yet", "temporary"])
def test_the_demo_runs_every_step(tmp_path, where):
    env = {k: v for k, v in os.environ.items() if k != "MORVA_DATA_DIR"}
    data = tmp_path / "data"
    if where == "not made yet":
        data = data / "node" / "home"  # the demo makes it, its owner's alone
    else:
        data.mkdir()
    own_directory = where != "temporary"
    if own_directory:
        env["MORVA_DATA_DIR"] = str(data)
    else:
        env["TMPDIR"] = str(data)
    # In a directory of its own the second run reopens the first one's store and keys.
    for _ in range(2 if own_directory else 1):
        run_demo(env, data, own_directory)
    if where == "not made yet":
        assert data.stat().st_mode & 0o777 == 0o700


def run_demo(env, data, own_directory):
    done = subprocess.run([sys.executable, str(DEMO)], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    steps = [line[:3] for line in done.stdout.splitlines() if re.match(r"\[\d\] ", line)]
    assert steps == ["[1]", "[2]", "[3]", "[4]", "[5]", "[6]"]
    assert "event 2: demo-trace-1 SNAPSHOT_AND_CONTEXT" in done.stdout
    assert "signatures_verified\": 1" in done.stdout
    assert "\"scrubbed_fields\": 2" in done.stdout
    assert "closed: is_closed=True" in done.stdout
    assert done.stderr == ""
    assert (sorted(p.name for p in data.iterdir()) != []) == own_directory
