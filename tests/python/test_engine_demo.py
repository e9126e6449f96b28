"""The demo (examples/demo.py, what scripts/demo runs) completes against the module under test,
warns of nothing, and leaves nothing behind in a temporary directory of its own."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

DEMO = pathlib.Path(__file__).resolve().parents[2] / "examples" / "demo.py"


@pytest.mark.parametrize("own_directory", [True, False], ids=["MORVA_DATA_DIR", "temporary"])
def test_the_demo_runs_every_step(tmp_path, own_directory):
    env = {k: v for k, v in os.environ.items() if k != "MORVA_DATA_DIR"}
    data = tmp_path / "data"
    data.mkdir()
    if own_directory:
        env["MORVA_DATA_DIR"] = str(data)
    else:
        env["TMPDIR"] = str(data)
    # In a directory of its own the second run reopens the first one's store and keys.
    for _ in range(2 if own_directory else 1):
        run_demo(env, data, own_directory)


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
