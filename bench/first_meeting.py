"""The first event after two nodes first meet: two fresh nodes (two processes, new identities and
stores each time) make each other known, the receiver a moment after the sender as two hosts do,
and the sender's host sends one durable event at once; the time until the receiver's subscriber
has it. Beside it, as the baseline doing the same work, a second event between the same two nodes
once they know each other. Not part of the test command.

    PYTHONPATH=$PWD/build/release/python taskset -c 0-3 python3 bench/first_meeting.py --meetings 10

Prints each meeting's two latencies (ms), then the median and worst of each and their ratio.
--load N runs N busy loops on the same cores for the whole run (a loaded machine); --prime-after S
has the receiver's host make the sender known S seconds after the send."""

import argparse
import multiprocessing
import os
import pathlib
import statistics
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
os.environ.setdefault("MORVA_PERSIST_KEYRING_PATH_OK", "1")  # each meeting's stores are thrown away

from test_first_meeting import first_meeting  # noqa: E402


def spin():
    while True:
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--meetings", type=int, default=10)
    parser.add_argument("--load", type=int, default=0)
    parser.add_argument("--prime-after", type=float, default=0.0,
                        help="seconds between the send and the receiver's host making the sender known")
    args = parser.parse_args()
    spinners = [multiprocessing.Process(target=spin, daemon=True) for _ in range(args.load)]
    for spinner in spinners:
        spinner.start()
    firsts, seconds = [], []
    try:
        for meeting in range(args.meetings):
            with tempfile.TemporaryDirectory() as home:
                first, second = first_meeting(pathlib.Path(home), prime_after=args.prime_after)
            if first is None or second is None:
                print(f"meeting {meeting}: not delivered (first {first}, second {second})")
                continue
            firsts.append(first * 1000)
            seconds.append(second * 1000)
            print(f"meeting {meeting}: first {firsts[-1]:.1f} ms, known {seconds[-1]:.1f} ms")
    finally:
        for spinner in spinners:
            spinner.terminate()
    if firsts:
        p50_first, p50_known = statistics.median(firsts), statistics.median(seconds)
        print(f"delivered {len(firsts)}/{args.meetings}; under 100 ms {sum(f < 100 for f in firsts)}/{args.meetings}")
        print(f"first: median {p50_first:.1f} ms, worst {max(firsts):.1f} ms; known: median {p50_known:.1f} ms, "
              f"worst {max(seconds):.1f} ms; median ratio {p50_first / p50_known:.2f}")


if __name__ == "__main__":
    main()
