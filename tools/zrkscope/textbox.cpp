/*
 * Lays out two-column text and shows it in a window that behaves like a modal dialog. showText()
 * measures the text, sizes and centres the window, disables the owner and runs its own message
 * loop. The Box on its stack links that loop with boxProc(), which finds it through the window's
 * user data and sets done when the window is destroyed.
 */
#include "textbox.h"

#include <algorithm>
#include <cwchar>

#include "report.h"

namespace scope {

std::wstring columns(const std::vector<TextRow> &rows) {
  size_t width = 0;
  for (const TextRow &r : rows) width = std::max(width, std::wcslen(r.left));
  // First columns of 2 and 5 characters give an indent of 8, so they are padded with 6 and 3
  // blanks. Continuation lines get the whole indent.
  const std::wstring indent(width + 3, L' ');
  std::wstring out;
  for (const TextRow &r : rows) {
    std::wstring left = r.left;
    out += left + std::wstring(indent.size() - left.size(), L' ');
    for (const wchar_t *c = r.text; *c; ++c) {
      out += *c;
      if (*c == L'\n') out += indent;
    }
    out += L'\n';
  }
  return out;
}

HFONT fixedFont(int dpi) {
  // A negative height asks for the character height without internal leading: 9 points at 96 dpi
  // are 9 * 96 / 72 = 12 pixels.
  return CreateFontW(-MulDiv(9, dpi, 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, FIXED_PITCH | FF_MODERN, L"Courier New");
}

std::wstring withCrLf(const std::wstring &text) {
  std::wstring out;
  for (wchar_t c : text) {
    // Expects bare LF: text that already has CR LF would get a second CR.
    if (c == L'\n') out += L'\r';
    out += c;
  }
  return out;
}

namespace {

constexpr int ID_TEXT = 100;  // not IDOK (1): the edit's notifications come as WM_COMMAND too

struct Box {
  HWND window = nullptr, edit = nullptr, ok = nullptr;
  HFONT fixed = nullptr, font = nullptr;
  bool done = false;
};

Box *boxOf(HWND w) { return reinterpret_cast<Box *>(GetWindowLongPtrW(w, GWLP_USERDATA)); }

LRESULT CALLBACK boxProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_NCCREATE:
      // CreateWindowExW hands over the Box pointer here. Messages that come earlier find no Box,
      // so boxOf() can return null.
      SetWindowLongPtrW(w, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW *>(lp)->lpCreateParams));
      break;
    case WM_COMMAND:
      // IsDialogMessageW() in showText() turns Enter and Esc into IDOK and IDCANCEL, so keys and
      // button end here alike.
      if (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL) DestroyWindow(w);
      return 0;
    case WM_CLOSE:
      DestroyWindow(w);
      return 0;
    case WM_DESTROY:
      // Ends only the loop in showText(); PostQuitMessage() here would end the caller's loop as
      // well.
      if (Box *b = boxOf(w)) b->done = true;
      return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

// The size the text takes in the fixed font, in pixels.
SIZE textSize(HWND w, HFONT font, const std::wstring &text) {
  HDC dc = GetDC(w);
  HGDIOBJ old = SelectObject(dc, font);
  RECT r{0, 0, 0, 0};
  // DT_CALCRECT draws nothing and grows the empty rectangle to fit the text; DT_NOPREFIX keeps an
  // '&' as a character. The font has to be selected first, or the measure would be that of another
  // one.
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r, DT_CALCRECT | DT_NOPREFIX | DT_EXPANDTABS);
  SelectObject(dc, old);
  ReleaseDC(w, dc);
  return {r.right, r.bottom};
}

}  // namespace

