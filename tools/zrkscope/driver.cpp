#include "driver.h"

#include <vector>

namespace scope {

#ifdef _WIN64
constexpr const wchar_t *DRIVER_DLL = L"Zarnik64.dll";
#else
constexpr const wchar_t *DRIVER_DLL = L"Zarnik32.dll";
#endif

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

std::wstring widen(const std::string &s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), &out[0], n);
  return out;
}

std::wstring resultText(intptr_t code) {
  return std::to_wstring(static_cast<long long>(code)) + L" " + widen(zrk_result_text(code));
}

// Through void(*)(): the one function pointer type GCC lets any other be
// cast from and to without -Wcast-function-type.
template <class Fn>
bool bind(HMODULE m, const char *name, Fn &slot) {
  slot = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(m, name)));
  return slot != nullptr;
}

// The 32-bit driver's exports are stdcall with undecorated names, so the
// same names serve both builds.
bool loadDriver(Driver &d, std::wstring &error) {
  const std::wstring path = exeFolder() + DRIVER_DLL;
  d.module = LoadLibraryW(path.c_str());
  if (!d.module) {
    error = L"cannot load " + path + L" (error " + std::to_wstring(GetLastError()) + L")";
    return false;
  }
  HMODULE m = d.module;
  std::wstring missing;
  auto need = [&](const char *name, auto &slot) {
    if (!bind(m, name, slot)) missing += L" " + widen(name);
  };
  need("INITIALISE", d.INITIALISE);
  need("SETCROSSTHREADCALLBACK", d.SETCROSSTHREADCALLBACK);
  need("OPENPORT", d.OPENPORT);
  need("CLOSEPORT", d.CLOSEPORT);
  need("DEVICECOUNT", d.DEVICECOUNT);
  need("COMMANDMODE", d.COMMANDMODE);
  need("CONFIGCAL", d.CONFIGCAL);
  need("READCOMMAND", d.READCOMMAND);
  need("WRITECOMMAND", d.WRITECOMMAND);
  need("EXECUTECOMMAND", d.EXECUTECOMMAND);
  need("VERSION", d.VERSION);
  if (!missing.empty()) {
    error = path + L" lacks the exports" + missing;
    FreeLibrary(d.module);
    d.module = nullptr;
    return false;
  }
  bind(m, "SETQUEUEMODE", d.SETQUEUEMODE);
  bind(m, "READSAMPLES", d.READSAMPLES);
  bind(m, "LOSTSAMPLES", d.LOSTSAMPLES);
  return true;
}

}  // namespace scope
