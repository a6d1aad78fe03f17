"""The ZRK driver for Python, through ctypes: Zarnik64.dll / Zarnik32.dll on
Windows, libzarnik.so on Linux.

    import zarnik
    with zarnik.Zarnik(r"C:\\lab\\zrk\\x64") as zrk:   # or "/opt/zrk/lib" on Linux
        zrk.open(queue=0)                  # the queue mode: no callback, no loop
        zrk.command_mode()
        gain = zrk.read("GAIN")
        zrk.execute("RST")
        channels, values = zrk.read_samples(4096, timeout_ms=100)

On Windows the interpreter's bitness decides the DLL: 64-bit Python loads
Zarnik64.dll, 32-bit Python Zarnik32.dll, whose exports and callback are
stdcall (WinDLL and WINFUNCTYPE). On Linux libzarnik.so has the C calling
convention (CDLL and CFUNCTYPE). Integer results have pointer width
(c_ssize_t); VERSION returns and WRITECOMMAND takes a 32-bit float.
A result below 0 raises ZarnikError, which carries the code and the
driver's RESULTTEXT.

Command texts go to the driver as NUL-terminated UTF-16 on every system.
ctypes' c_wchar_p would do on Windows, but on Linux wchar_t is 32 bits
wide, and the driver would read "RST" as "R".

ftd2xx.dll is found in the application folder (python.exe's), in System32,
or in a folder added with os.add_dll_directory: the driver's folder is
added here, so a copy of ftd2xx.dll may sit beside the driver. On Linux
libzarnik.so loads libftd2xx.so from its own folder, else from the
system's library search path (LD_LIBRARY_PATH, /usr/local/lib, ...).
"""

import array
import ctypes
import os
import struct
import sys

try:
    import numpy
except ImportError:  # read_samples then gives array objects
    numpy = None

__all__ = ["Zarnik", "ZarnikError", "SampleCallback", "load_driver", "driver_name", "command_text"]

Result = ctypes.c_ssize_t  # intptr_t

if sys.platform == "win32":
    _Library = ctypes.WinDLL  # stdcall on 32-bit; one convention on 64-bit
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


def driver_name():
    """Zarnik64.dll or Zarnik32.dll by the interpreter's bitness on Windows,
    libzarnik.so elsewhere."""
    if sys.platform != "win32":
        return "libzarnik.so"
    return "Zarnik64.dll" if struct.calcsize("P") == 8 else "Zarnik32.dll"


def command_text(text):
    """`text` as the driver takes it: UTF-16 (little-endian, as both
    systems' processors are) with a 16-bit NUL after it."""
    return text.encode("utf-16-le") + b"\0\0"


def _library_folder():
    """Where the driver sits below the SDK's top."""
    if sys.platform != "win32":
        return "lib"
    return "x64" if struct.calcsize("P") == 8 else "x86"


def load_driver(folder, name=None):
    """Loads the driver from `folder` (the driver's folder, or the SDK's top,
    whose x64 or x86 folder, lib on Linux, then holds it) with every export
    typed."""
    folder = os.path.abspath(folder)
    name = name or driver_name()
    sub = os.path.join(folder, _library_folder())
    if not os.path.isfile(os.path.join(folder, name)) and os.path.isfile(os.path.join(sub, name)):
        folder = sub
    added = None
    if hasattr(os, "add_dll_directory"):
        added = os.add_dll_directory(folder)  # for ftd2xx.dll beside the driver (Python 3.8+)
    lib = _Library(os.path.join(folder, name))
    lib.added_directory = added  # the folder stays added while the driver is loaded
    for export, restype, argtypes in EXPORTS:
        function = getattr(lib, export)
        function.restype = restype
        function.argtypes = list(argtypes)
    return lib


class ZarnikError(Exception):
    """A driver result below 0; `code` and the driver's `text` of it."""

    def __init__(self, what, code, text):
        super().__init__("%s: %d (%s)" % (what, code, text))
        self.what, self.code, self.text = what, code, text


class Zarnik:
    """The driver with its results checked.

    open(queue=N) selects the queue mode (0: the default queue), open(on_sample=f)
    the cross-thread mode with f(channel, value) called on a driver thread
    (ctypes takes the interpreter lock for it; keep it short). close() ends
    delivery; the callback object is kept until then, as the driver calls it
    until CLOSEPORT and INITIALISE(NULL) have returned.
    """

    def __init__(self, folder, name=None):
        self.lib = load_driver(folder, name)
        self._callback = None  # referenced while the driver may call it

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _check(self, what, result):
        if result < 0:
            raise ZarnikError(what, result, self.result_text(result))
        return result

    def result_text(self, code):
        return self.lib.RESULTTEXT(code).decode("ascii", "replace")

    def version(self):
        return self.lib.VERSION()

    def open(self, queue=None, on_sample=None):
        """Opens the devices; the device count."""
        if queue is not None:
            self._check("SETQUEUEMODE", self.lib.SETQUEUEMODE(queue))
        elif on_sample is not None:
            self._callback = SampleCallback(on_sample)
            self.lib.SETCROSSTHREADCALLBACK()
            self.lib.INITIALISE(self._callback)
        self._check("OPENPORT", self.lib.OPENPORT())
        return self.lib.DEVICECOUNT()

    def close(self):
        self.lib.CLOSEPORT()
        if self._callback is not None:
            self.lib.INITIALISE(SampleCallback())  # the null callback
            self._callback = None

    def read_samples(self, max_samples=4096, timeout_ms=100):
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

    def lost_samples(self):
        return self.lib.LOSTSAMPLES()

    def device_count(self):
        return self.lib.DEVICECOUNT()

    # Commands to device 1: between command_mode() and execute("RST").
    def command_mode(self):
        self._check("COMMANDMODE", self.lib.COMMANDMODE())

    def read(self, name):
        value = ctypes.c_float()
        self._check("READCOMMAND " + name, self.lib.READCOMMAND(command_text(name), ctypes.byref(value)))
        return value.value

    def write(self, name, value):
        self._check("WRITECOMMAND " + name, self.lib.WRITECOMMAND(command_text(name), value))

    def execute(self, text):
        self._check("EXECUTECOMMAND " + text, self.lib.EXECUTECOMMAND(command_text(text)))

    def config_cal(self):
        self._check("CONFIGCAL", self.lib.CONFIGCAL())
