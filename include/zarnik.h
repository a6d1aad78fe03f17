/* zarnik.h - public interface of the ZRK driver (Zarnik64.dll / Zarnik32.dll,
 * libzarnik.so on Linux).
 *
 * The driver finds up to four ZRK measurement devices behind FTDI USB-serial
 * bridges (through FTDI's ftd2xx.dll), sends text commands to them and
 * delivers device 1's calibrated samples (channel 1..8, float) to a callback,
 * or the samples of every selected device, with their frame counts, times
 * and the events between them, to a queue the host reads.
 *
 * Call order:
 *   1. Load the DLL of your process's bitness. ftd2xx.dll must be found in
 *      the application folder or System32 (never the current directory).
 *   2. INITIALISE(callback). A null callback drops samples.
 *   3. SETCROSSTHREADCALLBACK(), only for cross-thread delivery, or
 *      SETQUEUEMODE(capacity), only for the queue mode, before OPENPORT;
 *      either stays in force while the DLL is loaded (the queue mode wins
 *      when both were called).
 *   4. OPENPORT(). Finds and opens the devices, reads the calibration and
 *      starts delivery.
 *   5. READCOMMAND / WRITECOMMAND / EXECUTECOMMAND for device 1 (the *TO
 *      forms for devices 2-4).
 *   6. CLOSEPORT() (optional), then unload the DLL.
 *
 * Threads:
 *   - Default mode: the callback runs on the thread that called OPENPORT,
 *     inside its message loop. That thread must dispatch window messages
 *     (GetMessage/DispatchMessage); while it does not, the stream waits in
 *     the device's queue.
 *   - Cross-thread mode: the callback runs on a thread of the driver; the
 *     host needs no message loop. Keep the callback short either way: the
 *     next sample waits for it to return.
 *   - Queue mode: no callback is called; the samples wait in a queue of the
 *     driver until the host takes them with READSAMPLES, from any thread
 *     (one reader at a time), in blocks. Neither a message loop nor a
 *     callback is needed, and the stream never waits for the host: a full
 *     queue drops the newest samples and LOSTSAMPLES counts them.
 *   - Device changes (unplug/replug of device 1) reopen the devices on the
 *     same thread that runs the callback (in the queue mode on a thread of
 *     the driver); a reopen whose start-up fails is tried again every
 *     500 ms while the run lasts.
 *   - Call the exports one at a time (they are serialised internally, in
 *     the order they were called, but commands to one device interleave
 *     badly by nature).
 *
 * Linux (libzarnik.so, x86-64): the same exports with the C calling
 * convention (ZRK_CALL is empty). libftd2xx.so is loaded from the folder
 * of libzarnik.so, else from the system's library search path. There is
 * no window and no message loop: in both callback modes the callback runs
 * on a thread of the driver that reads device 1 every 3 ms (the default
 * mode behaves as the cross-thread mode), and the host needs no loop.
 * Without device notifications that thread (the reader in the queue mode)
 * looks at device 1 every 500 ms and after a failed read, and reopens as
 * after a device change on Windows. CLOSEPORT ends the driver's threads,
 * so a dlclose after it leaves none running. A dlclose without CLOSEPORT
 * waits for a callback that is still running, however long it takes:
 * glibc unmaps the library when its unload returns.
 *
 * Integer results have pointer width (intptr_t): 0 is success, negative
 * codes are failures and are sign-extended on 64-bit. Command texts are
 * NUL-terminated UTF-16 (wchar_t and L"..." on Windows; char16_t and u"..."
 * everywhere, as wchar_t is 32 bits on Linux) or 8-bit strings; both are
 * accepted, but pass a one-character command as UTF-16 (8-bit "X" reads as
 * UTF-16). A text that runs into unreadable memory before its terminator
 * gives -200 and nothing is sent; only a lone 8-bit character and its zero
 * byte right before such memory are read as 8-bit text. So does UTF-16
 * whose first character has a zero low byte (U+0100, U+4E00: a zero byte
 * and a non-zero one), and a command with a character that the wire's
 * 8-bit text (the ANSI code page on Windows, UTF-8 on Linux) cannot carry
 * exactly: no look-alike or '?' is sent in its place. The empty command is
 * u"" (two zero bytes).
 *
 * Memory: command texts, READCOMMAND's value and READSAMPLES' arrays are
 * checked when the call begins (-200 for memory that cannot be read or
 * written) and must stay valid, and writable where the driver writes,
 * until the call returns: a host that frees or protects them meanwhile
 * crashes. An array that is too small but lies inside mapped memory cannot
 * be told from a right one.
 */
