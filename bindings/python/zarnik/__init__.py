"""The ZRK driver for Python, through ctypes: Zarnik64.dll / Zarnik32.dll on
Windows, libzarnik.so on Linux.

    import zarnik
    with zarnik.Zarnik() as zrk:           # the driver this package carries
        zrk.open()                         # the queue mode: no callback, no loop
        zrk.command_mode()
        gain = zrk.read_setting("GAIN")
        zrk.execute("RST")
        block = zrk.read(2.0)              # two seconds of device 1's stream
        block.values                       # (rows, 8) float32, one column per channel
        block.times                        # (rows,) float64: when the device sent each row
        for block in zrk.blocks(0.1):      # the stream, a tenth of a second at a time
            ...

    Every device, with frame counts, times and events (the queue mode):

        zrk.set_stream_devices([1, 2, 3, 4])   # before open()
        zrk.open()
        zrk.insert_marker(7)                   # lies between the samples around the call
        entries = zrk.read_block(max=4096, timeout_ms=100)
        entries.devices, entries.channels, entries.values, entries.counts, entries.times
        events = entries[entries.channels == 0]  # markers, gaps, removals, reopens, purges

A wheel of this package (make dist) carries the driver of its system in
zarnik/lib/, and Zarnik() loads that one. Zarnik(folder) loads the driver
from a folder instead: the driver's own, or an SDK's top, whose x64 or x86
folder (lib on Linux) then holds it; that is how the package is used from
an SDK's bindings/python or from `pip install` of that folder, which has no
driver of its own.

On Windows the interpreter's bitness decides the DLL: 64-bit Python loads
Zarnik64.dll, 32-bit Python Zarnik32.dll, whose exports and callback are
stdcall (WinDLL and WINFUNCTYPE). On Linux libzarnik.so has the C calling
convention (CDLL and CFUNCTYPE). Integer results have pointer width
(c_ssize_t); VERSION returns and WRITECOMMAND takes a 32-bit float.
A result below 0 raises ZarnikError, which names the call that failed and
carries the code and the driver's RESULTTEXT.

Command texts go to the driver as NUL-terminated UTF-16 on every system.
ctypes' c_wchar_p would do on Windows, but on Linux wchar_t is 32 bits
wide, and the driver would read "RST" as "R".

ftd2xx.dll is found in the application folder (python.exe's), in System32,
or in a folder added with os.add_dll_directory: the driver's folder is
added here, so a copy of ftd2xx.dll may sit beside the driver. On Linux
libzarnik.so loads libftd2xx.so from its own folder, else from the
system's library search path (LD_LIBRARY_PATH, /usr/local/lib, ...).
"""
from __future__ import annotations

import array
import ctypes
import math
import os
import struct
import sys
import time
from typing import Any, Callable, Iterable, Iterator, NamedTuple, Optional, Tuple, Union, overload

try:
    import numpy
except ImportError:  # read_samples then gives array objects; read() and blocks() need numpy
    numpy = None  # type: ignore[assignment]

__version__ = "2.1"

__all__ = ["Zarnik", "ZarnikError", "Block", "Entries", "DeviceInfo", "SampleCallback", "CHANNELS", "DEVICES",
           "EVENT_MARKER", "EVENT_GAP", "EVENT_REMOVED", "EVENT_REOPENED", "EVENT_PURGE", "load_driver",
           "driver_name", "command_text", "bundled_folder"]

CHANNELS = 8
"""Channels of a ZRK device, numbered 1..8: the columns of Block.values."""
DEVICES = 4
"""Devices the driver opens at most, numbered 1..4 in the order D2XX lists them."""

# The kinds of event, as the header numbers them (ZRK_EVENT_*): the value
# of an entry whose channel is 0.
EVENT_MARKER = 1
"""Event kind: a host's marker (insert_marker); its count is the code, its device 0."""
EVENT_GAP = 2
"""Event kind: a full queue dropped frames of the device here; its count is how many."""
EVENT_REMOVED = 3
"""Event kind: the device went away (unplugged, or it stopped answering)."""
EVENT_REOPENED = 4
"""Event kind: the device was opened and started up again; its counts begin again at 0."""
EVENT_PURGE = 5
"""Event kind: a command mode's purge dropped frames that waited; its count is how many, as far as the
driver knows."""

