// The run's sample sink: the one place that knows how a sample reaches the
// host, and which threads and windows that takes.
//
//   queue sink (queue_sink.cpp)   the run's reader thread reads device 1
//                                 every 3 ms into the sample queue; the host
//                                 drains it with READSAMPLES; an event
//                                 thread follows device changes
//   window sinks (window_sink.cpp) Windows: each sample is sent as
//                                 SAMPLE_MESSAGE to a window by the
//                                 window's own thread, which read it: the
//                                 host's thread that called OPENPORT
//                                 (default mode, woken by a watcher
//                                 thread), or the run's event thread
//                                 (cross-thread mode)
//   thread sink (thread_sink.cpp) Linux, both callback modes: the run's
//                                 driver thread reads device 1 every 3 ms
//                                 and calls the callback itself
//
// A sink starts with a host's OPENPORT, under the API lock, and ends under
// it (CLOSEPORT, the next OPENPORT, the unload); its threads are then
// waited for outside the lock with reapBackground (core/background.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/state.h"
#include "platform/background.h"
#include "sinks/queue_sink.h"
#include "stream/reader.h"

// Takes the sink of the mode (its operations, sink_ops.h) into the run,
// which keeps it until the next OPENPORT, and starts it. False when the
// sink cannot deliver (a callback mode without a window; the "Cannot
// create window!" box has been shown).
bool startSink(DeliveryMode mode);
// Stops the run's threads and takes its window down; nothing of the sink
// wakes up afterwards. The caller holds the API lock.
void endSink();
// A reopen after a device change opened device 1 again: a thread that
// rested without it reads again.
void wakeSink();

// The body of a run's thread that reads its devices: a poll of each link
// the run streams every STREAM_POLL_MS into `sink` until the task is
// stopped or the driver unloads, following the devices as device_watch.h
// tells.
void readStreamUntilStopped(BackgroundTask &task, const SampleSink &sink);

// The wait of a run's thread until its next look at device 1, `ms` of a
// `periodMs` period: a plain sleep while the device streams (under Wine a
// wait on an event is a round trip to the wine server), a rest that the
// run's end cuts short once it is silent and the period is the long one.
void waitForNextLook(BackgroundTask &task, DWORD periodMs, std::uint32_t ms);

// Returns once no host callback can begin with what the caller has just
// ended (a delivery session, or the callback pointer): a window procedure
// that was deciding whether to call has decided. It also waits, up to one
// second, for a callback running on the driver's thread to return, unless
// called from inside that callback. A callback running on a host thread
// is not waited for.
void waitOutCallbacks();
// How long CLOSEPORT waits for the run's threads, among them a callback
// that runs on the event thread.
constexpr unsigned CALLBACK_RETURN_MS = 1000;
