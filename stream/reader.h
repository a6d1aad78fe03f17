// The stream reader: one poll of a link reads whole frames from its
// device's receive queue, decodes and scales them, and hands the samples as values
// to the run's sink. A poll runs on whichever thread delivers the samples:
// the queue mode's reader thread; on Windows the cross-thread mode's event
// thread and the default mode's host thread inside its window procedure;
// on Linux the callback modes' driver thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "ports/device_link.h"
#include "stream/sample_queue.h"
#include "stream/time_fit.h"

// How often a device is read while it sends (at the line rate some 280
// bytes, 46 frames a read), and how often once its queue has stayed empty
// for STREAM_IDLE_AFTER_MS: a device that was told to stop, or that a host
// opened and never started. Each wake-up of a thread costs tens of
// microseconds on a virtual machine, so a silent device is looked at less
// often; its first bytes then wait up to STREAM_IDLE_POLL_MS.
constexpr DWORD STREAM_POLL_MS = 3;
constexpr DWORD STREAM_IDLE_POLL_MS = 25;
constexpr DWORD STREAM_IDLE_AFTER_MS = 250;

// The most samples one poll hands to its sink: a read of at most 65,535
// bytes, in six-byte frames.
constexpr std::size_t STREAM_POLL_MAX_SAMPLES = STREAM_READ_BYTES / 6;

// The samples of one read of a link, in order, read in the delivery
// session given (a close of the devices begins a new one). Each is one
// frame: sample i is frame firstCount + i of its device's stream, sent at
// line.at + (firstCount + i - line.count0) * line.period.
struct ReadFrames {
  int device;
  const zrk::Sample *samples;
  std::size_t n;
  std::uint64_t firstCount;
  zrk::TimeLine line;
  std::uint32_t session;
};

inline double frameTime(const ReadFrames &read, std::size_t i) { return zrk::frameTime(read.line, read.firstCount + i); }

// Where a poll puts what it read. `note`, when set, takes the events the
// reader finds itself (a purge's dropped frames, ZRK_EVENT_PURGE).
struct SampleSink {
  void (*take)(const ReadFrames &read, void *context);
  void *context;
  void (*note)(const zrk::StreamEntry &event, void *context) = nullptr;
  // The least waiting bytes worth a read: more than 50 in the callback
  // modes, where the turn on the queue also guards a command's reply that
  // is still coming in; one whole frame in the queue mode, which reads
  // everything at each look.
  unsigned minimumBytes = 51;
};

// One poll of the link on the calling thread: the frames a command exchange
// handed over, then what the queue holds if the sink's minimum waits, are
// decoded, scaled with the link's calibration and handed to the sink. One
// poll at a time: a poll that finds another under way (a callback that
// dispatches messages re-enters the window procedure) does nothing and
// returns false, and the one under way goes on in order (each link has its
// own: links are polled apart, on one thread or several). `readFailed`,
// when given, tells whether the link's queue could not be asked or read (a
// device that went away).
bool pollStream(DeviceLink &link, const SampleSink &sink, bool *readFailed = nullptr);

// Whether a poll now would find something to hand on: frames a command
// exchange handed over, or more than 50 bytes waiting in the link's queue
// while no exchange holds it.
bool streamWaiting(DeviceLink &link);

// When the link's next poll is due: STREAM_POLL_MS after a look that found
// bytes in its queue (or a command exchange holding it) within the last
// STREAM_IDLE_AFTER_MS, else STREAM_IDLE_POLL_MS. A run's start and a
// reopen count as bytes found.
DWORD streamPollIntervalMs(const DeviceLink &link);
void noteStreamActivity(DeviceLink &link);