#ifndef ZARNIK_H
#define ZARNIK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32) && !defined(_WIN64)
#define ZRK_CALL __stdcall
#else
#define ZRK_CALL
#endif

#ifndef ZRK_IMPORT
#if defined(_WIN32)
#define ZRK_IMPORT __declspec(dllimport)
#else
#define ZRK_IMPORT
#endif
#endif

/* The driver's version: VERSION() returns major.minor as a float, and the
   DLL's version resource carries the same numbers. */
#define ZRK_VERSION_MAJOR 2
#define ZRK_VERSION_MINOR 1
#define ZRK_VERSION_STRING "2.1"

/* Result codes. */
/* success */
#define ZRK_OK 0
/* CONFIGCAL: gain or offset not read */
#define ZRK_CONFIGCAL_FAILED (-1)
/* no complete reply within 800 ms */
#define ZRK_CMD_TIMEOUT (-100)
/* no device 1, write/read failed, command longer than 26 characters (bytes
   on the wire), a null, unreadable or refused command (a character the
   wire cannot carry exactly, UTF-16 beginning with U+xx00), or a null or
   read-only value address; from the queue exports: an argument refused, or
   no SETQUEUEMODE */
#define ZRK_CMD_DEVICE_ERROR (-200)
/* device answered "?" (refused) */
#define ZRK_CMD_REJECTED (-400)
/* OPENPORT: device info not readable */
#define ZRK_OPEN_LIST_FAILED (-400)
/* OPENPORT: a device could not be configured */
#define ZRK_OPEN_SETUP_FAILED (-500)
/* OPENPORT: no device 1, or its calibration could not be read (or, in the
   callback modes, no window for delivery could be made) */
#define ZRK_OPEN_CALIBRATION_FAILED (-600)

/* Longest command (including the "?" or "=value" that READCOMMAND and
   WRITECOMMAND add) that fits the device's request field, in bytes on the
   wire: one a character in a single-byte code page, two to four for a
   character beyond ASCII in UTF-8 (Linux). */
#define ZRK_MAX_COMMAND_CHARS 26

/* The sample callback: channel 1..8 and the calibrated value
   (raw * gain - offset). Its result, if any, is ignored. */
typedef void(ZRK_CALL *SampleCallback)(int32_t channel, float value);

/* Ends the run OPENPORT started: closes every open device, stops the run's
   threads and waits for them, and takes its window down. Always 0. No
   callback begins after it returns and nothing of the driver runs any more
   (device changes are not followed); in cross-thread mode it first waits
   (up to 1 s) for a callback running on the driver's thread, unless called
   from inside that callback. */
ZRK_IMPORT intptr_t ZRK_CALL CLOSEPORT(void);
/* Purges device 1's queues around an empty command. 0 whether or not the
   device answered the empty command, or -200 without device 1. */
ZRK_IMPORT intptr_t ZRK_CALL COMMANDMODE(void);
/* Reads "GAIN?" and "OFFS?" from device 1 into the scaling. 0, or -1 when
   either is not answered with a number (refused, timed out, a reply such
   as "abc" that holds none, or one beyond a float's range such as "1e39",
   which would make every sample infinite or NaN). */
