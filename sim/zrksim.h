/* Control interface of the ZRK device simulator.
 *
 * The simulator is a stand-in ftd2xx.dll: it answers the D2XX calls over a
 * model of attached FTDI devices, and these extra exports let a test or a
 * host developer script those devices: attach and unplug them, make calls
 * fail, feed bytes into a receive queue, answer commands, stream frames,
 * and read back a log of every D2XX call.
 *
 * Load the same ftd2xx.dll the driver loads (GetModuleHandleW(L"ftd2xx.dll")
 * after the driver is loaded, or LoadLibraryW with its path before) and look
 * the functions up with GetProcAddress; sim/zrksim_client.h does that.
 *
 * Devices are numbered from 1 in the order they were added; the number
 * stays with the device across unplug and replug. The enumeration order of
 * FT_CreateDeviceInfoList is the order of addition among attached devices.
 *
 * Every function below is exported by the name of its typedef without the
 * _t (SIM_Reset_t -> "SIM_Reset"), undecorated, with the calling convention
 * of ZRKSIM_CALL.
 */
#ifndef ZRKSIM_H
#define ZRKSIM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32) && !defined(_WIN64)
#define ZRKSIM_CALL __stdcall
#else
#define ZRKSIM_CALL
#endif

/* D2XX status values, as FTDI numbers them. */
enum {
  SIM_FT_OK = 0,
  SIM_FT_INVALID_HANDLE = 1,
  SIM_FT_DEVICE_NOT_FOUND = 2,
  SIM_FT_DEVICE_NOT_OPENED = 3,
  SIM_FT_IO_ERROR = 4,
  SIM_FT_INSUFFICIENT_RESOURCES = 5,
  SIM_FT_INVALID_PARAMETER = 6,
  SIM_FT_INVALID_BAUD_RATE = 7,
  SIM_FT_OTHER_ERROR = 18
};

/* One D2XX call as the simulator saw it. */
typedef struct SimCall {
  uint32_t seq;       /* 1, 2, ... since the last reset or log clear */
  char fn[32];        /* "FT_Write" */
  int32_t device;     /* device number the call addressed, 0 if none */
  uint64_t handle;    /* handle argument (0 when the call takes none) */
  uint64_t args[4];   /* scalar arguments after the handle, in order;
                         (pointer arguments are left out);
                         FT_Open/FT_GetDeviceInfoDetail: args[0] = index;
                         FT_OpenEx: args[0] = flags;
                         FT_Open/FT_OpenEx: args[1] = handle issued
                         (0 when the call failed);
                         FT_Read/FT_Write: args[0] = bytes asked */
  uint32_t status;    /* status returned */
  uint32_t count;     /* FT_Read/FT_Write: bytes moved;
                         FT_GetQueueStatus/FT_CreateDeviceInfoList: the
                         count reported; FT_Open: 0 */
  uint32_t dataLen;   /* bytes kept in data (at most 80) */
  uint8_t data[80];   /* FT_Write: the first bytes passed (kept also
                         when the call fails); FT_Read: the first
                         bytes read */
  uint32_t badHandle; /* 1 when the handle was closed or never issued */
  uint32_t thread;    /* id of the calling thread */
} SimCall;

/* Returns everything to no devices, empty log, no faults, default replies,
   no stream. */
typedef void(ZRKSIM_CALL *SIM_Reset_t)(void);

/* Attaches a device with this description (8-bit text); returns its number. */
typedef int(ZRKSIM_CALL *SIM_AddDevice_t)(const char *description);
/* Unplug: the device leaves the enumeration; calls on its open handle fail
   with FT_IO_ERROR (FT_Close still succeeds). Replug: it is listed again
   (at its place in the order of addition) and FT_Open gives a new handle;
   the old handle stays dead. Both return 0, or -1 for an unknown device.
   Unplugging empties the receive queue, drops replies still on their way
   and pauses the device's stream; replug resumes the stream where it
   stopped (same sequence, no catch-up burst). Bytes pushed while the
   device is unplugged are discarded. */
