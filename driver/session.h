// The driver's session: a host's OPENPORT ends the current run and starts
// the next - a scan of the attached devices, the start-up of device 1
// (command mode, calibration, "RST"), then the sink of the delivery mode
// the host selected. A device change that finds device 1 gone reopens the
// devices within the run, which keeps its mode and sink.
#pragma once

#include <cstdint>

// Sets up what a device change runs; at load.
void initSession();
// OPENPORT, CLOSEPORT, and the unload's end of a run the host left open.
// The run's threads are stopped under the API lock and waited for outside
// it (until the deadline, a monotonicMs time), as a callback on one of them
// may itself be waiting for the lock. True when they all ended.
std::int32_t hostOpenPort();
std::int32_t hostClosePort();
bool endRunBefore(std::uint64_t deadline);
