"""examples/three_nodes.py, as a user starts it: two leaves reach each other through a hub that
relays, with nothing on standard error and only the example's own lines on standard output."""

import pathlib
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "three_nodes.py"


def run_example(cwd, *arguments):
    done = subprocess.run([sys.executable, str(EXAMPLE), *arguments], capture_output=True, text=True, timeout=240,
                          cwd=cwd)
    assert done.returncode == 0, done.stdout + done.stderr[-4000:]
    lines = done.stdout.splitlines()
    assert lines[0].startswith("hub: listens on 127.0.0.1:") and lines[0].endswith("relays for others: True")
    assert lines[1:] == ["a: request to b answered 200 'b got ping'"]
    assert done.stderr == ""


def test_two_leaves_reach_each_other_through_the_relaying_hub(tmp_path):
    run_example(tmp_path)


def test_the_three_nodes_restart_over_their_stores(tmp_path):
    homes = tmp_path / "homes"
    run_example(tmp_path, str(homes))
    run_example(tmp_path, str(homes))
    assert sorted(p.name for p in homes.iterdir()) == ["a", "b", "hub"]
