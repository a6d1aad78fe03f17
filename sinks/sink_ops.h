// What a delivery mode's sink does for the run. startSink (sinks.h) takes
// the table of the host's mode once, at the host's OPENPORT; the run keeps
// it until the next, so that the end, the wake-ups and the wait for the
// callbacks of an ended run ask no mode again.
#pragma once

struct SinkOps {
  // Starts the sink's threads and windows; false when it cannot deliver.
  bool (*start)();
  // Stops them; nothing of the sink wakes up afterwards.
  void (*end)();
  // A thread that rested without the device reads again.
  void (*wake)();
  // Returns once no callback can begin with what the caller just ended.
  void (*waitOutCallbacks)();
};
