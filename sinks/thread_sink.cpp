// The callback modes on Linux: the run's driver thread reads device 1
// every 3 ms and calls the host's callback itself, one call per sample in
// stream order. There is no window and no message loop to deliver through,
// so the default mode delivers as the cross-thread mode does: on the
// driver's thread, not the one that called OPENPORT.
//
// No callback begins after CLOSEPORT: each sample is looked at against the
// current delivery session and the sink's end right before its call, and
// CLOSEPORT waits for the thread (up to CALLBACK_RETURN_MS), unless it is
// called from a callback on that very thread, which then returns into a
// loop that stops at once.
#include <atomic>
#include <cstdint>

#include "core/state.h"
#include "platform/background.h"
#include "platform/platform.h"
#include "platform/trace.h"
#include "sinks/callback_sink.h"
#include "sinks/sinks.h"
#include "stream/reader.h"

namespace {


// Where the driver thread is with a sample: deciding whether the callback
// may run (a few instructions), or running it. The phase is set before the
// look, so that CLOSEPORT, which ends the session and then reads the
// phase, either is seen by the look or sees it and waits it out.
enum : int { CALLBACK_IDLE, CALLBACK_DECIDING, CALLBACK_RUNNING };
std::atomic<int> callbackPhase{CALLBACK_IDLE};
std::atomic<std::uint32_t> callbackThread{0};

void callSamples(const ReadFrames &read, void *) {
  const zrk::Sample *samples = read.samples;
  const std::size_t n = read.n;
  const std::uint32_t session = read.session;
  // One system call for the block, not one per sample (at the line rate
  // 15,360 a second): the block is delivered on this thread alone.
  const std::uint32_t self = n ? currentThreadId() : 0;
  for (std::size_t i = 0; i < n; ++i) {
    callbackPhase.store(CALLBACK_DECIDING);
    const SampleCallback callback = g.hostCallback.load();
    const bool current = runDelivers(g.run) && session == g.run.deliverySession.load() && !g.stopRequested.load();
    if (!current) {
      callbackPhase.store(CALLBACK_IDLE);
      return;
    }
    if (callback) {
      callbackThread.store(self);
      callbackPhase.store(CALLBACK_RUNNING);
      callback(samples[i].channel, samples[i].value);
    }
    callbackPhase.store(CALLBACK_IDLE);
  }
}

void driverThreadBody(BackgroundTask &task) { readStreamUntilStopped(task, SampleSink{callSamples, nullptr}); }

}  // namespace

// The driver thread is the run's reader (g.run.reader).
bool startCallbackSink(bool) {
  BackgroundTask *thread = g.run.reader = newBackground("driver thread");
  if (!thread) {
    TRACE("the driver thread could not be started");
    return false;
  }
  startBackground(*thread, driverThreadBody);
  return true;
}

void endCallbackSink() {
  retireBackground(g.run.reader);
  g.run.reader = nullptr;
}

void wakeCallbackSink() {
  if (g.run.reader) wakeBackground(*g.run.reader);
}

// Every callback runs on the driver thread: one running now is waited for,
// up to CALLBACK_RETURN_MS, unless this is that callback.
void waitOutCallbackSink() {
  const std::uint32_t self = currentThreadId();
  const std::uint64_t deadline = monotonicMs() + CALLBACK_RETURN_MS;
  for (;;) {
    const int phase = callbackPhase.load();
    if (phase == CALLBACK_IDLE) return;
    if (phase == CALLBACK_RUNNING && callbackThread.load() == self) return;
    if (monotonicMs() >= deadline) return;
    sleepMs(phase == CALLBACK_DECIDING ? 0 : 1);
  }
}