Result = ctypes.c_ssize_t  # intptr_t

SampleCallback: Any
"""The ctypes type of the driver's sample callback: f(channel, value)."""
if sys.platform == "win32":
    _Library: Any = ctypes.WinDLL  # stdcall on 32-bit; one convention on 64-bit
    SampleCallback = ctypes.WINFUNCTYPE(None, ctypes.c_int32, ctypes.c_float)
else:  # libzarnik.so: the C calling convention
    _Library = ctypes.CDLL
    SampleCallback = ctypes.CFUNCTYPE(None, ctypes.c_int32, ctypes.c_float)

# A command text: the bytes of command_text() below, whose 16-bit NUL ends
# the text (c_char_p refuses a str, which would go as wchar_t).
Text = ctypes.c_char_p

# Every export: name, result type, argument types.
EXPORTS = (
    ("CLOSEPORT", Result, ()),
    ("COMMANDMODE", Result, ()),
    ("CONFIGCAL", Result, ()),
    ("DEVICECOUNT", Result, ()),
    ("EXECUTECOMMAND", Result, (Text,)),
    ("INITIALISE", Result, (SampleCallback,)),
    ("OPENPORT", Result, ()),
    ("READCOMMAND", Result, (Text, ctypes.POINTER(ctypes.c_float))),
    ("SETCROSSTHREADCALLBACK", Result, ()),
    ("VERSION", ctypes.c_float, ()),
    ("WRITECOMMAND", Result, (Text, ctypes.c_float)),
    ("SETQUEUEMODE", Result, (ctypes.c_int32,)),
    ("READSAMPLES", Result,
     (ctypes.POINTER(ctypes.c_int32), ctypes.POINTER(ctypes.c_float), ctypes.c_int32, ctypes.c_int32)),
    ("LOSTSAMPLES", Result, ()),
    ("RESULTTEXT", ctypes.c_char_p, (ctypes.c_int32,)),
    ("SETSTREAMDEVICES", Result, (ctypes.c_int32,)),
    ("READCOMMANDTO", Result, (ctypes.c_int32, Text, ctypes.POINTER(ctypes.c_float))),
    ("WRITECOMMANDTO", Result, (ctypes.c_int32, Text, ctypes.c_float)),
    ("EXECUTECOMMANDTO", Result, (ctypes.c_int32, Text)),
    ("DEVICEINFO", Result, (ctypes.c_int32, ctypes.POINTER(ctypes.c_char), ctypes.c_int32,
                            ctypes.POINTER(ctypes.c_char), ctypes.c_int32)),
    ("READBLOCK", Result,
     (ctypes.POINTER(ctypes.c_int32), ctypes.POINTER(ctypes.c_int32), ctypes.POINTER(ctypes.c_float),
      ctypes.POINTER(ctypes.c_int64), ctypes.POINTER(ctypes.c_double), ctypes.c_int32, ctypes.c_int32)),
    ("DRIVERCLOCK", ctypes.c_double, ()),
    ("INSERTMARKER", Result, (ctypes.c_int32,)),
)

# DEVICEINFO's buffers: the longest serial number is 15 characters, the
# longest description 63, each with its NUL.
_SERIAL_BYTES = 16
_DESCRIPTION_BYTES = 64

# Samples one READSAMPLES of read() takes at most: more than four seconds
# at the line rate, so a read empties a queue that filled while the host
# was busy in a few calls.
_READ_MAX = 65536
# The longest single wait of read(): the call returns to Python this
# often, so Ctrl+C and a close() from another thread are seen.
_WAIT_MS = 100


def driver_name() -> str:
    """Zarnik64.dll or Zarnik32.dll by the interpreter's bitness on Windows,
    libzarnik.so elsewhere."""
    if sys.platform != "win32":
        return "libzarnik.so"
    return "Zarnik64.dll" if struct.calcsize("P") == 8 else "Zarnik32.dll"


