// The live view's console on Windows (view.h).
#include <windows.h>

#include <algorithm>
#include <string>

#include "text.h"
#include "view.h"

namespace zrkmon {

void setUpConsole(Console &c) {
  c.out = GetStdHandle(consoleStream() == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(static_cast<HANDLE>(c.out), &info)) return;  // a file or a pipe: plain lines
  c.live = true;
  c.width = std::max<int>(info.dwSize.X, 20);
  SetConsoleOutputCP(CP_UTF8);
}

// Moves back to the first line of the last frame with the console's own
// cursor call rather than ANSI sequences: Wine's console does not
// interpret those. Lines are padded to the width (and cut to it, so none
// wraps) so that each overwrites its predecessor completely.
void redraw(Console &c, const std::vector<std::string> &lines) {
  std::fflush(consoleStream());
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (c.drawnLines && GetConsoleScreenBufferInfo(static_cast<HANDLE>(c.out), &info)) {
    COORD start = info.dwCursorPosition;
    start.X = 0;
    start.Y = static_cast<SHORT>(std::max<int>(0, start.Y - static_cast<int>(c.drawnLines)));
    SetConsoleCursorPosition(static_cast<HANDLE>(c.out), start);
  }
  writeFrame(c, {}, lines);
}

// The console's input records come whatever its line mode: a key's
// press is one with its character.
bool startKeys(Console &c) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in == INVALID_HANDLE_VALUE || !in || !GetConsoleMode(in, &mode)) return false;
  c.in = in;
  c.keys = true;
  return true;
}

int readKey(Console &c, unsigned ms) {
  if (!c.keys) return 0;
  HANDLE in = static_cast<HANDLE>(c.in);
  if (WaitForSingleObject(in, ms) != WAIT_OBJECT_0) return 0;
  INPUT_RECORD record;
  DWORD read = 0;
  if (!ReadConsoleInputW(in, &record, 1, &read) || read != 1) return 0;
  if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) return 0;
  return record.Event.KeyEvent.uChar.UnicodeChar;
}

void endKeys(Console &c) { c.keys = false; }

}  // namespace zrkmon
