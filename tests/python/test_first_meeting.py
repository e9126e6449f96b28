"""Two nodes that have never met: the first event one sends the other, right after each makes the
other known (the receiver a moment after the sender, as two hosts do), is taken by the receiver's
subscriber, ten fresh meetings in ten. bench/first_meeting.py measures how long it takes."""

import base64
import time

from support import Peer, free_port

EVENT_KIND = 40  # edge_peer.py subscribes to it
MEETINGS = 10


def card(peer, started):
    return {"key_id": peer.identity["key_id"], "dest": started["mesh_dest_hash_hex"],
            "ed25519": started["transport_identity_pubkeys"]["ed25519_pub_base64"]}


def first_meeting(home, seconds=60, prime_after=0.0):
    """Two fresh nodes under `home` meet, the receiver's host making the sender known `prime_after`
    seconds after the first event's send; the seconds from that send until the receiver's
    subscriber has it (None when it did not arrive within `seconds`), and the same for a second
    event once they know each other."""
    b_address = f"127.0.0.1:{free_port()}"
    common = {"hybrid_policy": "ed25519_fallback"}
    b = Peer(home, {**common, "listen_addr": b_address}, name="b")
    a = Peer(home, {**common, "listen_addr": f"127.0.0.1:{free_port()}", "bootstrap_peers": [b_address]},
             name="a")
    try:
        for one, other in ((a, b), (b, a)):
            assert one.ask(op="add_peer", key_id=other.identity["key_id"], pubkey=other.identity["pubkey"])["ok"]
        b_started, a_started = b.ask(op="start"), a.ask(op="start")
        assert b_started["ok"] and a_started["ok"], (b_started, a_started)
        assert a.ask(op="prime_peer", **card(b, b_started))["ok"]
        began = time.monotonic()
        queued = a.ask(op="send", to=b.identity["key_id"], kind=EVENT_KIND,
                       payload=base64.b64encode(b"first").decode())
        assert queued["ok"], queued
        time.sleep(prime_after)
        assert b.ask(op="prime_peer", **card(a, a_started))["ok"]  # the receiver's host, a moment later
        if not b.wait_events(1, seconds):
            return None, None
        assert b.events[0]["event"]["payload"] == base64.b64encode(b"first").decode(), b.events
        first = b.arrived_at[0] - began
        began = time.monotonic()
        assert a.ask(op="send", to=b.identity["key_id"], kind=EVENT_KIND,
                     payload=base64.b64encode(b"second").decode())["ok"]
        return first, (b.arrived_at[1] - began if b.wait_events(2, seconds) else None)
    finally:
        a.close()
        b.close()


def test_the_first_event_of_a_fresh_meeting_is_delivered(tmp_path):
    for meeting in range(MEETINGS):
        home = tmp_path / f"meeting-{meeting}"
        home.mkdir()
        first, second = first_meeting(home)
        assert first is not None, f"meeting {meeting}: the first event did not arrive"
        assert second is not None, f"meeting {meeting}: an event after the first did not arrive"