typedef int(ZRKSIM_CALL *SIM_Unplug_t)(int device);
typedef int(ZRKSIM_CALL *SIM_Replug_t)(int device);

/* Makes a D2XX function fail with `status`. device 0 matches any device
   (and calls that address none). nth 0 fails every matching call from now
   on; nth k > 0 fails only the k-th matching call from now on. A failing
   call returns `status` without doing its work; outputs it would set are
   left untouched. Several faults may be armed at once. */
typedef int(ZRKSIM_CALL *SIM_FailCall_t)(const char *fn, int device, int nth, uint32_t status);
/* The nth (0 = every) FT_Read on the device returns at most maxBytes. */
typedef int(ZRKSIM_CALL *SIM_ShortRead_t)(int device, int nth, uint32_t maxBytes);
/* The nth (0 = every) FT_Read on the device does its normal work (moves
   bytes, reports the count) but returns `status`, e.g. FT_IO_ERROR with
   data. For SIM_ShortRead and SIM_ReadStatus, device 0 matches any device
   and nth counts as for SIM_FailCall. SIM_FailCall, SIM_ShortRead and
   SIM_ReadStatus return 0, or -1 for a negative nth or (SIM_FailCall) a
   null or unknown function name. */
typedef int(ZRKSIM_CALL *SIM_ReadStatus_t)(int device, int nth, uint32_t status);
/* Removes the faults of SIM_FailCall, SIM_ShortRead, SIM_ReadStatus and
   the delays of SIM_SetCallDelay. */
typedef void(ZRKSIM_CALL *SIM_ClearFaults_t)(void);
/* Each call of fn (any device) spends this many microseconds inside the
   simulator, to widen race windows in tests; 0 removes it. The time is
   spent outside the simulator's lock, with the call counted as in flight
   on its handle. Returns 0, or -1 for a null or unknown function name. */
typedef int(ZRKSIM_CALL *SIM_SetCallDelay_t)(const char *fn, uint32_t micros);

/* Receive queue (device to host). Bytes pushed are available at once,
   whatever the delivery below: they join the queue as if the bridge had
   just handed them over, ahead of what the device is still sending.
   The queue holds at most `limit` bytes (default 1 MiB); bytes beyond are
   dropped and counted. SIM_Push returns the bytes kept. A limit below the
   bytes already queued drops none of them; only later arrivals. */
typedef uint32_t(ZRKSIM_CALL *SIM_Push_t)(int device, const void *bytes, uint32_t n);
typedef uint32_t(ZRKSIM_CALL *SIM_QueueBytes_t)(int device);
typedef int(ZRKSIM_CALL *SIM_SetQueueLimit_t)(int device, uint32_t limit);
typedef uint64_t(ZRKSIM_CALL *SIM_Dropped_t)(int device);

/* How what a device sends reaches its receive queue.
   SIM_DELIVERY_BRIDGE (the default) times it as a full-speed FTDI bridge
   does: the device sends at its line rate of 92,160 bytes/s (921600 baud,
   on its own crystal: SIM_SetClock's ppm applies to the line too),
   the bridge buffers what arrives and hands the host a packet of at most
   62 bytes as soon as 62 wait, or when the latency timer of
   FT_SetLatencyTimer (16 ms until set) runs out with bytes waiting. A
   reply and the stream frames right behind it share a packet.
   jitterMicros > 0 delays each packet by a further 0..jitterMicros (a busy
   USB host), keeping their order.
   SIM_DELIVERY_IMMEDIATE puts replies and frames into the queue at once,
   whole, for tests that check exact queue contents; bytes still on their
   way move into the queue when it is selected.
   device 0 sets every device and the devices added later (until
   SIM_Reset, which restores the bridge timing without jitter). Returns 0,
   or -1 for an unknown device or mode. */
enum { SIM_DELIVERY_BRIDGE = 0, SIM_DELIVERY_IMMEDIATE = 1 };
typedef int(ZRKSIM_CALL *SIM_SetDelivery_t)(int device, int delivery, uint32_t jitterMicros);

