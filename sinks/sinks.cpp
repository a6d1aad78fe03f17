#include "sinks/sinks.h"

#include <algorithm>

#include "events/device_watch.h"
#include "ports/slots.h"
#include "sinks/callback_sink.h"
#include "sinks/queue_sink.h"
#include "sinks/sink_ops.h"
#include "stream/reader.h"

namespace {

// The queue calls no callback, but a callback of an earlier run in a
// callback mode may still be under way when it ends: its wait is theirs.
const SinkOps queueSink{startQueueSink, endQueueSink, wakeQueueSink, waitOutCallbackSink};
const SinkOps callerThreadSink{[] { return startCallbackSink(false); }, endCallbackSink, wakeCallbackSink,
                               waitOutCallbackSink};
const SinkOps crossThreadSink{[] { return startCallbackSink(true); }, endCallbackSink, wakeCallbackSink,
                              waitOutCallbackSink};

const SinkOps &sinkOf(DeliveryMode mode) {
  switch (mode) {
    case DELIVER_QUEUE:
      return queueSink;
    case DELIVER_CROSS_THREAD:
      return crossThreadSink;
    case DELIVER_CALLER_THREAD:
      break;
  }
  return callerThreadSink;
}

}  // namespace

bool startSink(DeliveryMode mode) {
  const SinkOps &sink = sinkOf(mode);
  g.run.mode.store(mode);
  g.run.sink.store(&sink);
  markSinkStarted(g.run, true);
  forEachStreamedLink(noteStreamActivity);
  return sink.start();
}

void endSink() {
  if (markSinkStarted(g.run, false)) g.run.sink.load()->end();
}

void wakeSink() {
  if (!sinkStarted(g.run)) return;
  forEachStreamedLink(noteStreamActivity);
  g.run.sink.load()->wake();
}

void waitOutCallbacks() {
  const SinkOps *sink = g.run.sink.load();
  (sink ? sink->waitOutCallbacks : waitOutCallbackSink)();
}

// A poll that took longer than the period (a large backlog) is followed by
// the next at once, so that the backlog shrinks instead of growing by a
// whole period each time. The links are polled in turn, each with its own
// turn on its queue; the period is the shortest any of them asks for.
void readStreamUntilStopped(BackgroundTask &task, const SampleSink &sink) {
  DeviceCheck check;
  while (!task.stop.load() && !g.stopRequested.load()) {
    if (!linkHandle(streamedLink())) {
      awaitDevice1(check, task);
      continue;
    }
    const std::uint64_t began = monotonicMicros();
    bool readFailed = false;
    DWORD period = STREAM_IDLE_POLL_MS;
    forEachStreamedLink([&](DeviceLink &link) {
      if (!linkHandle(link)) return;
      bool failed = false;
      pollStream(link, sink, &failed);
      readFailed = readFailed || failed;
      period = std::min(period, streamPollIntervalMs(link));
    });
    checkDeviceAfterPoll(check, readFailed, task);
    const std::uint64_t spentMs = (monotonicMicros() - began) / 1000u;
    if (spentMs >= period) continue;
    waitForNextLook(task, period, static_cast<std::uint32_t>(period - spentMs));
  }
}

void waitForNextLook(BackgroundTask &task, DWORD periodMs, std::uint32_t ms) {
  if (periodMs < STREAM_IDLE_POLL_MS)
    sleepMs(ms);
  else
    restBackground(task, ms);
}
