#include "sinks/sinks.h"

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
  noteStreamActivity(streamedLink());
  return sink.start();
}

void endSink() {
  if (markSinkStarted(g.run, false)) g.run.sink.load()->end();
}

void wakeSink() {
  if (!sinkStarted(g.run)) return;
  noteStreamActivity(streamedLink());
  g.run.sink.load()->wake();
}

void waitOutCallbacks() {
  const SinkOps *sink = g.run.sink.load();
  (sink ? sink->waitOutCallbacks : waitOutCallbackSink)();
}

// A poll that took longer than the period (a large backlog) is followed by
// the next at once, so that the backlog shrinks instead of growing by a
// whole period each time.
void readDevice1UntilStopped(BackgroundTask &task, const SampleSink &sink) {
  DeviceCheck check;
  while (!task.stop.load() && !g.stopRequested.load()) {
    if (!linkHandle(streamedLink())) {
      awaitDevice1(check, task);
      continue;
    }
    const std::uint64_t began = monotonicMicros();
    bool readFailed = false;
    pollStream(streamedLink(), sink, &readFailed);
    checkDeviceAfterPoll(check, readFailed, task);
    const std::uint64_t spentMs = (monotonicMicros() - began) / 1000u;
    const DWORD period = streamPollIntervalMs(streamedLink());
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