/* Command replies. A frame written with FT_Write ("!001:" + command + CR
   + 0x00) is answered like a ZRK device: by a scripted reply for exactly
   that command if one is set, else by the default personality:
     "NAME=VALUE"  stores VALUE under NAME, answers CR
     "NAME?"       answers the stored VALUE + CR, or "?" CR when unknown
                   (GAIN is preset to "2.0", OFFS to "0.5")
     "RST"         answers CR
     ""            (the empty command) answers CR
     anything else answers "?" CR
   A scripted reply is `n` raw bytes sent `delayMs` after the write, split
   into `pieces` parts that arrive 5 ms apart (pieces 0 or 1: one part).
   n == 0 with SIM_SILENT as delayMs means the device never answers.
   Default replies are sent at once, in one part. device 0 sets the reply for
   every device (a device's own reply for the command wins). Returns 0, or
   -1 for an unknown device or a null command. */
#define SIM_SILENT 0xFFFFFFFFu
typedef int(ZRKSIM_CALL *SIM_SetReply_t)(int device, const char *command, const void *reply, uint32_t n,
                                         uint32_t delayMs, uint32_t pieces);
/* Reads a stored setting into out (NUL-terminated, cut to cap - 1 bytes);
   returns the full length of the value, or -1 when unknown. */
typedef int(ZRKSIM_CALL *SIM_GetSetting_t)(int device, const char *name, char *out, uint32_t cap);

/* Stream generator: the device sends frames at framesPerSecond (paced by
   the clock, each frame sent when it falls due), cycling over the channels
   in channelMask (bit 0 = channel 1).
   SIM_WAVE_SEQUENCE: the k-th frame of a channel carries the value k
   (0, 1, 2, ... exact in a float up to 2^24). SIM_WAVE_DEMO: each channel
   a distinct waveform (sine, square, triangle, saw, ... of its own
   frequency and amplitude). maxFrames 0 runs until stopped, else stops
   after that many frames. Starting again restarts the sequence at 0.
   Returns 0, or -1 for an unknown device, a rate that is not positive,
   a mask with no channel or with bits above channel 8, or an unknown wave.
   No thread runs the stream: every D2XX call and every control call that
   reads or changes the device first works out what it sent since the
   last look, so a host that looks away for a while finds all of it (up to
   the queue's limit), as from a real device. */
enum { SIM_WAVE_SEQUENCE = 0, SIM_WAVE_DEMO = 1 };
typedef int(ZRKSIM_CALL *SIM_StreamStart_t)(int device, double framesPerSecond, uint32_t channelMask, int wave,
                                            uint64_t maxFrames);
typedef int(ZRKSIM_CALL *SIM_StreamStop_t)(int device);
/* Frames generated so far (pushed, whether or not the queue dropped them). */
typedef uint64_t(ZRKSIM_CALL *SIM_StreamSent_t)(int device);
/* The device sends `frames` frames of the same sequence at once (a burst:
   under the bridge timing they cross the line at its rate); they count
   in SIM_StreamSent and towards maxFrames' stop, and the paced frames go on
   after them. Before any SIM_StreamStart the sequence is SIM_WAVE_SEQUENCE
   on channel 1 at 1000 frames/s. -1 for an unknown or unplugged device. */
typedef int(ZRKSIM_CALL *SIM_StreamBurst_t)(int device, uint64_t frames);
/* Each device streams on its own clock: a crystal `ppm` parts per million
   fast (negative: slow; -10000..10000), so that its true frame rate is
   framesPerSecond * (1 + ppm / 1e6), and a schedule that starts
   offsetMicros (0..1e6) after the stream's start, as two devices never
   send in phase. Taken at the next SIM_StreamStart of the device (a
   scenario's clock statement comes before its streams). Returns 0, or -1
   for an unknown device or a value out of range. */
typedef int(ZRKSIM_CALL *SIM_SetClock_t)(int device, double ppm, double offsetMicros);
/* The simulator's clock now, in seconds: QueryPerformanceCounter's count
   over its frequency on Windows, CLOCK_MONOTONIC on Linux. Frame send
   times and steps are on this clock. */