def command_text(text: str) -> bytes:
    """`text` as the driver takes it: UTF-16 (little-endian, as both
    systems' processors are) with a 16-bit NUL after it."""
    return text.encode("utf-16-le") + b"\0\0"


def bundled_folder() -> str:
    """The folder of the driver a wheel of this package carries (lib/ beside
    this file); it holds no driver in a source install."""
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib")


def _library_folder() -> str:
    """Where the driver sits below the SDK's top."""
    if sys.platform != "win32":
        return "lib"
    return "x64" if struct.calcsize("P") == 8 else "x86"


def load_driver(folder: Union[str, "os.PathLike[str]", None] = None, name: Optional[str] = None) -> Any:
    """Loads the driver with every export typed: from `folder` (the driver's
    folder, or the SDK's top, whose x64 or x86 folder, lib on Linux, then
    holds it), or with no folder the one this package carries."""
    name = name or driver_name()
    if folder is None:
        folder = bundled_folder()
        if not os.path.isfile(os.path.join(folder, name)):
            raise FileNotFoundError(
                "this zarnik package carries no %s (a wheel of make dist does): "
                "give the driver's folder, Zarnik(folder)" % name)
    folder = os.path.abspath(folder)
    sub = os.path.join(folder, _library_folder())
    if not os.path.isfile(os.path.join(folder, name)) and os.path.isfile(os.path.join(sub, name)):
        folder = sub
    added = None
    if hasattr(os, "add_dll_directory"):
        added = os.add_dll_directory(folder)  # for ftd2xx.dll beside the driver (Python 3.8+)
    lib = _Library(os.path.join(folder, name))
    lib.added_directory = added  # the folder stays added while the driver is loaded
    lib.folder = folder
    for export, restype, argtypes in EXPORTS:
        function = getattr(lib, export)
        function.restype = restype
        function.argtypes = list(argtypes)
    return lib


class ZarnikError(Exception):
    """A driver result below 0: `call` is the export that gave it, `what`
    the call with its command ("READCOMMAND GAIN"), `code` the result and
    `text` the driver's RESULTTEXT of it."""

    call: str
    """The export that failed: "OPENPORT", "READCOMMAND", ..."""
    what: str
    """The export and its command text, as the message starts."""
    code: int
    """The driver's result, below 0."""
    text: str
    """RESULTTEXT(code): the driver's words for the result."""

    def __init__(self, what: str, code: int, text: str, hint: str = "") -> None:
        message = "%s: %d (%s)" % (what, code, text)
        super().__init__(message + ("; " + hint if hint else ""))
        self.what, self.code, self.text = what, code, text
        self.call = what.split(" ", 1)[0]


def _rows_of(channels: "numpy.ndarray", counts: "numpy.ndarray") -> "numpy.ndarray":
    """The row each sample belongs to (0, 1, ...), the first sample
    beginning one: channels cycle 1..8 in stream order, so a sample whose
    channel is not above the one before it begins a row, and so does one
    whose frame count does not follow the one before it (frames were lost
    in between, or the device started up again)."""
    begins = numpy.ones(len(channels), dtype=numpy.int64)
    begins[1:] = (channels[1:] <= channels[:-1]) | (counts[1:] != counts[:-1] + 1)
    return numpy.cumsum(begins) - 1


# Without numpy the module still loads (read_samples gives array objects);
# only read(), blocks() and read_block() need it.
_BlockBase: Any = numpy.ndarray if numpy is not None else object


