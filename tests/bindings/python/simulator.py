"""The simulator's control exports (sim/zrksim.h) for the binding tests.

The driver finds the simulator as libftd2xx.so on the library search path
(the test sets LD_LIBRARY_PATH to its folder); loaded here by the same
path, it is the same library, so SIM_ calls script the devices the driver
talks to.
"""
import ctypes
import os

DEVICE = b"ZRK-8 USB demo unit"
LINE_RATE = 15360.0  # frames/s: 921,600 baud, 6-byte frames
ALL_CHANNELS = 0xFF
WAVE_SEQUENCE = 0
DELIVERY_BRIDGE = 0

_SIGNATURES = {
    "SIM_Reset": (None, ()),
    "SIM_AddDevice": (ctypes.c_int, (ctypes.c_char_p,)),
    "SIM_Unplug": (ctypes.c_int, (ctypes.c_int,)),
    "SIM_Replug": (ctypes.c_int, (ctypes.c_int,)),
    "SIM_StreamStart": (ctypes.c_int,
                        (ctypes.c_int, ctypes.c_double, ctypes.c_uint32, ctypes.c_int, ctypes.c_uint64)),
    "SIM_StreamStop": (ctypes.c_int, (ctypes.c_int,)),
    "SIM_StreamSent": (ctypes.c_uint64, (ctypes.c_int,)),
    "SIM_GetSetting": (ctypes.c_int, (ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint32)),
    "SIM_LogIdlePolls": (None, (ctypes.c_int,)),
    "SIM_SetReply": (ctypes.c_int, (ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint32,
                                    ctypes.c_uint32)),
    "SIM_SetClock": (ctypes.c_int, (ctypes.c_int, ctypes.c_double, ctypes.c_double)),
    "SIM_Now": (ctypes.c_double, ()),
    "SIM_FrameSendTime": (ctypes.c_int, (ctypes.c_int, ctypes.c_uint64, ctypes.POINTER(ctypes.c_double))),
    "SIM_StepAt": (ctypes.c_int, (ctypes.c_uint32, ctypes.c_double, ctypes.c_float)),
}


class Simulator:
    def __init__(self, path=None):
        path = path or os.environ["ZRK_SIM_LIBRARY"]
        self.lib = ctypes.CDLL(path)
        for name, (restype, argtypes) in _SIGNATURES.items():
            function = getattr(self.lib, name)
            function.restype = restype
            function.argtypes = list(argtypes)

    def __getattr__(self, name):
        return getattr(self.lib, "SIM_" + name)

    def send_time(self, device, frame):
        """When the device truly sent frame `frame` of its stream (counted
        from its SIM_StreamStart), on SIM_Now's clock: the driver's."""
        seconds = ctypes.c_double()
        assert self.lib.SIM_FrameSendTime(device, int(frame), ctypes.byref(seconds)) == 0, (device, frame)
        return seconds.value

    def setting(self, device, name):
        """What the device stored under `name`, or None."""
        out = ctypes.create_string_buffer(128)
        n = self.lib.SIM_GetSetting(device, name.encode("utf-8"), out, len(out))
        return None if n < 0 else out.value.decode("utf-8")
