// What a host tool can learn about the D2XX library and the attached FTDI
// devices without the driver: where the driver would load ftd2xx.dll from,
// the file's bitness and version resource, and the device list (read
// through the library's listing calls; no device is opened).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace zrktools {

// The ftd2xx.dll the driver would load: the application's folder first,
// then System32 (a 32-bit process sees its own System32). Empty when
// neither holds one.
std::wstring findD2xx();

// The CPU a PE file is built for (IMAGE_FILE_MACHINE_*), 0 when the file
// cannot be read as one.
WORD fileMachine(const std::wstring &path);
// IMAGE_FILE_MACHINE_* of this process.
WORD processMachine();
const char *machineName(WORD machine);

struct FileVersion {
  bool found = false;
  std::string version;      // FILEVERSION as a.b.c.d
  std::string description;  // FileDescription
  std::string product;      // ProductName
};
FileVersion fileVersion(const std::wstring &path);

struct ListedDevice {
  unsigned index = 0;
  bool readable = false;  // FT_GetDeviceInfoDetail answered FT_OK
  unsigned long status = 0;
  std::string serial, description;
  bool zrk = false;  // the driver takes devices whose description starts with "ZRK"
  int slot = 0;      // the driver's device number (1..4), 0: none
};

// Lists the devices through a loaded ftd2xx.dll, numbering the ZRK ones as
// the driver's scan does: in list order, at most four. False (with the
// D2XX status) when the list itself cannot be made or the module lacks
// the listing calls.
bool listDevices(HMODULE d2xx, std::vector<ListedDevice> &out, unsigned long &status);

// "ZRK-8 USB demo unit, serial ZS000001".
std::string deviceText(const ListedDevice &d);

}  // namespace zrktools