void showText(HWND owner, const wchar_t *title, const std::wstring &text, int dpi, Report *report) {
  static bool registered = false;
  HINSTANCE inst = GetModuleHandleW(nullptr);
  // A window class is registered once per process; after a failure the next call tries again.
  if (!registered) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.hInstance = inst;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpfnWndProc = boxProc;
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = L"ZrkScopeText";
    registered = RegisterClassExW(&wc) != 0;
  }
  auto px = [dpi](int v) { return MulDiv(v, dpi, 96); };
  Box box;
  box.fixed = fixedFont(dpi);
  box.font = CreateFontW(-MulDiv(9, dpi, 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                         OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"MS Shell Dlg 2");
  // The size is provisional, as measuring the text needs a window first. Without WS_VISIBLE
  // nothing shows until it has been sized and placed.
  box.window = CreateWindowExW(WS_EX_CONTROLPARENT, L"ZrkScopeText", title, WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU,
                               0, 0, 100, 100, owner, nullptr, inst, &box);
  if (!box.window) {
    // The text is still shown if the window cannot be made, though without the aligned columns.
    MessageBoxW(owner, text.c_str(), title, MB_OK);
    DeleteObject(box.fixed);
    DeleteObject(box.font);
    return;
  }
  const SIZE t = textSize(box.window, box.fixed, text);
  const int margin = px(12), buttonW = px(80), buttonH = px(26);
  const int editW = t.cx + px(16), editH = t.cy + px(8);
  RECT r{0, 0, margin * 2 + editW, margin * 3 + editH + buttonH};
  AdjustWindowRectEx(&r, WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU, FALSE, WS_EX_CONTROLPARENT);
  RECT work;
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  // A text larger than the work area gets a window cut to fit it.
  const int w = std::min<int>(r.right - r.left, work.right - work.left),
            h = std::min<int>(r.bottom - r.top, work.bottom - work.top);
  SetWindowPos(box.window, nullptr, work.left + (work.right - work.left - w) / 2,
               work.top + (work.bottom - work.top - h) / 2, w, h, SWP_NOZORDER);
  // The controls are laid out from the real client area, not from editW and editH, so that the
  // button stays in view when the window was cut to the work area. The three margins lie above the
  // text, between text and button, and below.
  RECT client;
  GetClientRect(box.window, &client);
  box.edit = CreateWindowExW(0, L"EDIT", withCrLf(text).c_str(),
                             WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_READONLY, margin, margin,
                             client.right - 2 * margin, client.bottom - 3 * margin - buttonH, box.window,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(ID_TEXT)), inst, nullptr);
  box.ok = CreateWindowExW(0, L"BUTTON", L"OK", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON,
                           client.right - margin - buttonW, client.bottom - margin - buttonH, buttonW, buttonH,
                           box.window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDOK)), inst, nullptr);
  SendMessageW(box.edit, WM_SETFONT, reinterpret_cast<WPARAM>(box.fixed), FALSE);
  SendMessageW(box.ok, WM_SETFONT, reinterpret_cast<WPARAM>(box.font), FALSE);
  // Keeps the owner from taking input while the loop below also dispatches its messages.
  if (owner) EnableWindow(owner, FALSE);
  ShowWindow(box.window, SW_SHOW);
  UpdateWindow(box.window);
  SetFocus(box.ok);
  if (report && report->active()) {
    RECT e;
    GetClientRect(box.edit, &e);
    report->rect(L"textbox", box.edit, e);
  }
  MSG msg;
  while (!box.done) {
    if (GetMessageW(&msg, nullptr, 0, 0) <= 0) {
      // GetMessageW() has taken WM_QUIT off the queue, so it is posted again with its exit code.
      PostQuitMessage(static_cast<int>(msg.wParam));  // for the loop that waits for it
      break;
    }
    // A message handled here has already been dispatched, so it must not go through
    // DispatchMessageW() again.
    if (IsDialogMessageW(box.window, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  if (owner) {
    // A disabled window cannot be activated, so the owner is enabled before it is brought to the
    // front.
    EnableWindow(owner, TRUE);
    SetForegroundWindow(owner);
  }
  if (report && report->active()) report->line(L"textbox closed");
  DeleteObject(box.fixed);
  DeleteObject(box.font);
}

}  // namespace scope