ZRK_IMPORT intptr_t ZRK_CALL CONFIGCAL(void);
/* Number of ZRK devices the last OPENPORT counted (0..4). */
ZRK_IMPORT intptr_t ZRK_CALL DEVICECOUNT(void);
/* Sends a command unchanged. 0, -100, -200 or -400. */
ZRK_IMPORT intptr_t ZRK_CALL EXECUTECOMMAND(const void *command);
/* Registers the sample callback. Always 0. Null stops delivery: the old
   callback begins no more, and it waits as CLOSEPORT does. The queue mode
   calls no callback, and INITIALISE(NULL) does not stop the queue. */
ZRK_IMPORT intptr_t ZRK_CALL INITIALISE(SampleCallback callback);
/* Ends the current run as CLOSEPORT does, then starts the next: opens the
   devices and starts delivery in the mode selected now. 0, -400, -500 or
   -600 (also in the callback modes when the driver's window cannot be
   made, as in a session without a window station; the queue mode streams
   without it). */
ZRK_IMPORT intptr_t ZRK_CALL OPENPORT(void);
/* Sends command + "?" and stores the number of the reply in *value (only on
   success; 0.0 for a complete reply that holds no number). 0, -100, -200 or
   -400. -100 also when device 1 is unplugged during the exchange (after the
   800 ms). A reply that comes later than 800 ms can still be taken for the
   next command's reply if it arrives while that command waits; call
   COMMANDMODE before the next command to be sure. Text of 100 bytes or
   more that comes in at once is no reply: ending in CR it is passed over
   and the next reply counts; stopping short of a CR it gives -100. */
ZRK_IMPORT intptr_t ZRK_CALL READCOMMAND(const void *command, float *value);
/* Selects cross-thread delivery for later OPENPORT calls. Always 0. */
ZRK_IMPORT intptr_t ZRK_CALL SETCROSSTHREADCALLBACK(void);
/* The driver version, 2.1. */
ZRK_IMPORT float ZRK_CALL VERSION(void);
/* Sends command + "=" + value ("%.10f" without trailing zeros).
   0, -100, -200 or -400. */
ZRK_IMPORT intptr_t ZRK_CALL WRITECOMMAND(const void *command, float value);

/* The largest queue SETQUEUEMODE sets up: 2^24 entries (256 MiB on both
   bitnesses, about 18 minutes of one device at the line rate). */
#define ZRK_QUEUE_MAX_SAMPLES (1 << 24)

/* Sets up a queue that holds exactly `capacity` samples (0: a default that
   holds more than 60 s at the line rate of 15,360 samples/s) and selects the
   queue mode for later OPENPORT calls. A later call replaces the queue and
   what it holds. 0, or -200 for a negative capacity, one above
   ZRK_QUEUE_MAX_SAMPLES, or when the memory cannot be had. */
ZRK_IMPORT intptr_t ZRK_CALL SETQUEUEMODE(int32_t capacity);
/* Copies up to `max` of the oldest queued samples of device 1, in stream
   order, into channels[] (1..8) and values[] (calibrated), passing over
   (and taking out of the queue) what it cannot express: events and the
   samples of other devices (READBLOCK returns those). It waits up to timeoutMs
   (0 or less: not at all) for the first one. The count, 0 when none came in
   time (or CLOSEPORT or the unload ended the wait, or another call was
   already reading), or -200 for null arrays or arrays whose memory cannot
   take max samples, max < 1, or no SETQUEUEMODE. */
ZRK_IMPORT intptr_t ZRK_CALL READSAMPLES(int32_t *channels, float *values, int32_t max, int32_t timeoutMs);
/* Samples a full queue dropped since the previous call, of every device
   (READBLOCK's gap events tell where, and of which device). */
ZRK_IMPORT intptr_t ZRK_CALL LOSTSAMPLES(void);
/* The meaning of a result code as static 8-bit text: zrk_result_text below,
   for hosts that cannot use an inline function. */
