// Loads the driver that sits in this program's folder and prints every
// message box shown while it loads, one "title|text" line each, then the
// line "loaded" or "not loaded". A watcher thread closes the boxes.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN64
#define ZRK_DLL_NAME L"Zarnik64.dll"
#else
#define ZRK_DLL_NAME L"Zarnik32.dll"
#endif

static std::vector<std::wstring> boxes;
// Boxes seen and asked to close, with when they were last asked. A handle
// leaves the list once its box is gone, since a later box may reuse it.
struct Seen {
  HWND window;
  DWORD askedAt;
};
static std::vector<Seen> closed;
static std::atomic<bool> stop{false};
static std::atomic<bool> watching{false};

static BOOL CALLBACK closeBox(HWND window, LPARAM) {
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  if (process != GetCurrentProcessId() || !IsWindowVisible(window)) return TRUE;
  wchar_t cls[32] = {};
  GetClassNameW(window, cls, 32);
  if (std::wstring(cls) != L"#32770") return TRUE;
  for (Seen &seen : closed) {
    if (seen.window != window) continue;
    if (GetTickCount() - seen.askedAt > 200) {
      PostMessageW(window, WM_COMMAND, IDOK, 0);
      seen.askedAt = GetTickCount();
    }
    return TRUE;
  }
  wchar_t title[256] = {}, text[512] = {};
  GetWindowTextW(window, title, 256);
  GetDlgItemTextW(window, 0xFFFF, text, 512);
  boxes.push_back(std::wstring(title) + L"|" + text);
  closed.push_back({window, GetTickCount()});
  PostMessageW(window, WM_COMMAND, IDOK, 0);
  return TRUE;
}

static BOOL CALLBACK stopAtFirst(HWND, LPARAM) { return FALSE; }

static DWORD WINAPI watcher(void *) {
  while (!stop.load()) {
    for (size_t i = 0; i < closed.size();) {
      if (IsWindow(closed[i].window))
        ++i;
      else
        closed.erase(closed.begin() + static_cast<long>(i));
    }
    EnumWindows(closeBox, 0);
    watching.store(true);
    Sleep(5);
  }
  return 0;
}

// Writes to the file named by the first argument (a pipe would stay open
// as long as any process that inherited it, such as a Wine desktop process
// started by this program's first window), else to stdout.
int wmain(int argc, wchar_t **argv) {
  FILE *out = stdout;
  if (argc > 1) out = _wfopen(argv[1], L"w");
  if (!out) return 1;
  // The watcher must be running, with its first user32 call made, before
  // the load takes the loader lock: a thread that starts later waits for
  // that lock before it runs a single line.
  EnumWindows(stopAtFirst, 0);
  HANDLE thread = CreateThread(nullptr, 0, watcher, nullptr, 0, nullptr);
  while (!watching.load()) Sleep(1);
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, n);
  folder = folder.substr(0, folder.find_last_of(L"\\/") + 1);
  HMODULE driver = LoadLibraryW((folder + ZRK_DLL_NAME).c_str());
  // The watcher reads the boxes' texts with messages this thread answers,
  // so keep answering while it finishes.
  Sleep(50);
  stop.store(true);
  while (MsgWaitForMultipleObjects(1, &thread, FALSE, INFINITE, QS_ALLINPUT) != WAIT_OBJECT_0) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  }
  for (const std::wstring &box : boxes) std::fprintf(out, "%ls\n", box.c_str());
  std::fprintf(out, "%s\n", driver ? "loaded" : "not loaded");
  std::fclose(out);
  return 0;
}
