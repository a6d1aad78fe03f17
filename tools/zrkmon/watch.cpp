#include "watch.h"

#include "capture.h"
#include "text.h"

namespace zrkmon {

namespace {

// Windows sends several notifications for one plug, and the driver's
// reopen (a scan and two calibration exchanges) takes a moment: the watch
// looks again once neither notifications nor the count have changed for
// half a second.
constexpr double SETTLE_S = 0.5;

bool listed(const std::vector<zrktools::ListedDevice> &devices, const std::string &serial) {
  for (const zrktools::ListedDevice &d : devices)
    if (d.serial == serial) return true;
  return false;
}

}  // namespace

bool DeviceWatch::start(const ZarnikClient &driver, zrktools::Library d2xx, RunLog &log, const DeviceState &initial) {
  driver_ = &driver;
  d2xx_ = d2xx;
  log_ = &log;
  state_ = initial;
  return startThread();
}

void DeviceWatch::stop() {
  if (thread_.joinable()) stopThread();
}

bool DeviceWatch::noticeChange() {
  const double now = secondsNow();
  quietSince_ = now;
  if (settling_) return false;
  settling_ = true;
  reopenedAt_ = -1;
  lastCount_ = state_.count;
  log_->addEvent(now, "device change", "device change");
  return true;
}

bool DeviceWatch::poll() {
  const double now = secondsNow();
  const intptr_t count = driver_->DEVICECOUNT();
  if (count != lastCount_) {
    if (reopenedAt_ < 0) reopenedAt_ = now;
    lastCount_ = count;
    quietSince_ = now;
  }
  if (now - quietSince_ < SETTLE_S) return false;
  settling_ = false;
  settle();
  return true;
}

// The driver reopens only when device 1 no longer answers, and a reopen
// counts the devices anew; so a change of the count, or a device 1 gone
// from the list, means it has reopened. The calibration read afterwards is
// what the driver read at its reopen, and applies from then on.
void DeviceWatch::settle() {
  const DeviceState now = readDeviceState(*driver_, d2xx_);
  const DeviceState before = state_;
  state_ = now;
  const bool device1Gone = !before.numbered.empty() && !listed(now.numbered, before.numbered[0].serial);
  if (reopenedAt_ < 0 && !device1Gone) return;
  const double reopenedAt = reopenedAt_ >= 0 ? reopenedAt_ : secondsNow();

  std::string text = format("reopen: %lld device%s", static_cast<long long>(now.count), now.count == 1 ? "" : "s");
  for (size_t i = 0; i < now.numbered.size() && static_cast<intptr_t>(i) < now.count; ++i)
    text += format("; device %zu: %s", i + 1, deviceText(now.numbered[i]).c_str());
  log_->addEvent(reopenedAt, "reopen", text);

  if (now.count >= 1 && !now.numbered.empty() && device1Gone) {
    for (size_t k = 1; k < before.numbered.size(); ++k) {
      if (before.numbered[k].serial != now.numbered[0].serial) continue;
      log_->addEvent(reopenedAt, format("device %zu takes over", k + 1),
                     format("device %zu (%s) took over as device 1", k + 1, deviceText(now.numbered[0]).c_str()));
    }
  }

  CalibrationPart part;
  part.from = reopenedAt;
  part.device = now.count >= 1 && rereadCalibration(*driver_, part.calibration);
  if (part.device)
    log_->addEvent(secondsNow(), "calibration", "calibration read again: " + calibrationText(part.calibration));
  log_->addCalibration(part);
}

}  // namespace zrkmon
