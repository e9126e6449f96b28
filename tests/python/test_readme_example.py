"""The README's Python host example, run exactly as it is written there."""

import os
import pathlib
import re
import subprocess
import sys

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def python_blocks():
    return re.findall(r"```python\n(.*?)```", README.read_text(), flags=re.S)


def test_the_python_host_example_runs(tmp_path):
    blocks = python_blocks()
    assert blocks, "the README has no Python example"
    script = tmp_path / "example.py"
    script.write_text(blocks[0])
    # The example's own temporary home goes under tmp_path, not into the system's directory.
    env = dict(os.environ, TMPDIR=str(tmp_path))
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr[-4000:]
    assert "accessible by group or others" not in done.stderr, done.stderr[-4000:]
    assert re.search(r"^edge \S+ announces [0-9a-f]{32}$", done.stdout, flags=re.M), done.stdout[-2000:]
