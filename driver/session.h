// The driver's session: OPENPORT is a scan of the attached devices followed
// by the start-up of device 1 (command mode, calibration, "RST", then the
// event window and the stream reader); a device change that finds device 1
// gone runs the same again.
#pragma once

#include <cstdint>

// The body of OPENPORT (hostOpen: the delivery mode is taken from the
// host's selections) and of the reopen after a device change (the run keeps
// its mode); callers hold the API lock.
std::int32_t openPort(bool hostOpen);
