// The device watch on Linux (watch.h). No notification tells of a device
// change; the driver itself looks at device 1 every 500 ms and reopens,
// and a reopen counts the devices anew. So the watch's thread reads the
// device count (a plain read in the driver) every POLL_MS: a change of it
// is the change, and the settling follows as on Windows.
#include "watch.h"

namespace zrkmon {

bool DeviceWatch::startThread() {
  thread_ = std::thread([this] {
    while (!ended_.waitFor(POLL_MS)) {
      if (settling_)
        poll();
      else if (driver_->DEVICECOUNT() != state_.count && noticeChange())
        poll();
    }
  });
  return true;
}

void DeviceWatch::stopThread() {
  ended_.raise();
  thread_.join();
}

}  // namespace zrkmon
