// Texts laid out in columns (the keys, the command line) and a window that
// shows them in a fixed-pitch font, so the columns line up: a message box
// draws its text proportionally and its tab stops fall where they may.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace scope {

// One row of a two-column table; '\n' in `text` continues it on the next
// line, in the same column.
struct TextRow {
  const wchar_t *left;
  const wchar_t *text;
};

// The rows, the second column starting three blanks after the widest
// first one, each line ending in '\n'.
std::wstring columns(const std::vector<TextRow> &rows);

// The fixed-pitch font the column texts are shown in.
HFONT fixedFont(int dpi);
// `text` with CR LF line ends, as an edit control wants them.
std::wstring withCrLf(const std::wstring &text);

class Report;

// Shows `text` in a window of its own with an OK button until closed
// (Enter, Esc, the button), `owner` disabled meanwhile. For the texts
// shown before the main window is made (under Wine's X11 driver without a
// window manager, a second top-level window is never painted). `report`: where the text's rectangle on the
// screen is written ("textbox L T R B"), for tests; may be null.
void showText(HWND owner, const wchar_t *title, const std::wstring &text, int dpi, Report *report);

}  // namespace scope
