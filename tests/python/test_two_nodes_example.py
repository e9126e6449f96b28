"""examples/two_nodes.py, as a user starts it: two processes, a request answered and an event
acknowledged, nothing but the example's own lines on standard output and nothing on standard
error (neither node's stop is logged as a lost connection)."""

import pathlib
import re
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "two_nodes.py"


def run_example(cwd, *arguments):
    done = subprocess.run([sys.executable, str(EXAMPLE), *arguments], capture_output=True, text=True, timeout=240,
                          cwd=cwd)
    assert done.returncode == 0, done.stdout + done.stderr[-4000:]
    lines = done.stdout.splitlines()
    assert [line.split(":")[0] for line in lines] == ["a", "a", "a", "a", "b"], done.stdout
    assert "a: request answered 200 'pong: ping'" in lines
    assert "a: event acknowledged=True" in lines
    assert re.fullmatch(r"b: received event 'hello from a' from \S+", lines[-1])
    assert done.stderr == ""
    return lines


def test_two_nodes_answer_and_acknowledge(tmp_path):
    run_example(tmp_path)


def test_the_nodes_restart_over_their_stores(tmp_path):
    homes = tmp_path / "homes"
    first = run_example(tmp_path, str(homes))
    # The second run is a restart of both nodes: same keys, same stores, same registrations.
    second = run_example(tmp_path, str(homes))
    assert first[0].split(" listens ")[0] == second[0].split(" listens ")[0]
    assert sorted(p.name for p in homes.iterdir()) == ["a", "b"]
