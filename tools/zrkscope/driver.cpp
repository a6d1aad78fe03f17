#include "driver.h"

#include <cstring>
#include <vector>

#include "text.h"

namespace scope {

std::wstring exeFolder() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      std::wstring p(path.data(), n);
      return p.substr(0, p.find_last_of(L"\\/") + 1);
    }
    path.resize(path.size() * 2);
  }
}

std::wstring resultText(intptr_t code) {
  return std::to_wstring(static_cast<long long>(code)) + L" " + widen(zrk_result_text(code));
}

// Through void(*)(): the one function pointer type GCC lets any other be
// cast from and to without -Wcast-function-type.
template <class Fn>
bool bindOptional(HMODULE m, const char *name, Fn &slot) {
  slot = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(m, name)));
  return slot != nullptr;
}

bool isQueueExport(const char *name) {
  for (const char *q : {"SETQUEUEMODE", "READSAMPLES", "LOSTSAMPLES", "RESULTTEXT"})
    if (name && std::strcmp(name, q) == 0) return true;
  return false;
}

bool loadDriver(Driver &d, std::wstring &error) {
  const std::wstring path = exeFolder() + DRIVER_DLL;
  HMODULE m = LoadLibraryW(path.c_str());
  if (!m) {
    error = L"cannot load " + path + L" (error " + std::to_wstring(GetLastError()) + L")";
    return false;
  }
  // A driver without the sample queue is still taken (zrkscope then uses
  // the cross-thread callback): the queue's exports follow the eleven
  // others, so when the first one missing is one of them, the rest are
  // all there.
  if (!d.bind(m) && !isQueueExport(d.missing)) {
    error = path + L" lacks the export " + widen(d.missing ? d.missing : "");
    FreeLibrary(m);
    d.module = nullptr;
    return false;
  }
  bindOptional(m, "SETQUEUEMODE", d.SETQUEUEMODE);
  bindOptional(m, "READSAMPLES", d.READSAMPLES);
  bindOptional(m, "LOSTSAMPLES", d.LOSTSAMPLES);
  return true;
}

}  // namespace scope