class Block(_BlockBase):  # type: ignore[misc,valid-type]
    """Samples of device 1 as rows: a (rows, 8) float32 array, one row per
    round of the device over its channels, one column per channel, with
    the time of each row.

    `block[r, c - 1]` is channel c's sample of row r (calibrated); NaN where
    the row has none (a channel the device does not stream, or a sample the
    queue dropped: a row never spans frames that were lost, nor a restart
    of the device). `times[r]` is when the device sent the row's last
    sample, in seconds on time.perf_counter()'s clock (float64): the
    driver's estimate from the frame counts (see Entries.times), free of
    the jitter of its 3 ms poll. `lost` counts the samples a full queue
    dropped while the block was read (LOSTSAMPLES). An index or a slice of
    a block is a plain array (its rows' times are `times[...]` of the same
    index).
    """

    times: "numpy.ndarray"
    """(rows,) float64: seconds on time.perf_counter()'s clock when the device sent each row."""
    lost: int
    """Samples a full queue dropped while this block was read."""

    def __new__(cls, values: Any, times: Any, lost: int = 0) -> "Block":
        """A block of `values` ((rows, 8), as float32) and their rows' times."""
        block = numpy.asarray(values, dtype=numpy.float32).view(cls)
        block.times = numpy.asarray(times, dtype=numpy.float64)
        block.lost = int(lost)
        return block

    def __array_finalize__(self, obj: Any) -> None:
        """Keeps the times and the count of a block numpy makes from one."""
        self.times = getattr(obj, "times", numpy.empty(0))
        self.lost = getattr(obj, "lost", 0)

    def __getitem__(self, key: Any) -> Any:
        """An index or a slice of the values, as a plain array."""
        return self.values[key]

    @property
    def values(self) -> "numpy.ndarray":
        """The samples as a plain (rows, 8) float32 array (the same memory)."""
        return self.view(numpy.ndarray)


class Entries:
    """What one read_block() took from the queue: samples and events of
    every streaming device, oldest first, as five numpy arrays of one
    length (READBLOCK's).

    An entry whose channel is 0 is an event: its value is the kind
    (EVENT_MARKER, EVENT_GAP, ...), its count the argument, its time when
    it happened, its device the device (0 for a marker). Indexing selects
    entries and gives Entries again: `entries[entries.channels == 0]` are
    the events, `entries[entries.devices == 2]` device 2's entries.
    """

    devices: "numpy.ndarray"
    """(n,) int32: the device of each entry, 1..4 (0 for a marker)."""
    channels: "numpy.ndarray"
    """(n,) int32: a sample's channel, 1..8; 0 for an event."""
    values: "numpy.ndarray"
    """(n,) float32: a sample's calibrated value; an event's kind."""
    counts: "numpy.ndarray"
    """(n,) int64: a sample's frame number in its device's stream since that device's start-up (0, 1, 2, ...
    per device, across channels; a gap is exactly the frames lost); an event's argument."""
    times: "numpy.ndarray"
    """(n,) float64: when the device sent the frame (an event: when it happened), in seconds on the driver's
    clock (Zarnik.driver_clock())."""

    def __init__(self, devices: Any, channels: Any, values: Any, counts: Any, times: Any) -> None:
        """Entries of five arrays of one length (as int32, int32, float32, int64 and float64)."""
        self.devices = numpy.asarray(devices, dtype=numpy.int32)
        self.channels = numpy.asarray(channels, dtype=numpy.int32)
        self.values = numpy.asarray(values, dtype=numpy.float32)
        self.counts = numpy.asarray(counts, dtype=numpy.int64)
        self.times = numpy.asarray(times, dtype=numpy.float64)

    def __len__(self) -> int:
        """The number of entries."""
        return len(self.channels)

    def __getitem__(self, key: Any) -> "Entries":
        """The entries a numpy index selects (a slice, a boolean mask,
        indices); one index gives Entries of that one entry."""
        if isinstance(key, (int, numpy.integer)):
            key = [key]
        return Entries(self.devices[key], self.channels[key], self.values[key], self.counts[key], self.times[key])

    def __repr__(self) -> str:
        """How many entries, and how many of them are events."""
        return "<Entries: %d, %d events>" % (len(self), int(numpy.count_nonzero(self.channels == 0)))

    @property
    def is_event(self) -> "numpy.ndarray":
        """(n,) bool: which entries are events (channel 0)."""
        return self.channels == 0


