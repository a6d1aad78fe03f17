// Finding, opening and closing the ZRK devices, and bringing device 1 up.
#pragma once

#include <cstdint>

constexpr std::int32_t OPEN_OK = 0;
constexpr std::int32_t OPEN_LIST_FAILED = -400;
constexpr std::int32_t OPEN_SETUP_FAILED = -500;
constexpr std::int32_t OPEN_CALIBRATION_FAILED = -600;

// The bodies of OPENPORT and CLOSEPORT; callers hold the API lock.
std::int32_t openPort();
std::int32_t closePort();
// closePort for the unload at process exit (see forgetSlotAtExit).
void closePortAtExit();
// 1 while device 1 answers a queue-status query, else 0.
int commandDeviceAlive();
// Command mode, calibration, "RST" and sample delivery after a scan.
std::int32_t startupSequence();
