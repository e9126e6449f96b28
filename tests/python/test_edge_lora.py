"""Edge.add_lora_node_channel_interface and LoraNodeChannelHandle: a LoRa node radio behind the
host's read_cb/write_cb, here an in-process simulated device that answers the radio's detect
probe and configuration; argument checks, the pipe size handed to read_cb, reconnects after the
channel ends, callback failures, detach and the handle's thread affinity."""

import queue
import threading
import time

import pytest

import morva_edge as me
from support import joined, wait_for

FEND, FESC, TFEND, TFESC = 0xC0, 0xDB, 0xDC, 0xDD
RADIO = (868100000, 125000, 17, 7, 5)
RADIOS = []


@pytest.fixture(autouse=True)
def _stop_radios():
    """No read pump is left inside a callback when the test ends."""
    yield
    for radio in RADIOS:
        radio.stopped.set()
    RADIOS.clear()
    time.sleep(0.2)


def kiss(command, payload=b""):
    body = bytearray()
    for b in payload:
        body += bytes([FESC, TFEND]) if b == FEND else bytes([FESC, TFESC]) if b == FESC else bytes([b])
    return bytes([FEND, command]) + bytes(body) + bytes([FEND])


class SimulatedRadio:
    """A LoRa node device as the host's bus sees it: what write_cb gets is decoded into frames and
    answered (detect, firmware, platform, MCU, configuration echo); read_cb hands the answers back."""

    def __init__(self, firmware=(1, 60), read_result=None, write_raises=False):
        self.firmware = firmware
        self.read_result = read_result  # a fixed answer of read_cb instead of the device's bytes
        self.write_raises = write_raises
        self.to_host = queue.Queue()
        self.frames = []
        self.read_sizes = []
        self.hang_up = threading.Event()
        self.stopped = threading.Event()  # read_cb answers b"" for good: the pumps end
        RADIOS.append(self)
        self._frame = None
        self._escape = False
        self.lock = threading.Lock()

    def read_cb(self, max_bytes):
        self.read_sizes.append(max_bytes)
        if self.read_result is not None:
            return self.read_result
        while True:
            if self.stopped.is_set():
                return b""
            if self.hang_up.is_set():
                self.hang_up.clear()
                return b""
            try:
                return self.to_host.get(timeout=0.05)
            except queue.Empty:
                pass

    def write_cb(self, payload):
        if self.write_raises:
            raise OSError("bus unplugged")
        for b in payload:
            self._feed(b)
        return "ignored"

    def _feed(self, b):
        if b == FEND:
            if self._frame:
                self._handle(self._frame[0], bytes(self._frame[1:]))
            self._frame = bytearray()
            self._escape = False
            return
        if self._frame is None:
            return
        if self._escape:
            b = FEND if b == TFEND else FESC if b == TFESC else b
            self._escape = False
        elif b == FESC and self._frame:
            self._escape = True
            return
        self._frame.append(b)

    def _handle(self, command, payload):
        with self.lock:
            self.frames.append((command, payload))
        if command == 0x08 and payload[:1] == b"\x73":
            self.to_host.put(kiss(0x08, b"\x46"))
        elif command == 0x50 and self.firmware:
            self.to_host.put(kiss(0x50, bytes(self.firmware)))
        elif command in (0x48, 0x49):
            self.to_host.put(kiss(command, b"\x01"))
        elif 0x01 <= command <= 0x06:
            self.to_host.put(kiss(command, payload))

    def count(self, command, payload=None):
        with self.lock:
            return sum(1 for c, p in self.frames if c == command and (payload is None or p == payload))


@pytest.fixture
def edge(sqlite_edge_engine, tmp_path):
    edge = me.init_edge_runtime(sqlite_edge_engine, str(tmp_path / "id"), listen_addr="127.0.0.1:0",
                                agent_occurrence_key_id="occ-1")
    yield edge
    del edge


def attach(edge, radio, *radio_args, **kwargs):
    return edge.add_lora_node_channel_interface(radio.read_cb, radio.write_cb, *(radio_args or RADIO), **kwargs)


@pytest.mark.parametrize("args, kwargs, exception, message", [
    ((print, None) + RADIO, {}, TypeError, "add_lora_node_channel_interface: read_cb and write_cb must be callable"),
    ((1, print) + RADIO, {}, TypeError, "add_lora_node_channel_interface: read_cb and write_cb must be callable"),
    ((print, print, 868100000, 125000, 256, 7, 5), {}, ValueError, None),
    ((print, print, 868100000, 125000, 17, -1, 5), {}, ValueError, None),
    ((print, print) + RADIO, {"st_alock": 65536}, ValueError, None),
    ((print, print) + RADIO + (None,), {}, TypeError,
     "Edge.add_lora_node_channel_interface() takes 7 positional arguments but 8 were given"),
    ((print, print, 868100000, "wide", 17, 7, 5), {}, TypeError, None),
    # Out of the device's ranges: refused when attached, not retried every 5 s.
    ((print, print, 868100000, 100000, 17, 7, 5), {}, RuntimeError,
     "add_lora_node_channel_interface: spawn_lora_node_channel_interface: configuration error: invalid bandwidth"),
    ((print, print, 868100000, 125000, 38, 7, 5), {}, RuntimeError,
     "add_lora_node_channel_interface: spawn_lora_node_channel_interface: configuration error: "
     "TX power out of range (0-37 dBm)"),
])
def test_arguments_are_checked_before_anything_is_attached(edge, args, kwargs, exception, message):
    with pytest.raises(exception) as raised:
        edge.add_lora_node_channel_interface(*args, **kwargs)
    if message is not None:
        assert str(raised.value) == message


