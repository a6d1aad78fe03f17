#include "sinks/sinks.h"

#include "events/device_watch.h"
#include "ports/slots.h"
#include "sinks/callback_sink.h"
#include "sinks/queue_sink.h"
#include "stream/reader.h"

bool startSink(DeliveryMode mode) {
  g.run.mode.store(mode);
  markSinkStarted(g.run, true);
  noteStreamActivity(streamedLink());
  return mode == DELIVER_QUEUE ? startQueueSink() : startCallbackSink(mode == DELIVER_CROSS_THREAD);
}

void endSink() {
  if (!markSinkStarted(g.run, false)) return;
  if (g.run.mode.load() == DELIVER_QUEUE)
    endQueueSink();
  else
    endCallbackSink();
}

void wakeSink() {
  if (!sinkStarted(g.run)) return;
  noteStreamActivity(streamedLink());
  if (g.run.mode.load() == DELIVER_QUEUE)
    wakeQueueSink();
  else
    wakeCallbackSink();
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
