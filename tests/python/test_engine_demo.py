"""The demo (examples/demo.py, what scripts/demo runs) completes against the module under test."""

import os
import pathlib
import re
import subprocess
import sys

DEMO = pathlib.Path(__file__).resolve().parents[2] / "examples" / "demo.py"


def test_the_demo_runs_every_step(tmp_path):
    env = dict(os.environ, MORVA_DATA_DIR=str(tmp_path))
    done = subprocess.run([sys.executable, str(DEMO)], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    steps = [line[:3] for line in done.stdout.splitlines() if re.match(r"\[\d\] ", line)]
    assert steps == ["[1]", "[2]", "[3]", "[4]", "[5]", "[6]"]
    assert "event 2: demo-trace-1 SNAPSHOT_AND_CONTEXT" in done.stdout
    assert "signatures_verified\": 1" in done.stdout
    assert "closed: is_closed=True" in done.stdout