typedef double(ZRKSIM_CALL *SIM_Now_t)(void);
/* When the device sent frame `frame` of its stream (0 = the first frame
   since SIM_StreamStart, counted as SIM_StreamSent counts), in seconds on
   SIM_Now's clock: the instant its schedule had the frame due, when the
   device measured the sample and began to send it (a burst's frames: the
   burst's instant). Returns 0, or -1 for an unknown device, a null
   pointer, a frame not sent yet, or one too old to be kept (the newest
   32768 changes of pace are kept: starts, replugs, bursts). */
typedef int(ZRKSIM_CALL *SIM_FrameSendTime_t)(int device, uint64_t frame, double *seconds);
/* One physical step seen by several devices at the same instant: from
   atSeconds (SIM_Now's clock) on, every value the devices in deviceMask
   (bit 0 = device 1) measure is `delta` higher, on every channel and wave;
   a frame carries the step exactly when its send time is at or after the
   instant. Steps add up and last until SIM_Reset. Returns 0, or -1 for a
   mask with no device or an unknown one, or a value that is not finite. */
typedef int(ZRKSIM_CALL *SIM_StepAt_t)(uint32_t deviceMask, double atSeconds, float delta);
/* Encodes one frame for (channel 1..8, value) into out[6]. */
typedef void(ZRKSIM_CALL *SIM_EncodeFrame_t)(int channel, float value, uint8_t *out);

/* The call log: every D2XX call in order (a ring of the last 200000). */
typedef uint32_t(ZRKSIM_CALL *SIM_LogCount_t)(void);
/* index 0 is the oldest entry kept; returns 0, or -1 when index >= count. */
typedef int(ZRKSIM_CALL *SIM_LogGet_t)(uint32_t index, SimCall *out);
typedef void(ZRKSIM_CALL *SIM_LogClear_t)(void);
/* Turns logging of FT_GetQueueStatus calls that report 0 bytes on or off
   (on by default); a silent stream poll otherwise fills the log. */
typedef void(ZRKSIM_CALL *SIM_LogIdlePolls_t)(int on);
/* Calls made with a handle that was closed or never issued, and FT_Close
   calls made while another thread was inside a call on the same handle,
   since the last reset. Tests assert this is 0. */
typedef uint32_t(ZRKSIM_CALL *SIM_HandleFaults_t)(void);
/* With on != 0, FT_Open and FT_OpenEx hand back the value of the handle
   closed last (when no call is still inside the simulator on it), as D2XX
   may, its handles being addresses of memory that FT_Close frees. A call
   with the old handle then reaches the new one and is not counted as a
   handle fault. Off by default and after SIM_Reset. */
typedef void(ZRKSIM_CALL *SIM_ReuseHandles_t)(int on);

/* Every control export above, one a line, by its name without "SIM_":
   zrksim_client.h binds them from this list, and the simulator declares
   and checks its exports with it. */
/* clang-format off */
#define ZRKSIM_CONTROL_FUNCTIONS(X) \
  X(Reset) \
  X(AddDevice) \
  X(Unplug) \
  X(Replug) \
  X(FailCall) \
  X(ShortRead) \
  X(ReadStatus) \
  X(ClearFaults) \
  X(SetCallDelay) \
  X(Push) \
  X(QueueBytes) \
  X(SetQueueLimit) \
  X(Dropped) \
  X(SetDelivery) \
  X(SetReply) \
  X(GetSetting) \
  X(StreamStart) \
  X(StreamStop) \
  X(StreamSent) \
  X(StreamBurst) \
  X(SetClock) \
  X(Now) \
  X(FrameSendTime) \
  X(StepAt) \
  X(EncodeFrame) \
  X(LogCount) \
  X(LogGet) \
  X(LogClear) \
  X(LogIdlePolls) \
  X(HandleFaults) \
  X(ReuseHandles)
/* clang-format on */

#ifdef __cplusplus
}
#endif

#endif /* ZRKSIM_H */
