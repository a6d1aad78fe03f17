// zrkscope: a live scope window for device 1's samples. Like any host it
// uses nothing but include/zarnik.h and the driver's exports, loaded at run
// time from its own folder.
//
// Threads: the window thread draws and handles input; a worker thread makes
// the driver calls that wait on the device (OPENPORT, commands, CLOSEPORT);
// samples arrive on the driver's thread (cross-thread callback) or on a
// queue reader thread (sample queue) and wait in an inbox that the window
// takes at each redraw tick.
#include <windows.h>
#include <commdlg.h>
#include <windowsx.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "d2xx_probe.h"
#include "driver.h"
#include "intake.h"
#include "options.h"
#include "plot.h"
#include "recorder.h"
#include "report.h"
#include "text.h"
#include "textbox.h"
#include "traces.h"
#include "worker.h"

namespace scope {
namespace {

// Redraw ticks: 34 ms keeps the window at no more than 30 frames a second.
constexpr UINT TICK_MS = 34;
constexpr UINT_PTR TICK_TIMER = 1, QUIT_TIMER = 2, RETRY_TIMER = 3;
// While no device could be opened, OPENPORT is tried again this often.
constexpr UINT RETRY_MS = 2000;
constexpr int STATUS_EVERY = 6;  // ticks between status updates (~5 a second)
constexpr double WINDOWS[] = {1, 5, 10, 60};

enum Id {
  ID_WINDOW = 100,
  ID_COMMON,
  ID_PAUSE,
  ID_RECORD,
  ID_COMMAND,
  ID_RUN,
  ID_GAIN,
  ID_OFFSET,
  ID_READ,
  ID_WRITE,
  ID_CONFIGCAL,
  ID_RESULT,
  ID_STATUS,
  ID_PLOT,
  ID_LEGEND,
  ID_WINDOW_1,  // ID_WINDOW_1 + k: the k-th entry of WINDOWS
  ID_QUIT = ID_WINDOW_1 + 4,
  ID_KEYS,
  ID_COMMON_KEY,
  ID_OPEN,
  ID_RANGE_CHANNEL,
  ID_RANGE_LO,
  ID_RANGE_HI,
  ID_RANGE_FIX,
  ID_RANGE_FOLLOW,
};

std::wstring keysText() {
  return columns({
      {L"Ctrl+1, 2, 3, 4", L"time window 1, 5, 10, 60 s (Alt+T: the list)"},
      {L"Ctrl+M, Alt+M", L"common range on or off"},
      {L"Ctrl+P, Alt+P", L"pause or resume the view (recording goes on)"},
      {L"Ctrl+R, Alt+R", L"record to CSV, or stop recording"},
      {L"Ctrl+O", L"close the devices, or open them again"},
      {L"Alt+C", L"the command field; Enter runs the command"},
      {L"Alt+G, Alt+O", L"the gain and offset fields"},
      {L"Alt+E, Alt+W", L"read or write GAIN and OFFS"},
      {L"Alt+F", L"CONFIGCAL"},
      {L"Alt+N", L"the channel whose lane range the next two fields\nset; Alt+X fixes it, Alt+A makes it follow\nthe data again"},
      {L"1 ... 8", L"hide or show that channel (outside the text fields;\nclicking its legend row does the same)"},
      {L"Tab, Shift+Tab", L"next, previous control"},
      {L"F1", L"this list"},
      {L"Ctrl+Q", L"close"},
  });
}

struct App {
  Options options;
  Driver driver;
  std::unique_ptr<Worker> worker;
  QueueReader reader;
  bool queueMode = false;

  HWND main = nullptr, plot = nullptr, legend = nullptr, status = nullptr, result = nullptr;
  HWND openClose = nullptr, rangeChannel = nullptr, rangeLo = nullptr, rangeHi = nullptr;
  HWND windowList = nullptr, common = nullptr, pause = nullptr, record = nullptr, command = nullptr, gain = nullptr,
       offset = nullptr;
  std::vector<HWND> labels;  // created before the control each one names
  HFONT font = nullptr, fixed = nullptr;
  HWND keys = nullptr;  // F1's list of keys, shown in place of the plot and legend
  int dpi = 96;
  int minClientWidth = 0, plotTop = 0;

  Traces live, frozen;
  std::vector<Sample> batch;
  bool paused = false;
  unsigned hidden = 0;  // bit ch: channel ch hidden
  unsigned fixedRange = 0;  // bit ch: channel ch's lane has range[ch], not the data's
  Range range[CHANNELS + 1];
  double frozenEnd = 0, window = 5;
  int ticks = 0;

  // The devices: being opened (at the start and after Open), open, not
  // opened and tried again every RETRY_MS, being closed, closed by Close.
  enum class Port { Opening, Open, Retrying, Closing, Closed } port = Port::Opening;
  bool closing = false;  // the window is closing
  std::wstring openText;
  Calibration calibration;
  intptr_t lastCount = 0;
  // When DEVICECOUNT last fell (a reopen after a device change found fewer
  // devices: device 1 left, and another may have taken its place); < 0
  // once samples flow again. Samples already on their way at the reopen
  // arrive within milliseconds, so only one a while later counts.
  double countFellAt = -1;
  bool away = false;
  double lastSampleAt = 0;