ZRK_IMPORT const char *ZRK_CALL RESULTTEXT(int32_t code);

/* ---- Several devices, frame counts, times and events (queue mode) ----

   The queue holds entries, not bare samples: each carries its device
   (1..4), its channel, its value, its frame count and its time. An entry
   with channel 0 is an event (below). One entry takes 16 bytes, so the
   largest queue (ZRK_QUEUE_MAX_SAMPLES entries) takes 256 MiB on both
   bitnesses (a 32-bit process whose address space has no such gap gets
   -200 from SETQUEUEMODE).

   Counts: an entry's count is its frame's number in its device's stream
   since that device's start-up (0, 1, 2, ... per device, across
   channels). A reopen is a new start-up: the device's counts begin again
   at 0 after its ZRK_EVENT_REOPENED. Between two start-ups a gap in the
   counts is exactly the frames lost (a full queue, a purge).

   Times: seconds on the driver's clock (DRIVERCLOCK), the instant the
   device sent the frame, estimated from the frame counts and the arrival
   times of its device's reads: the fit removes the jitter of the polls and
   of the bridge's USB packets, follows a device clock that runs fast or
   slow, and starts afresh after a purge or a reopen, or where the stream
   broke (a device that paused, frames lost inside the bridge; its first
   reads are the least accurate). */

/* Event kinds: the value of an entry with channel 0. Its count holds the
   argument, its time when it happened, its device the device (0 for a
   marker). */
/* a host marker (INSERTMARKER); argument: the code */
#define ZRK_EVENT_MARKER 1
/* a full queue dropped frames here; argument: how many */
#define ZRK_EVENT_GAP 2
/* the device went away (unplugged, or it stopped answering) */
#define ZRK_EVENT_REMOVED 3
/* the device was opened and started up again; its counts restart at 0 */
#define ZRK_EVENT_REOPENED 4
/* a purge of command mode (COMMANDMODE, or a command's own) dropped
   frames that waited; argument: how many, as far as the driver knows */
#define ZRK_EVENT_PURGE 5

/* The devices the queue mode reads, for later OPENPORT calls: bit k-1
   selects device k (1: device 1 alone, the default). Each selected device
   runs its own start-up (command mode, its calibration, "RST") and is read
   into the one queue; a selected device whose start-up fails is left out
   and the others stream (OPENPORT's result is about device 1, as always;
   DEVICEINFO tells which devices stream). The callback modes deliver device
   1 alone whatever is selected. 0, or -200 for 0 or a bit above the
   fourth. */
ZRK_IMPORT intptr_t ZRK_CALL SETSTREAMDEVICES(int32_t mask);
/* READCOMMAND, WRITECOMMAND and EXECUTECOMMAND for device 1..4, with the
   same rules and results; -200 also for a device that is not open. */
ZRK_IMPORT intptr_t ZRK_CALL READCOMMANDTO(int32_t device, const void *command, float *value);
ZRK_IMPORT intptr_t ZRK_CALL WRITECOMMANDTO(int32_t device, const void *command, float value);
ZRK_IMPORT intptr_t ZRK_CALL EXECUTECOMMANDTO(int32_t device, const void *command);
/* The bridge's serial number and description of device 1..4 as D2XX
   reported them at OPENPORT, as NUL-terminated 8-bit text. 1 when the
   device streams in this run, 0 when it is open and does not, -200 for a
   device that is not open, or a null or too small buffer (nothing is
   written past a buffer's size; the longest serial is 15 characters, the
   longest description 63). */
ZRK_IMPORT intptr_t ZRK_CALL DEVICEINFO(int32_t device, char *serial, int32_t serialSize, char *description,
                                        int32_t descriptionSize);
