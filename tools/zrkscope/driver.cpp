/*
 * Loads the driver library and binds its exports into the caller's Driver, and turns result codes
 * into text of number plus name.
 */
#include "driver.h"

#include "text.h"

namespace scope {

std::wstring resultText(intptr_t code) {
  return std::to_wstring(static_cast<long long>(code)) + L" " + widen(zrk_result_text(code));
}

bool loadDriver(Driver &d, std::wstring &error) {
  const std::wstring path = zrktools::driverPath();
  HMODULE m = LoadLibraryW(path.c_str());
  if (!m) {
    error = L"cannot load " + path + L" (error " + std::to_wstring(GetLastError()) + L")";
    return false;
  }
  if (!d.bindBase(m)) {
    error = path + L" lacks the export " + widen(d.missing ? d.missing : "");
    FreeLibrary(m);
    // FreeLibrary has ended this handle's use, so d must not keep it.
    d.module = nullptr;
    return false;
  }
  return true;
}

}  // namespace scope
