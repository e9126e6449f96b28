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
    # The example's home goes under tmp_path; the second run is a restart of the same node.
    home = tmp_path / "home"
    env = dict(os.environ, MORVA_DATA_DIR=str(home), MORVA_PERSIST_KEYRING_PATH_OK="1")
    lines = []
    for _ in range(2):
        done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120,
                              env=env)
        assert done.returncode == 0, done.stderr[-4000:]
        assert "accessible by group or others" not in done.stderr, done.stderr[-4000:]
        line = re.search(r"^edge \S+ announces [0-9a-f]{32}$", done.stdout, flags=re.M)
        assert line, done.stdout[-2000:]
        lines.append(line.group(0))
    assert lines[0] == lines[1]
    assert {"edge.seed", "node.db"} <= {p.name for p in home.iterdir()}


def test_a_client_logs_in_with_a_bearer_token_built_as_the_readme_says(tmp_path):
    """The README's bearer-token block: a client key the node admits, a token of the form it gives,
    an envelope posted with it and taken (202)."""
    block = next(b for b in python_blocks() if "Authorization" in b)
    script = tmp_path / "bearer.py"
    script.write_text(block)
    env = dict(os.environ, MORVA_PERSIST_KEYRING_PATH_OK="1", TMPDIR=str(tmp_path))
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr[-4000:]
    assert "bearer token accepted: 202" in done.stdout, (done.stdout, done.stderr[-2000:])
    # Its throw-away home (made under TMPDIR) is gone with it.
    assert not [p for p in tmp_path.iterdir() if p.name != "bearer.py"], list(tmp_path.iterdir())