  Recorder recorder;
  Report report;
  std::wstring shownStatus;
};

App app;

// ---- small helpers ----

int scaled(int px) { return MulDiv(px, app.dpi, 96); }

std::wstring windowText(HWND w) {
  std::wstring s(static_cast<size_t>(GetWindowTextLengthW(w)) + 1, L'\0');
  s.resize(static_cast<size_t>(GetWindowTextW(w, &s[0], static_cast<int>(s.size()))));
  return s;
}

// ---- high DPI ----

typedef BOOL(WINAPI *SetDpiContextFn)(HANDLE);
typedef UINT(WINAPI *DpiForWindowFn)(HWND);

// Per-monitor awareness (v2) where the system has it, else system
// awareness: either way Windows does not stretch the window's bitmap.
// Looked up at run time, as older systems lack the functions.
void becomeDpiAware() {
  HMODULE user = GetModuleHandleW(L"user32.dll");
  auto setContext = reinterpret_cast<SetDpiContextFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(user, "SetProcessDpiAwarenessContext")));
  const HANDLE PER_MONITOR_AWARE_V2 = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4));
  if (setContext && setContext(PER_MONITOR_AWARE_V2)) return;
  SetProcessDPIAware();
}

int dpiOf(HWND w) {
  auto forWindow = reinterpret_cast<DpiForWindowFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  if (forWindow) return static_cast<int>(forWindow(w));
  HDC dc = GetDC(w);
  const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
  ReleaseDC(w, dc);
  return dpi;
}

