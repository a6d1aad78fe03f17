// The command exchange with a device, on its link, and the command
// operations built on it. Callers of these functions hold the API lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "include/zarnik.h"
#include "ports/device_link.h"

constexpr std::int32_t CMD_OK = ZRK_OK;
constexpr std::int32_t CMD_TIMEOUT = ZRK_CMD_TIMEOUT;
constexpr std::int32_t CMD_DEVICE_ERROR = ZRK_CMD_DEVICE_ERROR;
constexpr std::int32_t CMD_REJECTED = ZRK_CMD_REJECTED;

// How long a device has to complete its reply, from the end of the write.
constexpr std::uint64_t CMD_DEADLINE_MS = 800;

// Sends "!001:" + command + CR to the link's device and waits for a reply ending in
// CR. On CMD_OK the reply's number is copied to *value (4 bytes, no
// alignment needed; 0.0 when the reply holds no number, which
// *numberFound, when given, tells apart); on any other result *value is
// untouched.
std::int32_t commandTransaction(DeviceLink &link, std::u16string_view command, void *value,
                                bool *numberFound = nullptr);

std::int32_t executeCommand(DeviceLink &link, std::u16string_view command);
std::int32_t readCommand(DeviceLink &link, std::u16string_view command, void *value);
std::int32_t writeCommand(DeviceLink &link, std::u16string_view command, float value);
std::int32_t commandMode(DeviceLink &link);
// Reads the device's calibration into the link.
std::int32_t configCal(DeviceLink &link);

// Host text (8-bit or UTF-16) as UTF-16, read no further than readable
// memory allows; none for a null or unreadable argument. The memory is
// checked through the platform (platform.h).
std::optional<std::u16string> hostTextToWide(const void *argument);
// Whether a float can be stored at the host's value address.
bool hostValueWritable(void *value);
// Whether n bytes from the host's address can be written.
bool hostBytesWritable(void *p, std::size_t n);
