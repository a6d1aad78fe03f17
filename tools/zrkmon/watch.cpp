#include "watch.h"

#include "capture.h"
#include "text.h"

namespace zrkmon {

namespace {

constexpr const wchar_t *WATCH_CLASS = L"zrkmonDeviceWatch";
constexpr UINT_PTR POLL_TIMER = 1;
// While things settle, the device count is read this often: the driver's
// reopen shows in it (it drops to 0 and climbs again), and tells when the
// reopen happened.
constexpr UINT POLL_MS = 20;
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

bool DeviceWatch::start(const ZarnikClient &driver, HMODULE d2xx, RunLog &log, const DeviceState &initial) {
  driver_ = &driver;
  d2xx_ = d2xx;
  log_ = &log;
  state_ = initial;
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  thread_ = std::thread(&DeviceWatch::run, this, ready);
  WaitForSingleObject(ready, INFINITE);
  CloseHandle(ready);
  if (window_) return true;
  thread_.join();
  return false;
}

void DeviceWatch::stop() {
  if (!thread_.joinable()) return;
  PostMessageW(window_, WM_CLOSE, 0, 0);
  thread_.join();
}

// A hidden top-level window: Windows announces device changes to those
// (never to message-only windows).
void DeviceWatch::run(HANDLE ready) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = windowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = WATCH_CLASS;
  RegisterClassW(&wc);
  window_ = CreateWindowExW(WS_EX_TOOLWINDOW, WATCH_CLASS, L"zrkmon device watch", 0, 0, 0, 0, 0, nullptr, nullptr,
                            wc.hInstance, nullptr);
  if (window_)
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  else
    error_ = GetLastError();
  SetEvent(ready);
  if (!window_) return;
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
}

LRESULT CALLBACK DeviceWatch::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto *self = reinterpret_cast<DeviceWatch *>(GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    case WM_DEVICECHANGE:
      if (self) self->noticeChange();
      return TRUE;
    case WM_TIMER:
      if (!self || wParam != POLL_TIMER) break;
      self->poll();
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

void DeviceWatch::noticeChange() {
  const double now = secondsNow();
  quietSince_ = now;
  if (settling_) return;
  settling_ = true;
  reopenedAt_ = -1;
  lastCount_ = state_.count;
  log_->addEvent(now, "device change", "device change");
  SetTimer(window_, POLL_TIMER, POLL_MS, nullptr);
}

void DeviceWatch::poll() {
  const double now = secondsNow();
  const intptr_t count = driver_->DEVICECOUNT();
  if (count != lastCount_) {
    if (reopenedAt_ < 0) reopenedAt_ = now;
    lastCount_ = count;
    quietSince_ = now;
  }
  if (now - quietSince_ < SETTLE_S) return;
  KillTimer(window_, POLL_TIMER);
  settling_ = false;
  settle();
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
