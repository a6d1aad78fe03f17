// What a host tool can learn about the D2XX library and the attached FTDI
// devices without the driver: where the driver would load ftd2xx.dll (on
// Linux libftd2xx.so) from, the file's machine and version resource, and
// the device list (read through the library's listing calls; no device is
// opened). d2xx_probe.cpp is the Windows side, d2xx_probe_posix.cpp the
// Linux one; d2xx_list.cpp lists the devices on both.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host.h"

namespace zrktools {

// The ftd2xx.dll the driver would load: the application's folder first,
// then System32 (a 32-bit process sees its own System32). Empty when
// neither holds one. On Linux libftd2xx.so: the application's folder
// (where the driver sits), then the system's library search path.
std::wstring findD2xx();

// The simulator's D2XX library where the SDK archive puts it beside the
// program's folder (Windows: x64\zrkmon.exe and sim\x64\ftd2xx.dll;
// Linux: bin/zrkmon and sim/libftd2xx.so) or the Debian package below it
// (zrk-driver/zrkmon and zrk-driver/sim/libftd2xx.so), as a full path;
// empty when the program does not sit in such a tree (a build).
std::wstring archiveSimulator();

// The CPU a library is built for (Windows: IMAGE_FILE_MACHINE_* of a PE
// file; Linux: e_machine of an ELF file of this process's class), 0 when
// the file cannot be read as one.
uint16_t fileMachine(const std::wstring &path);
// The same for this process.
uint16_t processMachine();
const char *machineName(uint16_t machine);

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
bool listDevices(Library d2xx, std::vector<ListedDevice> &out, unsigned long &status);

// D2XX's 8-bit text (descriptions, serials) as UTF-8: ANSI on Windows,
// passed through on Linux.
std::string fromD2xxText(const char *text);

// "ZRK-8 USB demo unit, serial ZS000001".
std::string deviceText(const ListedDevice &d);

}  // namespace zrktools
