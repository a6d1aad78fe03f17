"""The ZRK driver for Python, through ctypes: Zarnik64.dll / Zarnik32.dll on
Windows, libzarnik.so on Linux.

    import zarnik
    with zarnik.Zarnik() as zrk:           # the driver this package carries
        zrk.open()                         # the queue mode: no callback, no loop
        zrk.command_mode()
        gain = zrk.read_setting("GAIN")
        zrk.execute("RST")
        block = zrk.read(2.0)              # two seconds of the stream
        block.values                       # (rows, 8) float32, one column per channel
        block.times                        # (rows,) float64: when each row came
        for block in zrk.blocks(0.1):      # the stream, a tenth of a second at a time
            ...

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
from typing import Any, Callable, Iterator, Optional, Tuple, Union, overload

try:
    import numpy
except ImportError:  # read_samples then gives array objects; read() and blocks() need numpy
    numpy = None  # type: ignore[assignment]

__version__ = "2.1"

__all__ = ["Zarnik", "ZarnikError", "Block", "SampleCallback", "CHANNELS", "load_driver", "driver_name",
           "command_text", "bundled_folder"]

CHANNELS = 8
"""Channels of a ZRK device, numbered 1..8: the columns of Block.values."""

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
)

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


def _rows_of(channels: "numpy.ndarray") -> "numpy.ndarray":
    """The row each sample belongs to (0, 1, ...), the first sample
    beginning one: channels cycle 1..8 in stream order, so a sample whose
    channel is not above the one before it begins a row."""
    begins = numpy.ones(len(channels), dtype=numpy.int64)
    begins[1:] = channels[1:] <= channels[:-1]
    return numpy.cumsum(begins) - 1


# Without numpy the module still loads (read_samples gives array objects);
# only read() and blocks() make blocks.
_BlockBase: Any = numpy.ndarray if numpy is not None else object


class Block(_BlockBase):  # type: ignore[misc,valid-type]
    """Samples of device 1 as rows: a (rows, 8) float32 array, one row per
    round of the device over its channels, one column per channel, with
    the time of each row.

    `block[r, c - 1]` is channel c's sample of row r (calibrated); NaN where
    the row has none (a channel the device does not stream, or a sample the
    queue dropped). `times[r]` is when the row's last sample came to the
    host, in seconds on time.perf_counter()'s clock (float64): the arrival
    of the driver's read, so rows of one read share it and it jitters by
    the driver's 3 ms poll. `lost` counts the samples a full queue dropped
    while the block was read (LOSTSAMPLES). An index or a slice of a block
    is a plain array (its rows' times are `times[...]` of the same index).
    """

    times: "numpy.ndarray"
    """(rows,) float64: seconds on time.perf_counter()'s clock when each row came."""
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


class Zarnik:
    """The driver with its results checked.

    open() selects the queue mode, in which read(seconds), blocks() and
    read_samples() take the samples; open(on_sample=f) the cross-thread
    mode with f(channel, value) called on a driver thread (ctypes takes the
    interpreter lock for it; keep it short). close() ends delivery; the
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
        # read()'s buffers, and the samples of a row the last read left
        # open: the next read completes it, so reads join without a seam.
        self._channels: Optional["numpy.ndarray"] = None
        self._values: Optional["numpy.ndarray"] = None
        self._carried: Tuple[Any, Any, Any] = ((), (), ())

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
            if what == "READSAMPLES" and not self._queue_mode:
                hint = "the queue mode reads samples: open() without on_sample"
            raise ZarnikError(what, result, self.result_text(result), hint)
        return result

    def result_text(self, code: int) -> str:
        """The driver's words for a result code (RESULTTEXT)."""
        return self.lib.RESULTTEXT(code).decode("ascii", "replace")

    def version(self) -> float:
        """The driver's version (VERSION), 2.1."""
        return float(self.lib.VERSION())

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
        self._carried = ((), (), ())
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

    def _take(self, timeout_ms: int) -> Tuple["numpy.ndarray", "numpy.ndarray"]:
        """One READSAMPLES into read()'s buffers: copies of what came."""
        if self._channels is None or self._values is None:
            self._channels = numpy.empty(_READ_MAX, dtype=numpy.int32)
            self._values = numpy.empty(_READ_MAX, dtype=numpy.float32)
        n = self._check("READSAMPLES", self.lib.READSAMPLES(
            self._channels.ctypes.data_as(ctypes.POINTER(ctypes.c_int32)),
            self._values.ctypes.data_as(ctypes.POINTER(ctypes.c_float)), _READ_MAX, timeout_ms))
        return self._channels[:n].copy(), self._values[:n].copy()

    @overload
    def read(self, what: str) -> float: ...

    @overload
    def read(self, what: float) -> Block: ...

    def read(self, what: Union[str, float]) -> Union[float, Block]:
        """read(seconds): the samples of the next `seconds` as a Block, rows
        of eight channels with the time of each (see read_block).

        read(name) with a text is read_setting(name), as before."""
        if isinstance(what, str):
            return self.read_setting(what)
        return self.read_block(what)

    def read_block(self, seconds: float) -> Block:
        """The samples that come from the queue over the next `seconds`
        (and those it held already, oldest first) as a Block of whole rows.

        Reads follow each other without a seam: a row the stream has not
        finished when the time is up is completed by the next read. 0 takes
        what the queue holds and does not wait. Needs the queue mode and
        numpy."""
        if numpy is None:
            raise ImportError("Zarnik.read_block needs numpy")
        if not seconds >= 0 or math.isinf(seconds):
            raise ValueError("read: seconds must be a finite number >= 0, not %r" % (seconds,))
        end = time.perf_counter() + seconds
        channels, values, arrivals = [list(part) for part in self._carried]
        while True:
            left_ms = int(math.ceil((end - time.perf_counter()) * 1000))
            c, v = self._take(max(0, min(_WAIT_MS, left_ms)))
            now = time.perf_counter()
            if len(c):
                channels.append(c)
                values.append(v)
                arrivals.append(numpy.full(len(c), now))
            if now >= end or not self._open:
                break
        lost = int(self.lib.LOSTSAMPLES())
        return self._rows(channels, values, arrivals, lost)

    def _rows(self, channels: list, values: list, arrivals: list, lost: int) -> Block:
        """The samples as rows; the last row, if the device may still add
        to it, is carried to the next read."""
        c = numpy.concatenate(channels) if channels else numpy.empty(0, numpy.int32)
        v = numpy.concatenate(values) if values else numpy.empty(0, numpy.float32)
        t = numpy.concatenate(arrivals) if arrivals else numpy.empty(0, numpy.float64)
        rows = _rows_of(c)
        count = int(rows[-1]) + 1 if len(rows) else 0
        # A row ends at channel 8, or where the next begins: one that ends
        # lower may still grow (fewer channels streaming, or the rest of
        # the round not here yet), so it waits for the next read.
        if count and c[-1] != CHANNELS:
            open_from = int(numpy.searchsorted(rows, count - 1))
            self._carried = ((c[open_from:],), (v[open_from:],), (t[open_from:],))
            c, v, t, rows = c[:open_from], v[:open_from], t[:open_from], rows[:open_from]
            count -= 1
        else:
            self._carried = ((), (), ())
        table = numpy.full((count, CHANNELS), numpy.nan, dtype=numpy.float32)
        valid = (c >= 1) & (c <= CHANNELS)
        table[rows[valid], c[valid] - 1] = v[valid]
        last = numpy.append(numpy.flatnonzero(numpy.diff(rows)), len(rows) - 1) if count else []
        times = t[last].astype(numpy.float64)  # the arrival of each row's last sample
        return Block(values=table, times=times, lost=lost)

    def blocks(self, seconds: float = 0.1) -> Iterator[Block]:
        """The stream as Blocks of `seconds` each (read_block), until
        close(); break out of the loop to stop sooner."""
        while self._open:
            yield self.read_block(seconds)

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
