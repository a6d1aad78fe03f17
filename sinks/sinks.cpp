#include "sinks/sinks.h"

#include "sinks/queue_sink.h"
#include "sinks/window_sink.h"

bool startSink(DeliveryMode mode) {
  g.run.mode.store(mode);
  g.run.active.store(true);
  return mode == DELIVER_QUEUE ? startQueueSink() : startWindowSink(mode == DELIVER_CROSS_THREAD);
}

void endSink() {
  if (!g.run.active.exchange(false)) return;
  if (g.run.mode.load() == DELIVER_QUEUE)
    endQueueSink();
  else
    endWindowSink();
}

void wakeSink() {
  if (!g.run.active.load()) return;
  if (g.run.mode.load() == DELIVER_QUEUE)
    wakeQueueSink();
  else
    wakeWindowSink();
}
