// The DLL's entry routine.
#include <windows.h>

#include "driver/lifetime.h"

// Loads on process attach and unloads on detach, where non-null reserved means process exit.
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH)
    loadSequence(module);
  else if (reason == DLL_PROCESS_DETACH)
    unloadSequence(reserved != nullptr);
  return TRUE;
}
