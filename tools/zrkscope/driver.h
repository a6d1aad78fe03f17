// The driver as zrkscope sees it: the exports of Zarnik64.dll / Zarnik32.dll,
// loaded at run time from zrkscope's own folder (where the driver in turn
// finds ftd2xx.dll), as any host would.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "host.h"
#include "zarnik_client.h"

namespace scope {

using Driver = ZarnikClient;
using zrktools::DRIVER_DLL;

// Loads the driver next to the program; on failure `error` says why. A
// driver without the sample queue is taken: zrkscope then falls back to
// the cross-thread callback (Driver::hasQueue() tells).
bool loadDriver(Driver &d, std::wstring &error);

// "-100 timeout (no reply within 800 ms)": a result always with its name.
std::wstring resultText(intptr_t code);

}  // namespace scope