/* The queue mode's read with everything an entry carries: moves up to
   `max` of the oldest entries (samples and events, in stream order) into
   the arrays, waiting up to timeoutMs (0 or less: not at all) for the
   first. devices, counts and times may each be null. The same queue,
   waiting and one-reader rules as READSAMPLES: the count, 0 when none came
   in time, or -200 for null channels or values, arrays that cannot take
   max entries, max < 1, or no SETQUEUEMODE. */
ZRK_IMPORT intptr_t ZRK_CALL READBLOCK(int32_t *devices, int32_t *channels, float *values, int64_t *counts,
                                       double *times, int32_t max, int32_t timeoutMs);
/* The driver's clock now, in seconds: the clock of READBLOCK's times
   (QueryPerformanceCounter on Windows, CLOCK_MONOTONIC on Linux). */
ZRK_IMPORT double ZRK_CALL DRIVERCLOCK(void);
/* Queues a marker event with `code` as its argument, timed now: it lies
   in the stream between the samples sent before and after the call (by
   device 1's times, or the first streaming device's; without a streaming
   device, after everything queued). 0, or -200 without SETQUEUEMODE. */
ZRK_IMPORT intptr_t ZRK_CALL INSERTMARKER(int32_t code);

/* Function pointer types for hosts that load the DLL at run time. */
typedef intptr_t(ZRK_CALL *ZRK_NoArgFn)(void);
typedef intptr_t(ZRK_CALL *ZRK_ExecuteFn)(const void *command);
typedef intptr_t(ZRK_CALL *ZRK_InitialiseFn)(SampleCallback callback);
typedef intptr_t(ZRK_CALL *ZRK_ReadFn)(const void *command, float *value);
typedef intptr_t(ZRK_CALL *ZRK_WriteFn)(const void *command, float value);
typedef float(ZRK_CALL *ZRK_VersionFn)(void);
typedef intptr_t(ZRK_CALL *ZRK_SetQueueModeFn)(int32_t capacity);
typedef intptr_t(ZRK_CALL *ZRK_ReadSamplesFn)(int32_t *channels, float *values, int32_t max, int32_t timeoutMs);
typedef const char *(ZRK_CALL *ZRK_ResultTextFn)(int32_t code);
typedef intptr_t(ZRK_CALL *ZRK_IntFn)(int32_t value);
typedef intptr_t(ZRK_CALL *ZRK_ReadToFn)(int32_t device, const void *command, float *value);
typedef intptr_t(ZRK_CALL *ZRK_WriteToFn)(int32_t device, const void *command, float value);
typedef intptr_t(ZRK_CALL *ZRK_ExecuteToFn)(int32_t device, const void *command);
typedef intptr_t(ZRK_CALL *ZRK_DeviceInfoFn)(int32_t device, char *serial, int32_t serialSize, char *description,
                                             int32_t descriptionSize);
typedef intptr_t(ZRK_CALL *ZRK_ReadBlockFn)(int32_t *devices, int32_t *channels, float *values, int64_t *counts,
                                            double *times, int32_t max, int32_t timeoutMs);
typedef double(ZRK_CALL *ZRK_ClockFn)(void);

/* A short English meaning of a result code, for messages. */
static inline const char *zrk_result_text(intptr_t code) {
  switch (code) {
    case ZRK_OK:
      return "success";
    case ZRK_CONFIGCAL_FAILED:
      return "calibration could not be read";
    case ZRK_CMD_TIMEOUT:
      return "timeout (no reply within 800 ms)";
    case ZRK_CMD_DEVICE_ERROR:
      return "no device, the device could not be written or read, the command is longer than 26 characters, "
             "or a null, unreadable or refused argument";
    case -400:
      return "device refused the command (or device information unreadable while opening)";
    case ZRK_OPEN_SETUP_FAILED:
      return "a device could not be configured";
    case ZRK_OPEN_CALIBRATION_FAILED:
      return "no device found, or its calibration could not be read";
    default:
      return "unknown result";
  }
}

#ifdef __cplusplus
}
#endif

#endif /* ZARNIK_H */
