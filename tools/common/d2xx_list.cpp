// The device list through a loaded D2XX library, and the texts that name
// a library file, on Windows and Linux.
#include <cstdint>

#include "d2xx_probe.h"

namespace zrktools {
namespace {

// The two listing calls, as D2XX declares them: FT_STATUS a ULONG and
// DWORD, both 32 bits on Windows and on Linux (where D2XX makes them int
// sized, not the 64-bit C long), stdcall on 32-bit Windows.
#if defined(_WIN32) && !defined(_WIN64)
#define ZRKTOOLS_D2XX_CALL __stdcall
#else
#define ZRKTOOLS_D2XX_CALL
#endif
using FtStatus = uint32_t;
using FtDword = uint32_t;
static_assert(sizeof(FtStatus) == 4 && sizeof(FtDword) == 4, "ULONG and DWORD are 32 bits in D2XX");
using CreateDeviceInfoListFn = FtStatus(ZRKTOOLS_D2XX_CALL *)(FtDword *count);
using GetDeviceInfoDetailFn = FtStatus(ZRKTOOLS_D2XX_CALL *)(FtDword index, FtDword *flags, FtDword *type,
                                                             FtDword *id, FtDword *location, void *serial,
                                                             void *description, void **handle);
constexpr FtStatus FT_OK = 0;
constexpr int MAX_DEVICES = 4;

template <class F>
F lookup(Library m, const char *name) {
  return reinterpret_cast<F>(findSymbol(m, name));
}

}  // namespace

bool listDevices(Library d2xx, std::vector<ListedDevice> &out, unsigned long &status) {
  out.clear();
  const auto createList = lookup<CreateDeviceInfoListFn>(d2xx, "FT_CreateDeviceInfoList");
  const auto detail = lookup<GetDeviceInfoDetailFn>(d2xx, "FT_GetDeviceInfoDetail");
  status = 0;
  if (!createList || !detail) return false;
  FtDword count = 0;
  status = createList(&count);
  if (status != FT_OK) return false;
  int slots = 0;
  for (FtDword i = 0; i < count; ++i) {
    ListedDevice d;
    d.index = i;
    char serial[512] = {}, description[512] = {};
    FtDword flags = 0, type = 0, id = 0, location = 0;
    void *handle = nullptr;
    d.status = detail(i, &flags, &type, &id, &location, serial, description, &handle);
    d.readable = d.status == FT_OK;
    if (d.readable) {
      serial[sizeof serial - 1] = description[sizeof description - 1] = 0;
      d.serial = fromD2xxText(serial);
      d.description = fromD2xxText(description);
      d.zrk = d.description.compare(0, 3, "ZRK") == 0;
      // A fifth ZRK device ends the driver's scan unopened.
      if (d.zrk && slots < MAX_DEVICES) d.slot = ++slots;
    }
    out.push_back(d);
  }
  return true;
}

std::string deviceText(const ListedDevice &d) { return d.description + ", serial " + d.serial; }

std::string fileText(const std::wstring &path) {
  const FileVersion v = fileVersion(path);
  if (!v.found) return "no version resource";
  return "file version " + v.version + (v.description.empty() ? "" : ", " + v.description);
}

std::string d2xxText(const std::wstring &path) { return narrow(path) + ", " + fileText(path); }

}  // namespace zrktools