def _empty_entries(n: int) -> Entries:
    """Entries of n places, for READBLOCK to fill."""
    return Entries(numpy.empty(n, numpy.int32), numpy.empty(n, numpy.int32), numpy.empty(n, numpy.float32),
                   numpy.empty(n, numpy.int64), numpy.empty(n, numpy.float64))


class DeviceInfo(NamedTuple):
    """A device of the run as device_info() tells it."""

    serial: str
    """The bridge's serial number, as D2XX reported it at open()."""
    description: str
    """The bridge's description ("ZRK-8 ..."), as D2XX reported it at open()."""
    streaming: bool
    """Whether the device streams in this run (selected, and its start-up went through)."""


class Zarnik:
    """The driver with its results checked.

    open() selects the queue mode, in which read(seconds) and blocks()
    take device 1's samples as rows, read_block() and read_blocks() every
    entry of every streaming device (samples with their frame counts and
    times, and events), and read_samples() device 1's samples as they
    come; open(on_sample=f) the cross-thread mode with f(channel, value)
    called on a driver thread (ctypes takes the interpreter lock for it;
    keep it short). close() ends delivery; the
    callback object is kept until then, as the driver calls it until
    CLOSEPORT and INITIALISE(NULL) have returned.
    """

    lib: Any
    """The loaded driver (ctypes), every export typed: zrk.lib.READSAMPLES(...)."""

    def __init__(self, folder: Union[str, "os.PathLike[str]", None] = None, name: Optional[str] = None) -> None:
        """Loads the driver: the one this package carries, or the one in
        `folder` (the driver's folder or an SDK's top)."""
        self.lib = load_driver(folder, name)
        self._callback: Any = None  # referenced while the driver may call it
        self._queue_mode = False
        self._open = False
        # read()'s buffers (READBLOCK's five arrays), and the samples of a
        # row the last read left open: the next read completes it, so
        # reads join without a seam.
        self._buffers: Optional[Entries] = None
        self._carried: Tuple[Any, ...] = ((), (), (), ())
        self._clock_offset = self._perf_counter_offset()

    def __enter__(self) -> "Zarnik":
        """The object itself; the with block's end calls close()."""
        return self

    def __exit__(self, *exc: object) -> bool:
        """close(); an exception goes on."""
        self.close()
        return False

    def _check(self, what: str, result: int) -> int:
        if result < 0:
            hint = ""
            if what in ("READSAMPLES", "READBLOCK") and not self._queue_mode:
                hint = "the queue mode reads samples: open() without on_sample"
            raise ZarnikError(what, result, self.result_text(result), hint)
        return result

    def result_text(self, code: int) -> str:
        """The driver's words for a result code (RESULTTEXT)."""
        return self.lib.RESULTTEXT(code).decode("ascii", "replace")

    def version(self) -> float:
        """The driver's version (VERSION), 2.1."""
        return float(self.lib.VERSION())

    def driver_clock(self) -> float:
        """The driver's clock now, in seconds (DRIVERCLOCK): the clock of
        read_block()'s times (QueryPerformanceCounter on Windows,
        CLOCK_MONOTONIC on Linux)."""
        return float(self.lib.DRIVERCLOCK())

    def _perf_counter_offset(self) -> float:
        """time.perf_counter() less the driver's clock, for Block.times:
        the narrowest of a few brackets of one DRIVERCLOCK call. Both read
        the same counter on both systems, so this is the difference of
        their zero points (0 on Linux) to a microsecond."""
        best = (math.inf, 0.0)
        for _ in range(5):
            before = time.perf_counter()
            clock = self.lib.DRIVERCLOCK()
            after = time.perf_counter()
            best = min(best, (after - before, (before + after) / 2 - clock))
        return best[1]

    def set_stream_devices(self, devices: Iterable[int]) -> None:
        """The devices (1..4) the queue mode reads, for later open() calls
        (SETSTREAMDEVICES); device 1 alone until called. A selected device
        whose start-up fails is left out of the run (device_info() tells);
        the callback mode delivers device 1 alone."""
        mask = 0
        for device in devices:
            if not 1 <= device <= DEVICES:
                raise ValueError("set_stream_devices: devices are 1..%d, not %r" % (DEVICES, device))
            mask |= 1 << (device - 1)
        self._check("SETSTREAMDEVICES", self.lib.SETSTREAMDEVICES(mask))

    def device_info(self, device: int) -> DeviceInfo:
        """An open device's serial number, description and whether it
        streams in this run (DEVICEINFO); ZarnikError -200 for a device
        that is not open."""
        serial = ctypes.create_string_buffer(_SERIAL_BYTES)
        description = ctypes.create_string_buffer(_DESCRIPTION_BYTES)
        streams = self._check("DEVICEINFO %d" % device, self.lib.DEVICEINFO(
            device, serial, len(serial), description, len(description)))
        return DeviceInfo(serial.value.decode("ascii", "replace"), description.value.decode("ascii", "replace"),
                          streams == 1)

    def insert_marker(self, code: int) -> None:
        """Queues a marker event (EVENT_MARKER, count `code`) timed now: it
        lies between the samples sent before and after the call
        (INSERTMARKER). Needs the queue mode."""
        self._check("INSERTMARKER", self.lib.INSERTMARKER(code))

    def open(self, queue: int = 0, on_sample: Optional[Callable[[int, float], None]] = None) -> int:
        """Opens the devices; the device count.

        Without on_sample in the queue mode, with a queue of `queue`
        samples (0: the driver's default, more than a minute at the line
        rate). With on_sample(channel, value) in the cross-thread mode
        instead. A mode, once selected, stays while the driver is loaded.
        """
        if on_sample is not None:
            self._callback = SampleCallback(on_sample)
            self.lib.SETCROSSTHREADCALLBACK()
            self.lib.INITIALISE(self._callback)
        else:
            self._check("SETQUEUEMODE", self.lib.SETQUEUEMODE(queue))
            self._queue_mode = True
        self._carried = ((), (), (), ())
        self._check("OPENPORT", self.lib.OPENPORT())
        self._open = True
        return int(self.lib.DEVICECOUNT())

    def close(self) -> None:
        """Ends delivery and closes the devices (CLOSEPORT); a read waiting
        on another thread returns, and blocks() ends."""
        self._open = False
        self.lib.CLOSEPORT()
        if self._callback is not None:
            self.lib.INITIALISE(SampleCallback())  # the null callback
            self._callback = None

    def read_samples(self, max_samples: int = 4096, timeout_ms: int = 100) -> Tuple[Any, Any]:
        """Up to max_samples from the queue, oldest first, waiting up to
        timeout_ms for the first: (channels, values) as numpy arrays (int32,
        float32) when numpy is there, else as array objects ('i', 'f')."""
        if numpy is not None:
            channels = numpy.empty(max_samples, dtype=numpy.int32)
            values = numpy.empty(max_samples, dtype=numpy.float32)
            n = self._check("READSAMPLES", self.lib.READSAMPLES(
                channels.ctypes.data_as(ctypes.POINTER(ctypes.c_int32)),
                values.ctypes.data_as(ctypes.POINTER(ctypes.c_float)), max_samples, timeout_ms))
            return channels[:n], values[:n]
        channel_block = (ctypes.c_int32 * max_samples)()
        value_block = (ctypes.c_float * max_samples)()
        n = self._check("READSAMPLES", self.lib.READSAMPLES(channel_block, value_block, max_samples, timeout_ms))
        channels = array.array("i", bytes(channel_block)[:n * 4]) if n else array.array("i")
        values = array.array("f", bytes(value_block)[:n * 4]) if n else array.array("f")
        return channels, values

    def read_block(self, max: int = 4096, timeout_ms: int = 100) -> Entries:
        """Up to `max` of the oldest entries in the queue, samples and
        events of every streaming device in stream order, waiting up to
        timeout_ms for the first (READBLOCK): Entries, empty when none came
        in time. Needs the queue mode and numpy."""
        if numpy is None:
            raise ImportError("Zarnik.read_block needs numpy")
        if max < 1:
            raise ValueError("read_block: max must be 1 or more, not %r" % (max,))
        entries = _empty_entries(max)
        n = self._read_into(entries, max, timeout_ms)
        return entries[:n]

    def read_blocks(self, max: int = 4096, timeout_ms: int = 100) -> Iterator[Entries]:
        """The queue as Entries of one read_block() each, never empty, until
        close(); break out of the loop to stop sooner."""
        while self._open:
            entries = self.read_block(max, timeout_ms)
            if len(entries):
                yield entries

    def _read_into(self, entries: Entries, max: int, timeout_ms: int) -> int:
        """One READBLOCK into the arrays of `entries`; the count."""
        return self._check("READBLOCK", self.lib.READBLOCK(
            entries.devices.ctypes.data_as(ctypes.POINTER(ctypes.c_int32)),
            entries.channels.ctypes.data_as(ctypes.POINTER(ctypes.c_int32)),
            entries.values.ctypes.data_as(ctypes.POINTER(ctypes.c_float)),
            entries.counts.ctypes.data_as(ctypes.POINTER(ctypes.c_int64)),
            entries.times.ctypes.data_as(ctypes.POINTER(ctypes.c_double)), max, timeout_ms))

    def _take(self, timeout_ms: int) -> Tuple["numpy.ndarray", ...]:
        """One READBLOCK into read()'s buffers: copies of device 1's
        samples that came (channels, values, counts, times); the rest of
        the entries, events and other devices' samples, are passed over."""
        if self._buffers is None:
            self._buffers = _empty_entries(_READ_MAX)
        got = self._buffers[:self._read_into(self._buffers, _READ_MAX, timeout_ms)]
        mine = (got.devices == 1) & (got.channels != 0)
        return got.channels[mine], got.values[mine], got.counts[mine], got.times[mine] + self._clock_offset

    @overload
    def read(self, what: str) -> float: ...

    @overload
    def read(self, what: float) -> Block: ...

    def read(self, what: Union[str, float]) -> Union[float, Block]:
        """read(seconds): device 1's samples that come from the queue over
        the next `seconds` (and those it held already, oldest first) as a
        Block of whole rows, eight channels with the time of each. Reads
        join without a seam: a row the device has not finished when the
        time is up is completed by the next read. 0 takes what the queue
        holds and does not wait. Other devices' samples and the events are
        passed over (read_block() has them). Needs the queue mode and numpy.

        read(name) with a text is read_setting(name), as before."""
        if isinstance(what, str):
            return self.read_setting(what)
        return self._read_rows(what)

    def _read_rows(self, seconds: float) -> Block:
        """read(seconds)."""
        if numpy is None:
            raise ImportError("Zarnik.read needs numpy")
        if not seconds >= 0 or math.isinf(seconds):
            raise ValueError("read: seconds must be a finite number >= 0, not %r" % (seconds,))
        end = time.perf_counter() + seconds
        parts = [list(part) for part in self._carried]  # channels, values, counts, times
        while True:
            left_ms = int(math.ceil((end - time.perf_counter()) * 1000))
            taken = self._take(max(0, min(_WAIT_MS, left_ms)))
            if len(taken[0]):
                for part, piece in zip(parts, taken):
                    part.append(piece)
            if time.perf_counter() >= end or not self._open:
                break
        lost = int(self.lib.LOSTSAMPLES())
        return self._rows(parts, lost)

    def _rows(self, parts: list, lost: int) -> Block:
        """The samples (lists of pieces of channels, values, counts and
        times) as rows; the last row, if the device may still add to it,
        is carried to the next read."""
        kinds = (numpy.int32, numpy.float32, numpy.int64, numpy.float64)
        c, v, n, t = (numpy.concatenate(part) if part else numpy.empty(0, kind) for part, kind in zip(parts, kinds))
        rows = _rows_of(c, n)
        count = int(rows[-1]) + 1 if len(rows) else 0
        # A row ends at channel 8, or where the next begins: one that ends
        # lower may still grow (fewer channels streaming, or the rest of
        # the round not here yet), so it waits for the next read.
        if count and c[-1] != CHANNELS:
            open_from = int(numpy.searchsorted(rows, count - 1))
            self._carried = tuple((whole[open_from:],) for whole in (c, v, n, t))
            c, v, n, t, rows = c[:open_from], v[:open_from], n[:open_from], t[:open_from], rows[:open_from]
            count -= 1
        else:
            self._carried = ((), (), (), ())
        table = numpy.full((count, CHANNELS), numpy.nan, dtype=numpy.float32)
        valid = (c >= 1) & (c <= CHANNELS)
        table[rows[valid], c[valid] - 1] = v[valid]
        last = numpy.append(numpy.flatnonzero(numpy.diff(rows)), len(rows) - 1) if count else []
        times = t[last]  # when the device sent each row's last sample
        return Block(values=table, times=times, lost=lost)

    def blocks(self, seconds: float = 0.1) -> Iterator[Block]:
        """The stream as Blocks of `seconds` each (read(seconds)), until
        close(); break out of the loop to stop sooner."""
        while self._open:
            yield self._read_rows(seconds)

    def lost_samples(self) -> int:
        """Samples a full queue dropped since the last call (LOSTSAMPLES)."""
        return int(self.lib.LOSTSAMPLES())

    def device_count(self) -> int:
        """The ZRK devices open (DEVICECOUNT)."""
        return int(self.lib.DEVICECOUNT())

    # Commands to device 1: between command_mode() and execute("RST").
    def command_mode(self) -> None:
        """Puts device 1 into command mode (COMMANDMODE); the stream stops
        until execute("RST")."""
        self._check("COMMANDMODE", self.lib.COMMANDMODE())

    def read_setting(self, name: str) -> float:
        """Device 1's value of `name` (READCOMMAND: sends "name?")."""
        value = ctypes.c_float()
        self._check("READCOMMAND " + name, self.lib.READCOMMAND(command_text(name), ctypes.byref(value)))
        return value.value

    def write(self, name: str, value: float) -> None:
        """Sets device 1's `name` to `value` (WRITECOMMAND: "name=value")."""
        self._check("WRITECOMMAND " + name, self.lib.WRITECOMMAND(command_text(name), value))

    def execute(self, text: str) -> None:
        """Sends a command to device 1 (EXECUTECOMMAND); "RST" restarts the
        stream."""
        self._check("EXECUTECOMMAND " + text, self.lib.EXECUTECOMMAND(command_text(text)))

    def config_cal(self) -> None:
        """Reads device 1's calibration again (CONFIGCAL), after GAIN or
        OFFS changed."""
        self._check("CONFIGCAL", self.lib.CONFIGCAL())

    # Commands to device 1..4 (device 1: as the calls above). The empty
    # command, execute_to(device, ""), puts a device into command mode;
    # execute_to(device, "RST") starts its stream again.
    def read_setting_to(self, device: int, name: str) -> float:
        """Device `device`'s value of `name` (READCOMMANDTO: sends
        "name?"); ZarnikError -200 for a device that is not open."""
        value = ctypes.c_float()
        self._check("READCOMMANDTO %d %s" % (device, name),
                    self.lib.READCOMMANDTO(device, command_text(name), ctypes.byref(value)))
        return value.value

    def write_to(self, device: int, name: str, value: float) -> None:
        """Sets device `device`'s `name` to `value` (WRITECOMMANDTO:
        "name=value")."""
        self._check("WRITECOMMANDTO %d %s" % (device, name),
                    self.lib.WRITECOMMANDTO(device, command_text(name), value))

    def execute_to(self, device: int, text: str) -> None:
        """Sends a command to device `device` (EXECUTECOMMANDTO)."""
        self._check("EXECUTECOMMANDTO %d %s" % (device, text),
                    self.lib.EXECUTECOMMANDTO(device, command_text(text)))
