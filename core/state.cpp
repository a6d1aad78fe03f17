/*
 * Holds the driver's one global record and changes the run's phase, treating it as two independent
 * halves, devices and sink, that are split, altered and recombined in one atomic step.
 */
#include "core/state.h"

DriverState g;

namespace {

int phaseOf(bool devices, bool sink) {
  if (sink) return devices ? RUN_DELIVERING : RUN_REOPENING;
  return devices ? RUN_DEVICES_OPEN : RUN_ENDED;
}

// Changes one half of the phase and keeps the other; returns the half's
// old value.
template <typename Change> bool changePhase(Run &run, Change change) {
  int phase = run.phase.load();
  for (;;) {
    bool devices = phase == RUN_DEVICES_OPEN || phase == RUN_DELIVERING;
    bool sink = phase == RUN_DELIVERING || phase == RUN_REOPENING;
    const bool old = change(devices, sink);
    // A failed exchange reloads phase and the change is applied again, so if another thread starts
    // the sink while devices open, RUN_ENDED still ends as RUN_DELIVERING.
    if (run.phase.compare_exchange_weak(phase, phaseOf(devices, sink))) return old;
  }
}

}  // namespace

void markDevicesOpen(Run &run, bool open) {
  changePhase(run, [open](bool &devices, bool &) {
    const bool old = devices;
    devices = open;
    return old;
  });
}

bool markSinkStarted(Run &run, bool started) {
  return changePhase(run, [started](bool &, bool &sink) {
    const bool old = sink;
    sink = started;
    return old;
  });
}
