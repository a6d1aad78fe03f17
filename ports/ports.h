// Finding, opening and closing the ZRK devices.
#pragma once

#include <cstdint>

#include "include/zarnik.h"
#include "ports/device_link.h"

constexpr std::int32_t OPEN_OK = ZRK_OK;
constexpr std::int32_t OPEN_LIST_FAILED = ZRK_OPEN_LIST_FAILED;
constexpr std::int32_t OPEN_SETUP_FAILED = ZRK_OPEN_SETUP_FAILED;
constexpr std::int32_t OPEN_CALIBRATION_FAILED = ZRK_OPEN_CALIBRATION_FAILED;

// Closes what is open, then finds the attached ZRK devices and opens and
// configures up to four of them into slots 1..4. OPEN_OK, OPEN_LIST_FAILED
// or OPEN_SETUP_FAILED. Callers hold the API lock.
std::int32_t scanPorts();
// The body of CLOSEPORT; callers hold the API lock.
std::int32_t closePort();
// closePort for the unload at process exit (see forgetLinkAtExit).
void closePortAtExit();
// 1 while the link's device answers a queue-status query, else 0.
int deviceAnswers(DeviceLink &link);
// Whether D2XX now lists more devices than the last scan found: one was
// plugged in since. One FT_CreateDeviceInfoList.
bool moreDevicesListed();
