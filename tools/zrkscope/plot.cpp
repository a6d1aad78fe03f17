#include "plot.h"

#include <algorithm>
#include <cmath>
#include <cwchar>
#include <string>
#include <vector>

#include "text.h"

namespace scope {

const COLORREF CHANNEL_COLOURS[CHANNELS + 1] = {RGB(0x00, 0x00, 0x00), RGB(0x1f, 0x77, 0xb4), RGB(0xff, 0x7f, 0x0e),
                                                RGB(0x2c, 0xa0, 0x2c), RGB(0xd6, 0x27, 0x28), RGB(0x94, 0x67, 0xbd),
                                                RGB(0x8c, 0x56, 0x4b), RGB(0xe3, 0x77, 0xc2), RGB(0x17, 0xbe, 0xcf)};

namespace {

const COLORREF BACKGROUND = RGB(0xff, 0xff, 0xff), GRID = RGB(0xe4, 0xe4, 0xe4), FRAME = RGB(0xa0, 0xa0, 0xa0),
               TEXT = RGB(0x20, 0x20, 0x20), DIM = RGB(0x80, 0x80, 0x80);

int scaled(int px, int dpi) { return MulDiv(px, dpi, 96); }

const COLORREF ZERO_LINE = RGB(0x90, 0x90, 0x90);

std::wstring tickLabel(double v, double step) {
  if (std::fabs(v) < step * 1e-6) v = 0;  // no "-0" or "1e-17" at the origin
  wchar_t buf[32];
  std::swprintf(buf, 32, L"%g", v);
  return buf;
}

void fill(HDC dc, const RECT &r, COLORREF c) {
  SetDCBrushColor(dc, c);
  FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
}

void line(HDC dc, int x0, int y0, int x1, int y1, COLORREF c) {
  SetDCPenColor(dc, c);
  HGDIOBJ old = SelectObject(dc, GetStockObject(DC_PEN));
  MoveToEx(dc, x0, y0, nullptr);
  LineTo(dc, x1, y1);
  SelectObject(dc, old);
}

void text(HDC dc, int x, int y, const std::wstring &s, UINT align, COLORREF c = TEXT) {
  SetTextColor(dc, c);
  SetTextAlign(dc, align);
  TextOutW(dc, x, y, s.c_str(), static_cast<int>(s.size()));
}

// Maps values to rows of a band [top, bottom).
struct Rows {
  int top, bottom;
  Range range;
  int of(double v) const {
    const double f = (range.hi - v) / (range.hi - range.lo);
    return top + static_cast<int>(std::lround(f * (bottom - 1 - top)));
  }
};

// One channel as polylines. Long windows hold many samples per pixel
// column, so each column is thinned to its first, lowest, highest and
// last sample, which keeps every peak. The line breaks where no sample
// came for a while (an unplug, command mode) rather than bridging it.
void drawTrace(HDC dc, const Trace &trace, double start, double window, const RECT &area, const Rows &rows) {
  const int width = area.right - area.left;
  const double gap = std::max(0.25, 3 * window / width);
  std::vector<POINT> points;
  auto flushLine = [&] {
    if (points.size() == 1) points.push_back({points[0].x + 1, points[0].y});
    if (points.size() > 1) Polyline(dc, points.data(), static_cast<int>(points.size()));
    points.clear();
  };
  size_t pick[4];
  int column = -1;
  auto flushColumn = [&] {
    if (column < 0) return;
    std::sort(pick, pick + 4);
    for (int k = 0; k < 4; ++k)
      if (k == 0 || pick[k] != pick[k - 1]) points.push_back({area.left + column, rows.of(trace.value(pick[k]))});
  };
  const size_t from = trace.lowerBound(start), to = trace.size();
  double previous = -1e300;
  for (size_t i = from; i < to; ++i) {
    const double t = trace.time(i);
    const float v = trace.value(i);
    if (!std::isfinite(v) || t - previous > gap) {
      flushColumn();
      column = -1;
      flushLine();
    }
    previous = t;
    if (!std::isfinite(v)) continue;
    const int c = std::clamp(static_cast<int>(std::floor((t - start) / window * width)), 0, width - 1);
    if (c != column) {
      flushColumn();
      column = c;
      pick[0] = pick[1] = pick[2] = pick[3] = i;
    }
    if (v < trace.value(pick[1])) pick[1] = i;
    if (v > trace.value(pick[2])) pick[2] = i;
    pick[3] = i;
  }
  flushColumn();
  flushLine();
}

void drawTimeAxis(HDC dc, const RECT &a, double window, int dpi) {
  const double step = niceStep(window, 6);
  const int width = a.right - a.left;
  for (int k = 0; k * step <= window * (1 + 1e-9); ++k) {
    const int x = a.right - 1 - static_cast<int>(std::lround(k * step / window * width));
    line(dc, x, a.top, x, a.bottom, GRID);
    // "0 s" ends at the right edge rather than being cut by it.
    text(dc, k ? x : a.right, a.bottom + scaled(3, dpi), (k ? L"-" : L"") + tickLabel(k * step, step) + L" s",
         (k ? TA_CENTER : TA_RIGHT) | TA_TOP);
  }
}

// Ticks with numbers at the densest 1-2-5 step that keeps them a label's
// height apart (and no more than about six to a band), none within half a
// label of the band's edges (where the next lane's would be), and the
// zero line where zero is in range. Nice steps grow by at most 2.5 times,
// so a band taller than about two labels always gets a number.
void drawValueAxis(HDC dc, const RECT &a, const Rows &rows, int dpi) {
  TEXTMETRICW tm;
  GetTextMetricsW(dc, &tm);
  const int labelH = tm.tmHeight, height = std::max(1, rows.bottom - rows.top);
  const double span = rows.range.hi - rows.range.lo;
  const double apart = std::max<double>(labelH + scaled(2, dpi), height / 6.0);
  const double step = niceStepAtLeast(apart * span / height);
  for (double v = std::ceil(rows.range.lo / step) * step; v <= rows.range.hi; v += step) {
    const int y = rows.of(v);
    if (y - rows.top < labelH / 2 || rows.bottom - 1 - y < labelH / 2) continue;
    line(dc, a.left, y, a.right, y, GRID);
    text(dc, a.left - scaled(4, dpi), y - labelH / 2, tickLabel(v, step), TA_RIGHT | TA_TOP);
  }
  if (rows.range.lo < 0 && rows.range.hi > 0) {
    const int y = rows.of(0);
    line(dc, a.left, y, a.right, y, ZERO_LINE);
  }
}

Range visibleRange(const Trace &trace, double start, double end) {
  const Summary s = summarize(trace, start, end);
  return s.any ? paddedRange(s.min, s.max) : Range{};
}

}  // namespace

RECT dataArea(SIZE size, const PlotStyle &style) {
  const int d = style.dpi;
  RECT r{scaled(60, d), scaled(8, d), size.cx - scaled(10, d), size.cy - scaled(24, d)};
  r.right = std::max(r.right, r.left + 2);
  r.bottom = std::max(r.bottom, r.top + 2);
  return r;
}

void drawPlot(HDC dc, SIZE size, const Traces &traces, double end, double window, const PlotStyle &style) {
  const RECT all{0, 0, size.cx, size.cy};
  fill(dc, all, BACKGROUND);
  const RECT a = dataArea(size, style);
  SetBkMode(dc, TRANSPARENT);
  HGDIOBJ oldFont = SelectObject(dc, style.font);
  const double start = end - window;
  drawTimeAxis(dc, a, window, style.dpi);

  std::vector<int> channels;
  for (int ch : traces.present())
    if (style.shows(ch)) channels.push_back(ch);
  std::vector<Rows> rows;
  if (style.commonRange) {
    double lo = 0, hi = 0;
    bool any = false;
    for (int ch : channels) {
      const Summary s = summarize(traces.channel[ch], start, end);
      if (!s.any) continue;
      lo = any ? std::min<double>(lo, s.min) : s.min;
      hi = any ? std::max<double>(hi, s.max) : s.max;
      any = true;
    }
    const Rows common{static_cast<int>(a.top), static_cast<int>(a.bottom), any ? paddedRange(lo, hi) : Range{}};
    drawValueAxis(dc, a, common, style.dpi);
    rows.assign(channels.size(), common);
  } else {
    const int n = static_cast<int>(channels.size()), h = a.bottom - a.top;
    for (int k = 0; k < n; ++k) {
      const int ch = channels[k], top = a.top + h * k / n, bottom = a.top + h * (k + 1) / n;
      const Range range = style.fixed(ch) ? style.range[ch] : visibleRange(traces.channel[ch], start, end);
      rows.push_back({top, bottom, range});
      drawValueAxis(dc, a, rows.back(), style.dpi);
      if (k) line(dc, a.left, top, a.right, top, FRAME);
    }
  }
  if (channels.empty())
    text(dc, (a.left + a.right) / 2, (a.top + a.bottom) / 2,
         traces.present().empty() ? L"waiting for samples" : L"every channel hidden", TA_CENTER | TA_BASELINE, DIM);

  // Each trace stays in its lane: a fixed range may be narrower than the
  // data.
  for (size_t k = 0; k < channels.size(); ++k) {
    HRGN clip = CreateRectRgn(a.left, rows[k].top, a.right, rows[k].bottom);
    SelectClipRgn(dc, clip);
    HPEN pen = CreatePen(PS_SOLID, std::max(1, scaled(1, style.dpi)), CHANNEL_COLOURS[channels[k]]);
    HGDIOBJ old = SelectObject(dc, pen);
    drawTrace(dc, traces.channel[channels[k]], start, window, a, rows[k]);
    SelectObject(dc, old);
    DeleteObject(pen);
    SelectClipRgn(dc, nullptr);
    DeleteObject(clip);
  }
  // The lanes' names, over the traces in their top left corner.
  if (!style.commonRange)
    for (size_t k = 0; k < channels.size(); ++k)
      text(dc, a.left + scaled(4, style.dpi), rows[k].top + scaled(1, style.dpi),
           L"ch " + std::to_wstring(channels[k]) + (style.fixed(channels[k]) ? L" (fixed range)" : L""),
           TA_LEFT | TA_TOP, DIM);

  SetDCBrushColor(dc, FRAME);
  RECT frame{a.left - 1, a.top - 1, a.right + 1, a.bottom + 1};
  FrameRect(dc, &frame, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
  SelectObject(dc, oldFont);
}

namespace {

// The legend's rows: a head, then channels 1..8.
struct LegendRows {
  int first, height;  // the head's top; a row's height
};

LegendRows legendRows(HDC dc, const PlotStyle &style) {
  HGDIOBJ old = SelectObject(dc, style.font);
  TEXTMETRICW tm;
  GetTextMetricsW(dc, &tm);
  SelectObject(dc, old);
  return {scaled(4, style.dpi), static_cast<int>(tm.tmHeight) + scaled(6, style.dpi)};
}

}  // namespace

// A row's click area reaches half the gap above and below its text.
RECT legendRow(HDC dc, int ch, int width, const PlotStyle &style) {
  const LegendRows rows = legendRows(dc, style);
  const int top = rows.first + ch * rows.height - scaled(3, style.dpi);
  return {0, top, width, top + rows.height};
}

int legendChannelAt(HDC dc, int y, const PlotStyle &style) {
  for (int ch = 1; ch <= CHANNELS; ++ch) {
    const RECT r = legendRow(dc, ch, 1, style);
    if (y >= r.top && y < r.bottom) return ch;
  }
  return 0;
}

void drawLegend(HDC dc, SIZE size, const Traces &traces, double end, double window, const PlotStyle &style) {
  const int d = style.dpi;
  fill(dc, RECT{0, 0, size.cx, size.cy}, GetSysColor(COLOR_BTNFACE));
  SetBkMode(dc, TRANSPARENT);
  const LegendRows rows = legendRows(dc, style);
  HGDIOBJ oldFont = SelectObject(dc, style.font);
  TEXTMETRICW tm;
  GetTextMetricsW(dc, &tm);
  // Right edges of the number columns: last, min, max, rate.
  const int columns[4] = {scaled(112, d), scaled(172, d), scaled(232, d), scaled(286, d)};
  const wchar_t *heads[4] = {L"last", L"min", L"max", L"rate/s"};
  int y = rows.first;
  text(dc, scaled(4, d), y, L"channel", TA_LEFT | TA_TOP);
  for (int c = 0; c < 4; ++c) text(dc, columns[c], y, heads[c], TA_RIGHT | TA_TOP);
  for (int ch = 1; ch <= CHANNELS; ++ch) {
    y += rows.height;
    const bool shown = style.shows(ch);
    const COLORREF ink = shown ? TEXT : DIM;
    const RECT swatch{scaled(4, d), y + tm.tmHeight / 2 - scaled(2, d), scaled(22, d),
                      y + tm.tmHeight / 2 + scaled(2, d)};
    if (shown) {
      fill(dc, swatch, CHANNEL_COLOURS[ch]);
    } else {
      SetDCBrushColor(dc, CHANNEL_COLOURS[ch]);
      FrameRect(dc, &swatch, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
    }
    text(dc, scaled(28, d), y, std::to_wstring(ch), TA_LEFT | TA_TOP, ink);
    const Summary s = summarize(traces.channel[ch], end - window, end);
    const std::wstring cells[4] = {s.any ? number(s.last, 5) : L"-", s.any ? number(s.min, 5) : L"-",
                                   s.any ? number(s.max, 5) : L"-", number(std::round(s.rate), 7)};
    for (int c = 0; c < 4; ++c) text(dc, columns[c], y, cells[c], TA_RIGHT | TA_TOP, ink);
  }
  text(dc, scaled(4, d), y + rows.height + scaled(4, d), L"min, max: over the time window", TA_LEFT | TA_TOP, DIM);
  text(dc, scaled(4, d), y + 2 * rows.height + scaled(4, d), L"click a row or press 1-8: hide, show", TA_LEFT | TA_TOP,
       DIM);
  SelectObject(dc, oldFont);
}

}  // namespace scope
