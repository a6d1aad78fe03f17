/*
 * Writes lines for tests to a file and flushes each at once, so that a reader sees it while the
 * program still runs. Without an open file line() does nothing. The simulator methods also need
 * ftd2xx.dll to bind as the simulator, and simulatorCommands() must run before close().
 */
#include "report.h"

#include <cstring>

#include "sim/zrksim_client.h"
#include "text.h"

namespace scope {

void Report::open(const std::wstring &path) { file_ = _wfopen(path.c_str(), L"w"); }

void Report::close() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

void Report::line(const std::wstring &text) {
  if (!file_) return;
  std::fprintf(file_, "%s\n", narrow(text).c_str());
  std::fflush(file_);
}

void Report::rect(const wchar_t *name, HWND w, RECT r) {
  // A RECT is mapped as two points, its corners; the null target stands for the screen.
  MapWindowPoints(w, nullptr, reinterpret_cast<POINT *>(&r), 2);
  line(std::wstring(name) + L" " + std::to_wstring(r.left) + L" " + std::to_wstring(r.top) + L" " +
       std::to_wstring(r.right) + L" " + std::to_wstring(r.bottom));
}

void Report::quietSimulatorLog() {
  ZrkSim sim;
  if (file_ && sim.bind(GetModuleHandleW(L"ftd2xx.dll"))) sim.LogIdlePolls(0);
}

// The command of every request frame written ("!001:" + command + CR + NUL).
void Report::simulatorCommands() {
  ZrkSim sim;
  if (!file_ || !sim.bind(GetModuleHandleW(L"ftd2xx.dll"))) return;
  const uint32_t n = sim.LogCount();
  for (uint32_t i = 0; i < n; ++i) {
    SimCall c;
    if (sim.LogGet(i, &c) != 0 || std::strcmp(c.fn, "FT_Write") != 0) continue;
    const std::string data(reinterpret_cast<const char *>(c.data), c.dataLen);
    if (data.rfind("!001:", 0) != 0) continue;
    const size_t cr = data.find('\r');
    // In "!001:GAIN" + CR the CR is at index 9, so 9 - 5 = 4 characters are kept: "GAIN".
    line(L"sim-write " + widen(data.substr(5, cr == std::string::npos ? std::string::npos : cr - 5)));
  }
}

}  // namespace scope
