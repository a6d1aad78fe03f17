#include "ports/ports.h"

#include <atomic>
#include <cstddef>

#include "d2xx/d2xx.h"
#include "core/state.h"
#include "ports/slots.h"

namespace {

// FTDI's settings for a ZRK bridge: 921600 baud 8N1, no flow control, and a
// 1 ms latency timer so that the bridge hands each byte on within 1 ms.
constexpr ULONG BAUD_RATE = 921600;
constexpr UCHAR FT_BITS_8 = 8, FT_STOP_BITS_1 = 0, FT_PARITY_NONE = 0;
constexpr USHORT FT_FLOW_NONE = 0;
constexpr UCHAR LATENCY_MS = 1;

constexpr DWORD DESCRIPTION_BYTES = 512;
constexpr int DESCRIPTION_CHARS = 256;

bool isZrkDescription(const std::u16string &text) { return text.size() >= 3 && text.compare(0, 3, u"ZRK") == 0; }

// What D2XX lists of one device. Its buffers are larger than D2XX's own
// limits (16 and 64 bytes) so that a library that writes more cannot run
// past them.
struct ListedDevice {
  char serial[DESCRIPTION_BYTES];
  char description[DESCRIPTION_BYTES];
};

// The description arrives as 8-bit text (the ANSI code page on Windows);
// it is compared as UTF-16.
bool describesZrkDevice(DWORD index, bool &ok, ListedDevice &listed) {
  listed = {};
  DWORD flags = 0, type = 0, id = 0, location = 0;
  d2xx::FT_HANDLE reported = nullptr;
  ok = d2xx::FT_GetDeviceInfoDetail(index, &flags, &type, &id, &location, listed.serial, listed.description,
                                    &reported) == d2xx::FT_OK;
  if (!ok) return false;
  listed.serial[DESCRIPTION_BYTES - 1] = 0;
  listed.description[DESCRIPTION_BYTES - 1] = 0;
  return isZrkDescription(systemTextToWide(listed.description, DESCRIPTION_CHARS - 1));
}

// Cut to what the link keeps, always terminated.
template <std::size_t N>
void keepText(char (&to)[N], const char *from) {
  std::size_t n = 0;
  while (n + 1 < N && from[n]) {
    to[n] = from[n];
    ++n;
  }
  to[n] = 0;
}

bool configure(d2xx::FT_HANDLE handle) {
  return d2xx::FT_SetBaudRate(handle, BAUD_RATE) == d2xx::FT_OK &&
         d2xx::FT_SetDataCharacteristics(handle, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE) == d2xx::FT_OK &&
         d2xx::FT_SetFlowControl(handle, FT_FLOW_NONE, 0, 0) == d2xx::FT_OK &&
         d2xx::FT_SetLatencyTimer(handle, LATENCY_MS) == d2xx::FT_OK;
}

}  // namespace

namespace {
// Devices of any kind D2XX listed at the last scan.
std::atomic<DWORD> listedAtScan{0};
}  // namespace

std::int32_t scanPorts() {
  closePort();

  DWORD attached = 0;
  d2xx::FT_CreateDeviceInfoList(&attached);
  listedAtScan.store(attached);
  for (DWORD index = 0; index < attached; ++index) {
    bool listed = false;
    ListedDevice info;
    const bool zrk = describesZrkDevice(index, listed, info);
    if (!listed) return OPEN_LIST_FAILED;
    if (!zrk) continue;

    // Four slots: a fifth ZRK device ends the scan unopened, and the four
    // that are open start up as after a normal end.
    if (g.run.deviceCount.load() == MAX_DEVICES) break;
    DeviceLink &link = deviceLink(g.run.deviceCount.fetch_add(1) + 1);
    keepText(link.serial, info.serial);
    keepText(link.description, info.description);

    d2xx::FT_HANDLE handle = nullptr;
    // A device that cannot be opened keeps its slot, empty, and its count.
    if (d2xx::FT_Open(static_cast<int>(index), &handle) != d2xx::FT_OK || !handle) continue;
    if (!configure(handle)) {
      // Closed before it ever reaches the table, so the slot never holds a
      // closed handle.
      closeDeviceHandle(handle);
      return OPEN_SETUP_FAILED;
    }
    storeHandle(link, handle);
  }
  return OPEN_OK;
}

namespace {
void closeEverySlot(void (*close)(DeviceLink &link)) {
  markDevicesOpen(g.run, false);
  const int count = g.run.deviceCount.load();
  for (int device = 1; device <= count && device <= MAX_DEVICES; ++device) close(deviceLink(device));
  g.run.deviceCount.store(0);
}
}  // namespace

std::int32_t closePort() {
  closeEverySlot(closeLink);
  // After the close: a read that began before it, on the old handle, still
  // carries the old session and is not delivered.
  g.run.deliverySession.fetch_add(1);
  return 0;
}

void closePortAtExit() { closeEverySlot(forgetLinkAtExit); }

bool moreDevicesListed() {
  DWORD attached = 0;
  return d2xx::FT_CreateDeviceInfoList(&attached) == d2xx::FT_OK && attached > listedAtScan.load();
}

int deviceAnswers(DeviceLink &link) {
  d2xx::FT_STATUS status = d2xx::D2XX_MISSING;
  withLease(link, [&](d2xx::FT_HANDLE handle) {
    DWORD waiting = 0;
    status = d2xx::FT_GetQueueStatus(handle, &waiting);
  });
  return status == d2xx::FT_OK ? 1 : 0;
}