void makeFont() {
  if (app.font) DeleteObject(app.font);
  app.font = CreateFontW(-MulDiv(9, app.dpi, 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                         OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"MS Shell Dlg 2");
  for (HWND c = GetWindow(app.main, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
    SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(app.font), TRUE);
  if (app.fixed) DeleteObject(app.fixed);
  app.fixed = fixedFont(app.dpi);
  SendMessageW(app.keys, WM_SETFONT, reinterpret_cast<WPARAM>(app.fixed), TRUE);
}

PlotStyle plotStyle() {
  PlotStyle p{app.font, app.dpi, app.options.commonRange, app.hidden, app.fixedRange, {}};
  std::copy(std::begin(app.range), std::end(app.range), std::begin(p.range));
  return p;
}

// ---- layout ----

int textWidth(HWND w) {
  const std::wstring text = windowText(w);
  HDC dc = GetDC(w);
  HGDIOBJ old = SelectObject(dc, app.font);
  SIZE size{};
  GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
  SelectObject(dc, old);
  ReleaseDC(w, dc);
  return size.cx;
}

// The controls, left to right in rows that wrap at the window's width:
// labels and buttons as wide as their text, edits and lists as wide as
// given (at 96 DPI). A label stays on the row of the control it names.
struct Cell {
  enum Kind { Label, Button, Check, Fixed } kind;
  HWND w;
  int width = 0;  // Fixed only
};

constexpr int ROW_HEIGHT = 30;

SIZE cellSize(const Cell &c) {
  switch (c.kind) {
    case Cell::Label:
      return {textWidth(c.w) + scaled(4), scaled(18)};
    case Cell::Button:
      return {std::max(scaled(56), textWidth(c.w) + scaled(20)), scaled(24)};
    case Cell::Check:
      return {textWidth(c.w) + scaled(24), scaled(24)};
    case Cell::Fixed:
      break;
  }
  return {scaled(c.width), scaled(23)};
}

int cellGap(const Cell &c) { return scaled(c.kind == Cell::Label ? 2 : 8); }

// Places `cells` from `y` down within `width`; returns the y below the
// last row, and in `widest` the widest label-and-control group (the
// narrowest window that cuts nothing).
int placeCells(HDWP &dwp, int y, int width, const std::vector<Cell> &cells, int &widest) {
  const int margin = scaled(8);
  int x = margin;
  for (size_t i = 0; i < cells.size(); ++i) {
    // A label and the control after it move to the next row together.
    int group = cellSize(cells[i]).cx;
    if (cells[i].kind == Cell::Label && i + 1 < cells.size())
      group += cellGap(cells[i]) + cellSize(cells[i + 1]).cx;
    widest = std::max(widest, group + 2 * margin);
    if (x > margin && x + group > width - margin) {
      x = margin;
      y += scaled(ROW_HEIGHT);
    }
    const Cell &c = cells[i];
    const SIZE size = cellSize(c);
    const int dy = c.kind == Cell::Label ? scaled(4) : 0;
    const bool list = c.w == app.windowList || c.w == app.rangeChannel;
    dwp = DeferWindowPos(dwp, c.w, nullptr, x, y + dy, size.cx, list ? scaled(200) : size.cy,
                         SWP_NOZORDER | SWP_NOACTIVATE);
    x += size.cx + cellGap(c);
  }
  return y + scaled(ROW_HEIGHT);
}

constexpr int LEGEND_WIDTH = 300, PLOT_MIN_WIDTH = 280, PLOT_MIN_HEIGHT = 200, STATUS_HEIGHT = 22;

// Rows of controls, the result of the last command, then the plot with
// the legend to its right, and the status line at the bottom.
void layout() {
  RECT client;
  GetClientRect(app.main, &client);
  const int W = client.right, H = client.bottom;
  HDWP dwp = BeginDeferWindowPos(32);
  int widest = 0;
  const int rowsEnd = placeCells(dwp, scaled(8), W,
                                 {{Cell::Label, app.labels[0]},
                                  {Cell::Fixed, app.windowList, 70},
                                  {Cell::Check, app.common},
                                  {Cell::Button, app.pause},
                                  {Cell::Button, app.record},
                                  {Cell::Button, app.openClose},
                                  {Cell::Label, app.labels[1]},
                                  {Cell::Fixed, app.command, 170},
                                  {Cell::Button, GetDlgItem(app.main, ID_RUN)},
                                  {Cell::Label, app.labels[2]},
                                  {Cell::Fixed, app.gain, 72},
                                  {Cell::Label, app.labels[3]},
                                  {Cell::Fixed, app.offset, 72},
                                  {Cell::Button, GetDlgItem(app.main, ID_READ)},
                                  {Cell::Button, GetDlgItem(app.main, ID_WRITE)},
                                  {Cell::Button, GetDlgItem(app.main, ID_CONFIGCAL)},
                                  {Cell::Label, app.labels[4]},
                                  {Cell::Fixed, app.rangeChannel, 44},
                                  {Cell::Fixed, app.rangeLo, 60},
                                  {Cell::Label, app.labels[5]},
                                  {Cell::Fixed, app.rangeHi, 60},
                                  {Cell::Button, GetDlgItem(app.main, ID_RANGE_FIX)},
                                  {Cell::Button, GetDlgItem(app.main, ID_RANGE_FOLLOW)},
                                  {Cell::Label, app.labels[6]}},
                                 widest);
  app.minClientWidth = std::max(widest, scaled(PLOT_MIN_WIDTH + LEGEND_WIDTH + 24));
  dwp = DeferWindowPos(dwp, app.result, nullptr, scaled(8), rowsEnd, W - scaled(16), scaled(18),
                       SWP_NOZORDER | SWP_NOACTIVATE);
  const int top = rowsEnd + scaled(24), statusH = scaled(STATUS_HEIGHT), legendW = scaled(LEGEND_WIDTH);
  app.plotTop = top;
  const int plotW = std::max(scaled(PLOT_MIN_WIDTH), W - legendW - scaled(24));
  const int plotH = std::max(scaled(PLOT_MIN_HEIGHT), H - top - statusH - scaled(16));
  dwp = DeferWindowPos(dwp, app.plot, nullptr, scaled(8), top, plotW, plotH, SWP_NOZORDER | SWP_NOACTIVATE);
  dwp = DeferWindowPos(dwp, app.keys, nullptr, scaled(8), top, plotW + scaled(8) + legendW, plotH,
                       SWP_NOZORDER | SWP_NOACTIVATE);
  dwp =
      DeferWindowPos(dwp, app.legend, nullptr, scaled(16) + plotW, top, legendW, plotH, SWP_NOZORDER | SWP_NOACTIVATE);
  dwp = DeferWindowPos(dwp, app.status, nullptr, scaled(8), H - statusH - scaled(4), W - scaled(16), statusH,
                       SWP_NOZORDER | SWP_NOACTIVATE);
  EndDeferWindowPos(dwp);

  if (app.report.active()) {
    app.report.rect(L"client", app.main, client);
    RECT p;
    GetClientRect(app.plot, &p);
    app.report.rect(L"plot", app.plot, dataArea(SIZE{p.right, p.bottom}, plotStyle()));
    GetClientRect(app.legend, &p);
    app.report.rect(L"legend", app.legend, p);
    HDC dc = GetDC(app.legend);
    for (int ch = 1; ch <= CHANNELS; ++ch)
      app.report.rect((L"legendrow" + std::to_wstring(ch)).c_str(), app.legend, legendRow(dc, ch, p.right, plotStyle()));
    ReleaseDC(app.legend, dc);
    GetClientRect(app.status, &p);
    app.report.rect(L"statusline", app.status, p);
    GetClientRect(app.openClose, &p);
    app.report.rect(L"openbutton", app.openClose, p);
    // Every control, for the check that nothing is cut or covered.
    for (HWND c = GetWindow(app.main, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
      if (c == app.plot || c == app.legend || c == app.status || c == app.result || c == app.keys) continue;
      GetClientRect(c, &p);
      app.report.rect(L"control", c, p);
    }
  }
}

// The smallest window that shows every control and a usable plot.
void minimumSize(MINMAXINFO *mm) {
  RECT r{0, 0, app.minClientWidth ? app.minClientWidth : scaled(PLOT_MIN_WIDTH + LEGEND_WIDTH + 24),
         app.plotTop + scaled(PLOT_MIN_HEIGHT + STATUS_HEIGHT + 16)};
  AdjustWindowRectEx(&r, WS_OVERLAPPEDWINDOW, FALSE, WS_EX_CONTROLPARENT);
  mm->ptMinTrackSize = {r.right - r.left, r.bottom - r.top};
}

// ---- status ----

std::wstring statusText() {
  std::wstring s = L"devices " + std::to_wstring(static_cast<long long>(app.driver.DEVICECOUNT()));
  switch (app.port) {
    case App::Port::Opening:
      return L"opening the devices...";
    case App::Port::Retrying:
      return L"no ZRK device; trying again (" + app.openText + L") | " + s;
    case App::Port::Closing:
      return L"closing the devices...";
    case App::Port::Closed:
      return L"closed; Open (Ctrl+O) opens the devices again | " + s;
    case App::Port::Open:
      break;
  }
  s += app.queueMode ? L" | sample queue" : L" | cross-thread callback";
  s += L" | " + calibrationText(app.calibration);
  const double now = secondsNow();
  double rate = 0;
  for (int ch = 1; ch <= CHANNELS; ++ch) rate += summarize(app.live.channel[ch], now - 1, now).rate;
  s += L" | " + std::to_wstring(std::lround(rate)) + L" samples/s";
  const uint64_t lost = app.reader.lost() + inbox().dropped();
  if (lost) s += L" | lost " + std::to_wstring(lost);
  if (app.paused) s += L" | view paused";
  if (app.recorder.active())
    s += L" | recording " + app.recorder.name() + L" (" + std::to_wstring(app.recorder.rows()) + L" rows)";
  const bool busy = app.worker->busy();
  if (busy) s += L" | command mode";
  if (app.away)
    s += L" | device 1 away";
  else if (!busy && now - app.lastSampleAt > 1.5)
    s += L" | no samples for " + std::to_wstring(std::lround(now - app.lastSampleAt)) + L" s";
  return s;
}

void updateStatus() {
  const std::wstring s = statusText();
  if (s == app.shownStatus) return;
  app.shownStatus = s;
  SetWindowTextW(app.status, s.c_str());
  app.report.line(L"status " + s);
}

void showResult(const std::wstring &text) {
  SetWindowTextW(app.result, text.c_str());
  app.report.line(L"result " + text);
  app.recorder.event(secondsNow(), narrow(text));
}

// ---- actions ----

void reportView() {
  app.report.line(L"view window=" + number(app.window) + L" common=" + std::to_wstring(app.options.commonRange) +
                  L" paused=" + std::to_wstring(app.paused));
}

void setWindow(int k) {
  app.window = WINDOWS[k];
  SendMessageW(app.windowList, CB_SETCURSEL, static_cast<WPARAM>(k), 0);
  InvalidateRect(app.plot, nullptr, FALSE);
  InvalidateRect(app.legend, nullptr, FALSE);
  reportView();
}

void setCommonRange(bool on) {
  app.options.commonRange = on;
  SendMessageW(app.common, BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
  InvalidateRect(app.plot, nullptr, FALSE);
  layout();  // the report's data area
  reportView();
}

// ---- a lane's range: fixed by the user, or following the data ----

int rangeChannel() { return static_cast<int>(SendMessageW(app.rangeChannel, CB_GETCURSEL, 0, 0)) + 1; }

// The fields show the chosen channel's fixed range; empty: it follows the
// data.
void showRange() {
  const int ch = rangeChannel();
  const bool fixed = app.fixedRange >> ch & 1u;
  SetWindowTextW(app.rangeLo, fixed ? number(app.range[ch].lo).c_str() : L"");
  SetWindowTextW(app.rangeHi, fixed ? number(app.range[ch].hi).c_str() : L"");
}

void setRange(bool fix) {
  const int ch = rangeChannel();
  double lo = 0, hi = 0;
  if (fix && !(parseNumber(windowText(app.rangeLo), lo) && parseNumber(windowText(app.rangeHi), hi) && lo < hi)) {
    showResult(L"a range needs two numbers, the first below the second");
    return;
  }
  if (fix) {
    app.fixedRange |= 1u << ch;
    app.range[ch] = {lo, hi};
  } else {
    app.fixedRange &= ~(1u << ch);
  }
  showRange();
  InvalidateRect(app.plot, nullptr, FALSE);
  const std::wstring text = L"channel " + std::to_wstring(ch) +
                            (fix ? L": range fixed at " + number(lo) + L" to " + number(hi) : L": range follows the data");
  showResult(text);
}

// A hidden channel's lane gives its room to the others.
void toggleChannel(int ch) {
  app.hidden ^= 1u << ch;
  InvalidateRect(app.plot, nullptr, FALSE);
  InvalidateRect(app.legend, nullptr, FALSE);
  std::wstring shown;
  for (int c = 1; c <= CHANNELS; ++c)
    if (!(app.hidden >> c & 1u)) shown += (shown.empty() ? L"" : L" ") + std::to_wstring(c);
  app.report.line(L"channels shown " + (shown.empty() ? std::wstring(L"none") : shown));
}

// Keys 1-8 hide and show channels, except where they are typed: in the
// text fields and the lists.
bool channelKey(const MSG &m) {
  if (m.message != WM_KEYDOWN || GetKeyState(VK_CONTROL) < 0 || GetKeyState(VK_MENU) < 0) return false;
  int ch = 0;
  if (m.wParam >= '1' && m.wParam <= '8') ch = static_cast<int>(m.wParam - '0');
  if (m.wParam >= VK_NUMPAD1 && m.wParam <= VK_NUMPAD8) ch = static_cast<int>(m.wParam - VK_NUMPAD0);
  if (!ch || (!IsChild(app.main, m.hwnd) && m.hwnd != app.main)) return false;
  wchar_t cls[16] = L"";
  GetClassNameW(GetFocus(), cls, 16);
  if (_wcsicmp(cls, L"Edit") == 0 || _wcsicmp(cls, L"ComboBox") == 0) return false;
  toggleChannel(ch);
  return true;
}

// The view freezes on a copy, so that the frozen window survives however
// long the pause lasts; recording and the status line go on.
void togglePause() {
  app.paused = !app.paused;
  if (app.paused) {
    app.frozen = app.live;
    app.frozenEnd = secondsNow();
  }
  SetWindowTextW(app.pause, app.paused ? L"Resume (&P)" : L"&Pause");
  layout();  // buttons are as wide as their text
  InvalidateRect(app.plot, nullptr, FALSE);
  InvalidateRect(app.legend, nullptr, FALSE);
  updateStatus();
  reportView();
}

// The driver loads ftd2xx.dll from the application's folder or System32;
// without a usable one it would stop at message boxes of its own while
// it loads, so this says what to do first.
bool d2xxUsable(std::wstring &error) {
#ifdef _WIN64
  const wchar_t *sim = L"dist\\sim\\x64";
#else
  const wchar_t *sim = L"dist\\sim\\x86";
#endif
  const std::wstring fix = std::wstring(L"Copy ") + sim +
                           L"\\ftd2xx.dll next to zrkscope.exe for the simulator, or install FTDI's D2XX driver.";
  const std::wstring path = zrktools::findD2xx();
  if (path.empty()) {
    error = L"ftd2xx.dll is neither next to zrkscope.exe nor in System32.\n\n" + fix;
    return false;
  }
  const WORD machine = zrktools::fileMachine(path);
  if (machine == zrktools::processMachine()) return true;
  error = path + L" is " + widen(zrktools::machineName(machine)) + L", zrkscope is " +
          widen(zrktools::machineName(zrktools::processMachine())) + L".\n\n" + fix;
  return false;
}

// The '#' lines that head a recording, as zrkmon writes them.
Metadata recordingMetadata(const std::string &start) {
  const std::wstring d2xx = zrktools::findD2xx();
  zrktools::RunFacts f;
  f.tool = "zrkscope";
  f.version = ZRK_VERSION_STRING;
  f.driver = zrktools::driverText(app.driver.VERSION());
  f.d2xx = d2xx.empty() ? std::string("not found") : zrktools::d2xxText(d2xx);
  f.start = start;
  f.delivery = app.queueMode ? "queue" : "cross-thread";
  f.devices = app.driver.DEVICECOUNT();
  std::vector<zrktools::ListedDevice> listed;
  unsigned long status = 0;
  if (zrktools::listDevices(GetModuleHandleW(L"ftd2xx.dll"), listed, status))
    for (const zrktools::ListedDevice &d : listed)
      if (d.slot) f.deviceTexts.push_back(zrktools::deviceText(d));
  f.calibration = narrow(calibrationText(app.calibration));
  return zrktools::runMetadata(f);
}

void startRecording(const std::wstring &path) {
  std::wstring error;
  if (!app.recorder.start(
          path, [start = zrktools::isoTimeNow()] { return recordingMetadata(start); }, error)) {
    showResult(error);
    return;
  }
  SetWindowTextW(app.record, L"Stop &recording");
  layout();
  showResult(L"recording to " + path);
  updateStatus();
}

void toggleRecording() {
  if (app.recorder.active()) {
    const std::wstring name = app.recorder.name();
    const uint64_t rows = app.recorder.rows();
    std::wstring error;
    const bool ok = app.recorder.stop(error);
    SetWindowTextW(app.record, L"&Record...");
    layout();
    showResult(ok ? L"recorded " + std::to_wstring(rows) + L" rows to " + name : error);
    updateStatus();
    return;
  }
  wchar_t path[MAX_PATH] = L"zrkscope.csv";
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = app.main;
  ofn.lpstrFilter = L"CSV files (*.csv)\0*.csv\0All files\0*.*\0";
  ofn.lpstrFile = path;
  ofn.nMaxFile = MAX_PATH;
  ofn.lpstrDefExt = L"csv";
  ofn.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
  if (GetSaveFileNameW(&ofn)) startRecording(path);
}

void runCommand() {
  const std::wstring text = trimmed(windowText(app.command));
  if (text.empty()) {
    showResult(L"type a command first (for example FWVER? or NAME=VALUE)");
    return;
  }
  showResult(text + L": running...");
  app.worker->command(text);
}

void writeCalibration() {
  double g = 0, o = 0;
  if (!parseNumber(windowText(app.gain), g) || !parseNumber(windowText(app.offset), o)) {
    showResult(L"gain and offset must both be numbers");
    return;
  }
  showResult(L"writing GAIN and OFFS...");
  app.worker->writeCalibration(static_cast<float>(g), static_cast<float>(o));
}

void showCalibration(const Calibration &c) {
  if (c.gainResult == ZRK_OK) SetWindowTextW(app.gain, number(c.gain).c_str());
  if (c.offsetResult == ZRK_OK) SetWindowTextW(app.offset, number(c.offset).c_str());
}

void setOpenButton() {
  const bool closes = app.port == App::Port::Open || app.port == App::Port::Opening ||
                      app.port == App::Port::Retrying;
  SetWindowTextW(app.openClose, closes ? L"Close" : L"Open");
}

// OPENPORT's outcome: the stream starts, or while no device answers the
// next attempt comes RETRY_MS later. A Close pressed while it ran wins.
void onOpened(const Outcome &o) {
  app.openText = o.text;
  app.lastCount = app.driver.DEVICECOUNT();
  app.lastSampleAt = secondsNow();
  if (app.port == App::Port::Closed) {
    if (o.result == ZRK_OK) app.worker->close();
    return;
  }
  if (o.result != ZRK_OK) {
    app.port = App::Port::Retrying;
    SetTimer(app.main, RETRY_TIMER, RETRY_MS, nullptr);
    return;
  }
  app.port = App::Port::Open;
  if (app.queueMode) app.reader.start(app.driver);
}

// Open when closed; otherwise Close, which also ends the retries. The
// queue's reader stops before CLOSEPORT, which would leave it spinning.
void openOrClose() {
  switch (app.port) {
    case App::Port::Closed:
      app.port = App::Port::Opening;
      app.worker->open(app.queueMode);
      break;
    case App::Port::Open:
      app.reader.stop();
      app.port = App::Port::Closing;
      app.worker->close();
      break;
    case App::Port::Retrying:
    case App::Port::Opening:
      KillTimer(app.main, RETRY_TIMER);
      app.port = App::Port::Closed;  // an attempt still running is closed when it ends
      break;
    case App::Port::Closing:
      return;
  }
  setOpenButton();
  layout();
  updateStatus();
}

void onOutcome(Outcome *o) {
  std::unique_ptr<Outcome> owned(o);
  if (o->kind == Outcome::Opened) onOpened(*o);
  if (o->kind == Outcome::Closed && app.port == App::Port::Closing) {
    app.port = App::Port::Closed;
    app.recorder.event(secondsNow(), "closed");
  }
  if (o->calibrationValid) {
    showCalibration(o->calibration);
    // What the driver scales with: read at start-up, after a reopen and
    // after CONFIGCAL.
    if (o->kind != Outcome::CalibrationRead) app.calibration = o->calibration;
  }
  showResult(o->text);
  setOpenButton();
  updateStatus();
}

// ---- the tick: samples in, view out ----

void tick() {
  inbox().take(app.batch);
  const bool open = app.port == App::Port::Open;
  const intptr_t count = open ? app.driver.DEVICECOUNT() : 0;
  if (count < app.lastCount) app.countFellAt = secondsNow();
  // A new count means the driver reopened the devices after a device
  // change, with the calibration of whichever device is device 1 now.
  if (open && count != app.lastCount && count > 0) app.worker->readCalibration(true);
  app.lastCount = count;
  if (!app.batch.empty()) {
    app.live.add(app.batch);
    app.recorder.write(app.batch, secondsNow(), open);
    app.lastSampleAt = app.batch.back().t;
    if (app.countFellAt >= 0 && app.lastSampleAt > app.countFellAt + 0.25) app.countFellAt = -1;
  }
  const bool away = open && (count == 0 || app.countFellAt >= 0);
  if (away != app.away) app.recorder.event(secondsNow(), away ? "device 1 away" : "device 1 back");
  app.away = away;
  app.recorder.flushIfDue(secondsNow());
  if (!app.paused) {
    InvalidateRect(app.plot, nullptr, FALSE);
    InvalidateRect(app.legend, nullptr, FALSE);
  }
  if (++app.ticks % STATUS_EVERY == 0) updateStatus();
}

// ---- painting ----

template <class Draw>
void paintBuffered(HWND w, Draw draw) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(w, &ps);
  RECT r;
  GetClientRect(w, &r);
  HDC mem = CreateCompatibleDC(dc);
  HBITMAP bmp = CreateCompatibleBitmap(dc, std::max<LONG>(1, r.right), std::max<LONG>(1, r.bottom));
  HGDIOBJ old = SelectObject(mem, bmp);
  draw(mem, SIZE{r.right, r.bottom});
  BitBlt(dc, 0, 0, r.right, r.bottom, mem, 0, 0, SRCCOPY);
  SelectObject(mem, old);
  DeleteObject(bmp);
  DeleteDC(mem);
  EndPaint(w, &ps);
}

const Traces &shown() { return app.paused ? app.frozen : app.live; }
double shownEnd() { return app.paused ? app.frozenEnd : secondsNow(); }

LRESULT CALLBACK plotProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT:
      paintBuffered(w, [](HDC dc, SIZE size) { drawPlot(dc, size, shown(), shownEnd(), app.window, plotStyle()); });
      return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

LRESULT CALLBACK legendProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_LBUTTONDOWN: {
      // The keys 1-8 work from here on (the focus leaves the text fields).
      SetFocus(w);
      HDC dc = GetDC(w);
      const int ch = legendChannelAt(dc, GET_Y_LPARAM(lp), plotStyle());
      ReleaseDC(w, dc);
      if (ch) toggleChannel(ch);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT:
      paintBuffered(w, [](HDC dc, SIZE size) { drawLegend(dc, size, shown(), shownEnd(), app.window, plotStyle()); });
      return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

// ---- the main window ----

HWND child(const wchar_t *cls, const wchar_t *text, DWORD style, int id, DWORD exStyle = 0) {
  return CreateWindowExW(exStyle, cls, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 10, 10, app.main,
                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
}

HWND label(const wchar_t *text) {
  HWND l = child(L"STATIC", text, SS_LEFTNOWORDWRAP, -1);
  app.labels.push_back(l);
  return l;
}

// In tab order: each label right before the control its mnemonic reaches.
void createControls() {
  label(L"&Time window:");
  app.windowList = child(L"COMBOBOX", L"", CBS_DROPDOWNLIST | WS_TABSTOP | WS_VSCROLL, ID_WINDOW);
  for (double s : WINDOWS)
    SendMessageW(app.windowList, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>((number(s) + L" s").c_str()));
  app.common = child(L"BUTTON", L"Co&mmon range", BS_AUTOCHECKBOX | WS_TABSTOP, ID_COMMON);
  app.pause = child(L"BUTTON", L"&Pause", BS_PUSHBUTTON | WS_TABSTOP, ID_PAUSE);
  app.record = child(L"BUTTON", L"&Record...", BS_PUSHBUTTON | WS_TABSTOP, ID_RECORD);
  app.openClose = child(L"BUTTON", L"Close", BS_PUSHBUTTON | WS_TABSTOP, ID_OPEN);
  label(L"&Command:");
  app.command = child(L"EDIT", L"", ES_AUTOHSCROLL | WS_TABSTOP, ID_COMMAND, WS_EX_CLIENTEDGE);
  SendMessageW(app.command, EM_LIMITTEXT, ZRK_MAX_COMMAND_CHARS, 0);
  child(L"BUTTON", L"R&un", BS_DEFPUSHBUTTON | WS_TABSTOP, ID_RUN);
  label(L"&Gain:");
  app.gain = child(L"EDIT", L"", ES_AUTOHSCROLL | WS_TABSTOP, ID_GAIN, WS_EX_CLIENTEDGE);
  label(L"&Offset:");
  app.offset = child(L"EDIT", L"", ES_AUTOHSCROLL | WS_TABSTOP, ID_OFFSET, WS_EX_CLIENTEDGE);
  child(L"BUTTON", L"R&ead", BS_PUSHBUTTON | WS_TABSTOP, ID_READ);
  child(L"BUTTON", L"&Write", BS_PUSHBUTTON | WS_TABSTOP, ID_WRITE);
  child(L"BUTTON", L"Con&figCal", BS_PUSHBUTTON | WS_TABSTOP, ID_CONFIGCAL);
  label(L"Ra&nge of channel:");
  app.rangeChannel = child(L"COMBOBOX", L"", CBS_DROPDOWNLIST | WS_TABSTOP | WS_VSCROLL, ID_RANGE_CHANNEL);
  for (int ch = 1; ch <= CHANNELS; ++ch)
    SendMessageW(app.rangeChannel, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(std::to_wstring(ch).c_str()));
  SendMessageW(app.rangeChannel, CB_SETCURSEL, 0, 0);
  app.rangeLo = child(L"EDIT", L"", ES_AUTOHSCROLL | WS_TABSTOP, ID_RANGE_LO, WS_EX_CLIENTEDGE);
  label(L"to");
  app.rangeHi = child(L"EDIT", L"", ES_AUTOHSCROLL | WS_TABSTOP, ID_RANGE_HI, WS_EX_CLIENTEDGE);
  child(L"BUTTON", L"Fi&x", BS_PUSHBUTTON | WS_TABSTOP, ID_RANGE_FIX);
  child(L"BUTTON", L"Follow d&ata", BS_PUSHBUTTON | WS_TABSTOP, ID_RANGE_FOLLOW);
  app.result = child(L"STATIC", L"", SS_LEFTNOWORDWRAP | SS_NOPREFIX, ID_RESULT);
  app.plot = child(L"ZrkScopePlot", L"", 0, ID_PLOT);
  app.legend = child(L"ZrkScopeLegend", L"", 0, ID_LEGEND);
  app.status = child(L"STATIC", L"", SS_LEFTNOWORDWRAP | SS_NOPREFIX | SS_CENTERIMAGE, ID_STATUS, WS_EX_STATICEDGE);
  label(L"F1: keys");
  app.keys = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", withCrLf(keysText() + L"\nF1 or Esc: back to the plot").c_str(),
                             WS_CHILD | ES_MULTILINE | ES_READONLY, 0, 0, 10, 10, app.main, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
}

// F1's list takes the place of the plot and the legend until F1 or Esc.
void showKeys(bool on) {
  ShowWindow(app.plot, on ? SW_HIDE : SW_SHOW);
  ShowWindow(app.legend, on ? SW_HIDE : SW_SHOW);
  ShowWindow(app.keys, on ? SW_SHOW : SW_HIDE);
  if (!on) {
    if (GetFocus() == app.keys || !GetFocus()) SetFocus(app.command);
    app.report.line(L"textbox closed");
    return;
  }
  SendMessageW(app.keys, EM_SETSEL, 0, 0);
  RECT r;
  GetClientRect(app.keys, &r);
  app.report.rect(L"textbox", app.keys, r);
}

void onCommand(int id, int code) {
  switch (id) {
    case ID_WINDOW:
      if (code == CBN_SELCHANGE) setWindow(static_cast<int>(SendMessageW(app.windowList, CB_GETCURSEL, 0, 0)));
      break;
    case ID_COMMON:
      if (code == BN_CLICKED) setCommonRange(SendMessageW(app.common, BM_GETCHECK, 0, 0) == BST_CHECKED);
      break;
    case ID_COMMON_KEY:
      setCommonRange(!app.options.commonRange);
      break;
    case ID_PAUSE:
      togglePause();
      break;
    case ID_RECORD:
      toggleRecording();
      break;
    case ID_OPEN:
      openOrClose();
      break;
    case ID_RANGE_CHANNEL:
      if (code == CBN_SELCHANGE) showRange();
      break;
    case ID_RANGE_FIX:
      setRange(true);
      break;
    case ID_RANGE_FOLLOW:
      setRange(false);
      break;
    case ID_RUN:
      runCommand();
      break;
    case ID_READ:
      showResult(L"reading GAIN and OFFS...");
      app.worker->readCalibration();
      break;
    case ID_WRITE:
      writeCalibration();
      break;
    case ID_CONFIGCAL:
      showResult(L"CONFIGCAL...");
      app.worker->configCal();
      break;
    case ID_KEYS:
      showKeys(!IsWindowVisible(app.keys));
      break;
    case IDCANCEL:  // Esc
      if (IsWindowVisible(app.keys)) showKeys(false);
      break;
    case ID_QUIT:
      PostMessageW(app.main, WM_CLOSE, 0, 0);
      break;
    default:
      if (id >= ID_WINDOW_1 && id < ID_WINDOW_1 + 4) setWindow(id - ID_WINDOW_1);
  }
}

// Everything that waits on the device is done on the worker, which this
// waits for: CLOSEPORT, after which no sample is queued or called back.
void shutDown() {
  app.closing = true;
  KillTimer(app.main, TICK_TIMER);
  KillTimer(app.main, RETRY_TIMER);
  app.worker->close();
  app.worker->stop();
  app.reader.stop();
  if (!app.queueMode) app.driver.INITIALISE(nullptr);
  inbox().take(app.batch);
  app.recorder.write(app.batch, secondsNow(), true);
  std::wstring error;
  if (app.recorder.active() && !app.recorder.stop(error)) app.report.line(L"result " + error);
  MSG m;
  while (PeekMessageW(&m, app.main, WM_APP_OUTCOME, WM_APP_OUTCOME, PM_REMOVE))
    delete reinterpret_cast<Outcome *>(m.lParam);
}

LRESULT CALLBACK mainProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_SIZE:
      if (app.plot) layout();
      return 0;
    case WM_GETMINMAXINFO: {
      minimumSize(reinterpret_cast<MINMAXINFO *>(lp));
      return 0;
    }
    case WM_DPICHANGED: {
      app.dpi = HIWORD(wp);
      makeFont();
      const RECT *r = reinterpret_cast<const RECT *>(lp);
      SetWindowPos(w, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top, SWP_NOZORDER | SWP_NOACTIVATE);
      layout();
      return 0;
    }
    case WM_NEXTDLGCTL: {
      // Sent by IsDialogMessage for Tab and for a label's mnemonic, and
      // answered by a dialog's own procedure, which this window is not.
      HWND next = LOWORD(lp) ? reinterpret_cast<HWND>(wp) : GetNextDlgTabItem(w, GetFocus(), wp != 0);
      if (next) {
        SetFocus(next);
        if (SendMessageW(next, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL) SendMessageW(next, EM_SETSEL, 0, -1);
      }
      return 0;
    }
    case DM_GETDEFID:
      // Enter in the command field runs the command.
      return GetFocus() == app.command ? MAKELRESULT(ID_RUN, DC_HASDEFID) : 0;
    case WM_COMMAND:
      onCommand(LOWORD(wp), HIWORD(wp));
      return 0;
    case WM_TIMER:
      if (wp == TICK_TIMER) tick();
      if (wp == QUIT_TIMER) PostMessageW(w, WM_CLOSE, 0, 0);
      if (wp == RETRY_TIMER) {
        KillTimer(w, RETRY_TIMER);
        if (app.port == App::Port::Retrying) app.worker->open(app.queueMode);
      }
      return 0;
    case WM_APP_OUTCOME:
      onOutcome(reinterpret_cast<Outcome *>(lp));
      return 0;
    case WM_CLOSE:
      if (!app.closing) {
        shutDown();
        DestroyWindow(w);
      }
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

HACCEL makeAccelerators() {
  ACCEL keys[] = {
      {FVIRTKEY | FCONTROL, '1', ID_WINDOW_1},
      {FVIRTKEY | FCONTROL, '2', ID_WINDOW_1 + 1},
      {FVIRTKEY | FCONTROL, '3', ID_WINDOW_1 + 2},
      {FVIRTKEY | FCONTROL, '4', ID_WINDOW_1 + 3},
      {FVIRTKEY | FCONTROL, 'M', ID_COMMON_KEY},
      {FVIRTKEY | FCONTROL, 'P', ID_PAUSE},
      {FVIRTKEY | FCONTROL, 'R', ID_RECORD},
      {FVIRTKEY | FCONTROL, 'O', ID_OPEN},
      {FVIRTKEY | FCONTROL, 'Q', ID_QUIT},
      {FVIRTKEY, VK_F1, ID_KEYS},
  };
  return CreateAcceleratorTableW(keys, static_cast<int>(sizeof keys / sizeof keys[0]));
}

bool registerClasses(HINSTANCE inst) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.hInstance = inst;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpfnWndProc = mainProc;
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  wc.lpszClassName = L"ZrkScope";
  if (!RegisterClassExW(&wc)) return false;
  wc.hIcon = nullptr;
  wc.hbrBackground = nullptr;
  wc.lpfnWndProc = plotProc;
  wc.lpszClassName = L"ZrkScopePlot";
  if (!RegisterClassExW(&wc)) return false;
  wc.lpfnWndProc = legendProc;
  wc.lpszClassName = L"ZrkScopeLegend";
  return RegisterClassExW(&wc) != 0;
}

// Centred in the work area and no larger than it.
void placeWindow() {
  RECT work;
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const int w = std::min<int>(scaled(1060), work.right - work.left),
            h = std::min<int>(scaled(660), work.bottom - work.top);
  SetWindowPos(app.main, nullptr, work.left + (work.right - work.left - w) / 2,
               work.top + (work.bottom - work.top - h) / 2, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
}

int run(HINSTANCE inst) {
  std::wstring error;
  bool help = false;
  const bool parsed = parseOptions(app.options, error, help);
  becomeDpiAware();
  if (!app.options.report.empty()) app.report.open(app.options.report);
  if (!parsed || help) {
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    showText(nullptr, L"zrkscope", parsed ? usage() : error + L"\n\n" + usage(), dpi, &app.report);
    return parsed ? 0 : 1;
  }
  if (!d2xxUsable(error) || !loadDriver(app.driver, error)) {
    MessageBoxW(nullptr, error.c_str(), L"zrkscope", MB_OK | MB_ICONERROR);
    return 2;
  }
  app.report.quietSimulatorLog();
  app.queueMode = app.driver.hasQueue() && !app.options.crossThread;
  app.window = app.options.window;

  if (!registerClasses(inst)) return 3;
  app.main = CreateWindowExW(WS_EX_CONTROLPARENT, L"ZrkScope", L"ZRK scope", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                             CW_USEDEFAULT, CW_USEDEFAULT, 1000, 640, nullptr, nullptr, inst, nullptr);
  if (!app.main) return 3;
  app.dpi = dpiOf(app.main);
  createControls();
  makeFont();
  for (size_t k = 0; k < std::size(WINDOWS); ++k)
    if (WINDOWS[k] == app.window) SendMessageW(app.windowList, CB_SETCURSEL, k, 0);
  SendMessageW(app.common, BM_SETCHECK, app.options.commonRange ? BST_CHECKED : BST_UNCHECKED, 0);
  placeWindow();
  layout();
  ShowWindow(app.main, SW_SHOW);
  SetFocus(app.command);
  HACCEL accelerators = makeAccelerators();

  app.worker = std::make_unique<Worker>(app.driver, app.main);
  app.worker->start();
  startClock();
  app.worker->open(app.queueMode);
  if (!app.options.csv.empty()) startRecording(app.options.csv);
  updateStatus();
  SetTimer(app.main, TICK_TIMER, TICK_MS, nullptr);
  if (app.options.seconds > 0) SetTimer(app.main, QUIT_TIMER, static_cast<UINT>(app.options.seconds * 1000), nullptr);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (TranslateAcceleratorW(app.main, accelerators, &msg) || channelKey(msg)) continue;
    if (IsDialogMessageW(app.main, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  DestroyAcceleratorTable(accelerators);
  app.report.simulatorCommands();
  app.report.close();
  app.worker.reset();
  // The driver stays loaded until the process ends, which unloads it too.
  // Under Wine with its X11 driver, a FreeLibrary here ended about one run
  // in twelve with a segmentation fault while the process exited (never
  // without the FreeLibrary, never with the null display driver).
  return 0;
}

}  // namespace
}  // namespace scope

int WINAPI wWinMain(HINSTANCE inst, HINSTANCE, PWSTR, int) { return scope::run(inst); }