def test_an_edge_without_mesh_has_nowhere_to_attach(sqlite_edge_engine, tmp_path):
    edge = me.init_edge_runtime(sqlite_edge_engine, str(tmp_path / "id"), disable_mesh=True,
                                https_listen_addr="127.0.0.1:0", https_dev_self_signed=True,
                                agent_occurrence_key_id="occ-1")
    radio = SimulatedRadio()
    with pytest.raises(RuntimeError) as raised:
        attach(edge, radio)
    assert str(raised.value) == ("add_lora_node_channel_interface: edge has no Mesh transport (disable_mesh=True, "
                                 "or wheel built without _mesh-module)")
    del edge


def test_radio_is_configured_through_the_callbacks_and_detached(edge):
    radio = SimulatedRadio()
    handle = attach(edge, radio, st_alock=None, lt_alock=1500, flow_control=False)
    assert isinstance(handle, me.LoraNodeChannelHandle)
    assert handle.attached is True
    # The whole configuration went out and the radio was switched on.
    assert wait_for(lambda: radio.count(0x06, b"\x01") == 1, 10)
    assert radio.count(0x01, bytes.fromhex("33be27a0")) == 1
    assert radio.count(0x0C, bytes([1500 >> 8, 1500 & 0xFF])) == 1
    assert radio.count(0x0B) == 0
    assert radio.read_sizes[0] == 16 * 1024
    assert handle.detach() is None
    assert handle.attached is False
    assert handle.detach() is None
    # A detached radio is never opened again.
    time.sleep(0.3)
    detects = radio.count(0x08)
    radio.hang_up.set()
    time.sleep(6)
    assert radio.count(0x08) == detects
    with pytest.raises(TypeError):
        me.LoraNodeChannelHandle()


def test_quick_attach_and_detach_cycles_all_succeed(edge):
    """The node takes every attach however fast they come; none is refused as a stopped loop."""
    for cycle in range(100):
        radio = SimulatedRadio()
        handle = attach(edge, radio)
        assert handle.attached, cycle
        handle.detach()
        radio.stopped.set()


@pytest.mark.parametrize("buffer_size, read_size", [(0, 1024), (1, 1024), (64, 65536)])
def test_read_cb_is_asked_for_one_pipe_of_bytes(edge, buffer_size, read_size):
    radio = SimulatedRadio()
    handle = attach(edge, radio, buffer_size=buffer_size)
    assert wait_for(lambda: radio.read_sizes, 5)
    assert radio.read_sizes[0] == read_size
    handle.detach()


def test_an_ended_channel_is_opened_again(edge):
    radio = SimulatedRadio()
    handle = attach(edge, radio)
    assert wait_for(lambda: radio.count(0x06, b"\x01") == 1, 10)
    radio.hang_up.set()  # read_cb answers b"": the bus closed
    # 5 s later the interface opens the channel again and configures the radio anew.
    assert wait_for(lambda: radio.count(0x06, b"\x01") == 2, 15)
    del handle  # dropping the handle detaches too


@pytest.mark.parametrize("make, warning", [
    (lambda: SimulatedRadio(read_result="text"),
     "lora_node_channel: read_cb returned non-bytes; treating as channel close"),
    (lambda: SimulatedRadio(read_result=[]), None),  # empty: closed without a warning
    (lambda: SimulatedRadio(write_raises=True), "lora_node_channel: write_cb raised; treating as channel close"),
])
def test_callback_failures_close_the_channel(edge, native_log, make, warning):
    radio = make()
    handle = attach(edge, radio)
    seen = ""
    # Under load the warning can take seconds; the wait ends as soon as it shows. With no warning
    # expected the loop only watches for a while, so that wait stays short.
    deadline = time.monotonic() + (20 if warning is not None else 5)
    while time.monotonic() < deadline and (warning is None or warning not in seen):
        seen += native_log.take()
        time.sleep(0.05)
    if warning is not None:
        assert warning in seen
        assert "error=" in seen
    # The radio was never configured: its channel closed first.
    assert radio.count(0x06, b"\x01") == 0
    handle.detach()


def test_byte_sequences_other_than_bytes_are_accepted(edge):
    radio = SimulatedRadio()
    original = radio.read_cb
    radio.read_cb = lambda n: bytearray(original(n))
    handle = attach(edge, radio)
    assert wait_for(lambda: radio.count(0x06, b"\x01") == 1, 10)
    handle.detach()


def test_the_handle_belongs_to_its_thread(edge):
    radio = SimulatedRadio()
    handle = attach(edge, radio)
    caught = []

    def other():
        try:
            handle.attached
        except BaseException as error:  # the binding layer's fault exception
            caught.append(error)

    thread = threading.Thread(target=other)
    thread.start()
    joined(thread, "the other thread's call")
    assert caught and str(caught[0]).endswith("is unsendable, but sent to another thread")
    assert handle.attached is True
    handle.detach()
