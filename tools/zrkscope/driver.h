// The driver as zrkscope sees it: the exports of Zarnik64.dll / Zarnik32.dll,
// loaded at run time from zrkscope's own folder (where the driver in turn
// finds ftd2xx.dll), as any host would.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "zarnik_client.h"

namespace scope {

// The sample queue exports of newer drivers. zrkscope looks them up and
// falls back to the cross-thread callback when they are missing.
typedef intptr_t(ZRK_CALL *QueueModeFn)(int32_t capacity);
typedef intptr_t(ZRK_CALL *ReadSamplesFn)(int32_t *channels, float *values, int32_t max, int32_t timeoutMs);

struct Driver : ZarnikClient {
  // Optional: all three or none.
  QueueModeFn SETQUEUEMODE = nullptr;
  ReadSamplesFn READSAMPLES = nullptr;
  ZRK_NoArgFn LOSTSAMPLES = nullptr;

  bool hasQueue() const { return SETQUEUEMODE && READSAMPLES && LOSTSAMPLES; }
};

// Loads the driver next to the program; on failure `error` says why.
bool loadDriver(Driver &d, std::wstring &error);

#ifdef _WIN64
constexpr const wchar_t *DRIVER_DLL = L"Zarnik64.dll";
#else
constexpr const wchar_t *DRIVER_DLL = L"Zarnik32.dll";
#endif

std::wstring exeFolder();

// "-100 timeout (no reply within 800 ms)": a result always with its name.
std::wstring resultText(intptr_t code);

}  // namespace scope
