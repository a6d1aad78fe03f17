// GDI drawing of the plot and the legend into a device context.
#pragma once

#include <windows.h>

#include "traces.h"

namespace scope {

// The SVG plot's colours (zrkmon --plot), channel 1..8.
extern const COLORREF CHANNEL_COLOURS[CHANNELS + 1];

struct PlotStyle {
  HFONT font = nullptr;
  int dpi = 96;
  bool commonRange = false;
  unsigned hidden = 0;  // bit ch set: channel ch is hidden
  unsigned fixedRange = 0;  // bit ch set: channel ch's lane has range[ch], not the data's
  Range range[CHANNELS + 1];
  bool shows(int ch) const { return !(hidden >> ch & 1u); }
  bool fixed(int ch) const { return fixedRange >> ch & 1u; }
};

// The part of a plot window of `size` that holds the traces (left of it
// the value or channel labels, below it the time axis).
RECT dataArea(SIZE size, const PlotStyle &style);

// Draws the last `window` seconds up to `end`. With a common range all
// traces share one value axis; otherwise each channel seen and not hidden
// gets a lane of its own (in channel order, equal heights) scaled to its
// own range: the data's or one the user fixed. Each value axis has ticks
// with numbers and a zero line where zero is in range. Hidden channels
// are not drawn and take no room.
void drawPlot(HDC dc, SIZE size, const Traces &traces, double end, double window, const PlotStyle &style);

// One row per channel: colour, last, min and max over the window, rate;
// a hidden channel's row is greyed, its colour an outline.
void drawLegend(HDC dc, SIZE size, const Traces &traces, double end, double window, const PlotStyle &style);
// The channel whose legend row holds client row `y` (0: none), and the
// part of a legend `width` wide that answers to channel ch's clicks.
int legendChannelAt(HDC dc, int y, const PlotStyle &style);
RECT legendRow(HDC dc, int ch, int width, const PlotStyle &style);

}  // namespace scope
