#include <algorithm>
#include <cmath>
#include <cstdio>

#include "plot.h"
#include "text.h"

namespace zrkmon {
namespace {

// A step of 1, 2 or 5 times a power of ten that cuts `range` into about
// `parts` pieces.
double niceStep(double range, int parts) {
  const double raw = range / parts;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  const double f = raw / power;
  return (f < 1.5 ? 1 : f < 3.5 ? 2 : f < 7.5 ? 5 : 10) * power;
}

std::string tickLabel(double v, double step) {
  if (std::fabs(v) < step * 1e-6) v = 0;  // no "-0" or "1e-17" at the origin
  return format("%g", v);
}

std::string xmlEscape(const std::string &s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

const char *const COLOURS[CHANNELS + 1] = {"#000000", "#1f77b4", "#ff7f0e", "#2ca02c", "#d62728",
                                           "#9467bd", "#8c564b", "#e377c2", "#17becf"};

constexpr int W = 1000, L = 80, R = 190, PLOT_TOP = 50, B = 60;
constexpr int PW = W - L - R;
constexpr int OVERLAY_HEIGHT = 450, PANEL_HEIGHT = 130, PANEL_GAP = 24;
constexpr size_t EVENTS_LISTED = 16;
// Samples reach the host in bursts of a read each, so a pause of a few
// milliseconds between bursts is no gap; a gap lasts ten sample periods,
// and never less than this.
constexpr double MIN_GAP_S = 0.1;

// The run's time axis, shared by every panel.
struct TimeAxis {
  double end, step;
  double x(double t) const { return L + std::min(t / end, 1.0) * PW; }
};

TimeAxis timeAxis(double tmax) {
  const double step = niceStep(tmax, 10);
  // A run of 10.003 s gets an axis to 10, not 11; the last few
  // milliseconds are drawn at its end.
  return {std::max(1.0, std::ceil(tmax / step - 0.02)) * step, step};
}

struct ValueAxis {
  double lo, hi, step;
  int top, height;
  double y(double v) const { return top + (hi - v) / (hi - lo) * height; }
};

ValueAxis valueAxis(double vmin, double vmax, int top, int height, int ticks) {
  if (vmax - vmin < 1e-9) {
    vmin -= 1;
    vmax += 1;
  }
  const double step = niceStep(vmax - vmin, ticks);
  return {std::floor(vmin / step) * step, std::ceil(vmax / step) * step, step, top, height};
}

// Grid, tick labels and frame of one plot area.
void drawFrame(std::string &svg, const TimeAxis &ta, const ValueAxis &va, bool timeLabels) {
  const int top = va.top, bottom = va.top + va.height;
  svg += "<g stroke=\"#dddddd\" stroke-width=\"1\">\n";
  for (double v = va.lo; v <= va.hi + va.step * 1e-6; v += va.step)
    svg += format("<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\"/>\n", L, va.y(v), L + PW, va.y(v));
  for (double t = 0; t <= ta.end + ta.step * 1e-6; t += ta.step)
    svg += format("<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\"/>\n", ta.x(t), top, ta.x(t), bottom);
  svg += "</g>\n<g text-anchor=\"end\">\n";
  for (double v = va.lo; v <= va.hi + va.step * 1e-6; v += va.step)
    svg += format("<text x=\"%d\" y=\"%.1f\">%s</text>\n", L - 6, va.y(v) + 4, tickLabel(v, va.step).c_str());
  svg += "</g>\n";
  if (timeLabels) {
    svg += "<g text-anchor=\"middle\">\n";
    for (double t = 0; t <= ta.end + ta.step * 1e-6; t += ta.step)
      svg += format("<text x=\"%.1f\" y=\"%d\">%s</text>\n", ta.x(t), bottom + 18, tickLabel(t, ta.step).c_str());
    svg += "</g>\n";
  }
  svg += format("<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\" stroke=\"#000000\"/>\n", L, top, PW,
                va.height);
}

// The events' numbers sit above the first plot area, centred on their
// lines. Events close in time would print their numbers over each other,
// so each number takes the lowest row where it clears the numbers already
// placed; the plot area moves down by the rows this needs.
constexpr int EVENT_ROW = 11, EVENT_DIGIT = 6, EVENT_SPACE = 3;

double eventNumberWidth(size_t number) { return EVENT_DIGIT * static_cast<double>(std::to_string(number).size()); }

std::vector<int> eventRows(const TimeAxis &ta, const std::vector<Event> &events) {
  std::vector<int> rows;
  std::vector<double> rightEdge;  // per row, where its last number ends
  for (size_t i = 0; i < events.size(); ++i) {
    const double x = ta.x(events[i].t), half = eventNumberWidth(i + 1) / 2;
    size_t row = 0;
    while (row < rightEdge.size() && rightEdge[row] + EVENT_SPACE > x - half) ++row;
    if (row == rightEdge.size()) rightEdge.push_back(0);
    rightEdge[row] = x + half;
    rows.push_back(static_cast<int>(row));
  }
  return rows;
}

int eventRowCount(const std::vector<int> &rows) { return rows.empty() ? 0 : *std::max_element(rows.begin(), rows.end()) + 1; }

// The events as dashed lines across a plot area, numbered (in `rows`)
// above the first one.
void drawEvents(std::string &svg, const TimeAxis &ta, const std::vector<Event> &events, int top, int bottom,
                const std::vector<int> *rows) {
  for (size_t i = 0; i < events.size(); ++i) {
    const double x = ta.x(events[i].t);
    svg += format(
        "<line class=\"event\" x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#888888\" "
        "stroke-dasharray=\"4 3\"/>\n",
        x, top, x, bottom);
    if (rows)
      svg += format("<text class=\"event\" x=\"%.1f\" y=\"%d\" text-anchor=\"middle\" font-size=\"10\">%zu</text>\n", x,
                    top - 4 - EVENT_ROW * (*rows)[i], i + 1);
  }
}

// A point of a channel's line: a sample a slice kept, and whether the
// line breaks before it.
struct Point {
  const Sample *sample;
  bool breakBefore;
};

// The median over runs of at least 64 samples of the time per sample:
// single intervals say little when samples arrive in bursts.
double samplePeriod(const std::vector<PlotSlice> &slices) {
  constexpr uint64_t RUN = 64;
  std::vector<double> periods;
  const PlotSlice *from = nullptr, *to = nullptr;
  uint64_t n = 0, total = 0;
  const PlotSlice *firstSlice = nullptr;
  for (const PlotSlice &s : slices) {
    if (!s.count) continue;
    if (!firstSlice) firstSlice = &s;
    if (!from) from = &s, n = 0;
    n += s.count;
    total += s.count;
    to = &s;
    if (n > RUN) {
      periods.push_back((s.last.t - from->first.t) / static_cast<double>(n - 1));
      from = nullptr;
    }
  }
  if (periods.empty()) return total > 1 ? (to->last.t - firstSlice->first.t) / static_cast<double>(total - 1) : 0;
  std::nth_element(periods.begin(), periods.begin() + static_cast<std::ptrdiff_t>(periods.size() / 2), periods.end());
  return periods[periods.size() / 2];
}

// The points of a channel's line in time order: each slice's first,
// lowest, highest and last sample. The line breaks where no sample came
// for longer than `gap`: between slices, or at a slice's longest pause.
std::vector<Point> channelPoints(const std::vector<PlotSlice> &slices, double gap) {
  std::vector<Point> points;
  const Sample *previous = nullptr;
  for (const PlotSlice &s : slices) {
    if (!s.count) continue;
    const Sample *kept[4] = {&s.first, &s.lo, &s.hi, &s.last};
    std::stable_sort(kept, kept + 4, [](const Sample *a, const Sample *b) { return a->t < b->t; });
    // Kept samples of one slice may lie far apart without a pause between
    // them: inside a slice only its longest pause breaks the line.
    bool pauseDrawn = !(s.pause > gap);
    for (size_t i = 0; i < 4; ++i) {
      const Sample *k = kept[i];
      if (i && k->t == previous->t && k->value == previous->value) continue;
      bool cut = !i && previous && k->t - previous->t > gap;
      if (i && !pauseDrawn && previous->t <= s.pauseFrom && k->t > s.pauseFrom) cut = pauseDrawn = true;
      points.push_back({k, cut});
      previous = k;
    }
  }
  return points;
}

// One channel's line, thinned per pixel column to the first, lowest,
// highest and last point of the column, which keeps every peak visible;
// where no sample came for longer than ten sample periods, the line
// breaks.
std::string channelPath(const std::vector<PlotSlice> &slices, const TimeAxis &ta, const ValueAxis &va) {
  const double gap = std::max(10 * samplePeriod(slices), MIN_GAP_S);
  std::string d;
  bool move = true;
  int column = -1;
  const Sample *first = nullptr, *lo = nullptr, *hi = nullptr, *last = nullptr;
  auto flush = [&] {
    if (!first) return;
    const Sample *pts[4] = {first, lo, hi, last};
    std::sort(pts, pts + 4, [](const Sample *a, const Sample *b) { return a->t < b->t; });
    const Sample *prev = nullptr;
    for (const Sample *p : pts) {
      if (p == prev) continue;
      d += format(move ? "%sM%.1f %.1f" : "%s L%.1f %.1f", move && !d.empty() ? " " : "", ta.x(p->t), va.y(p->value));
      move = false;
      prev = p;
    }
    first = nullptr;
  };
  for (const Point &point : channelPoints(slices, gap)) {
    const Sample *k = point.sample;
    if (point.breakBefore) {
      flush();
      move = true;
      column = -1;
    }
    const int c = static_cast<int>(ta.x(k->t) - L);
    if (c != column || !first) {
      flush();
      column = c;
      first = lo = hi = k;
    }
    if (k->value < lo->value) lo = k;
    if (k->value > hi->value) hi = k;
    last = k;
  }
  flush();
  return d;
}

std::string pathElement(int channel, const std::string &d) {
  return format(
             "<path class=\"channel\" fill=\"none\" stroke=\"%s\" stroke-width=\"1.2\" stroke-linejoin=\"round\" "
             "d=\"",
             COLOURS[channel]) +
         d + "\"/>\n";
}

// Channels with legend lines from `y` down; the events' list below them.
void drawLegend(std::string &svg, const std::vector<int> &channels, const std::vector<Event> &events, int y) {
  const int x = L + PW + 15;
  for (int ch : channels) {
    svg += format("<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"%s\" stroke-width=\"3\"/>\n", x, y, x + 25, y,
                  COLOURS[ch]);
    svg += format("<text x=\"%d\" y=\"%d\">channel %d</text>\n", x + 31, y + 4, ch);
    y += 20;
  }
  if (channels.empty()) {
    svg += format("<text x=\"%d\" y=\"%d\">no samples</text>\n", x, y + 4);
    y += 20;
  }
  if (events.empty()) return;
  y += 10;
  svg += "<g font-size=\"10\">\n";
  for (size_t i = 0; i < events.size() && i < EVENTS_LISTED; ++i, y += 14)
    svg += format("<text x=\"%d\" y=\"%d\">%zu: %.2f s %s</text>\n", x, y, i + 1, events[i].t,
                  xmlEscape(events[i].label).c_str());
  if (events.size() > EVENTS_LISTED)
    svg += format("<text x=\"%d\" y=\"%d\">and %zu more</text>\n", x, y, events.size() - EVENTS_LISTED);
  svg += "</g>\n";
}

}  // namespace

void PlotData::add(const Sample &s) {
  ++samples_;
  if (s.channel < 1 || s.channel > CHANNELS || s.device < 1 || s.device > DEVICES || !std::isfinite(s.value)) return;
  const double t = std::max(s.t, 0.0);
  while (t / width_ >= static_cast<double>(SLICES)) widen();
  std::vector<PlotSlice> &slices = slices_[s.device][s.channel];
  const size_t at = static_cast<size_t>(t / width_);
  if (slices.size() <= at) slices.resize(at + 1);
  PlotSlice &slice = slices[at];
  if (!slice.count) {
    slice.first = slice.lo = slice.hi = slice.last = s;
  } else {
    if (s.t - slice.last.t > slice.pause) {
      slice.pause = s.t - slice.last.t;
      slice.pauseFrom = slice.last.t;
    }
    if (s.value < slice.lo.value) slice.lo = s;
    if (s.value > slice.hi.value) slice.hi = s;
    slice.last = s;
  }
  ++slice.count;
}

namespace {

PlotSlice merged(const PlotSlice &a, const PlotSlice &b) {
  if (!a.count) return b;
  if (!b.count) return a;
  PlotSlice m = a;
  m.lo = b.lo.value < a.lo.value ? b.lo : a.lo;
  m.hi = b.hi.value > a.hi.value ? b.hi : a.hi;
  m.last = b.last;
  m.count = a.count + b.count;
  if (b.pause > m.pause) m.pause = b.pause, m.pauseFrom = b.pauseFrom;
  if (b.first.t - a.last.t > m.pause) m.pause = b.first.t - a.last.t, m.pauseFrom = a.last.t;
  return m;
}

}  // namespace

// Twice as wide: slice k is what slices 2k and 2k + 1 were.
void PlotData::widen() {
  for (auto &device : slices_)
    for (std::vector<PlotSlice> &slices : device) {
      std::vector<PlotSlice> wider((slices.size() + 1) / 2);
      for (size_t k = 0; k < slices.size(); ++k) wider[k / 2] = merged(wider[k / 2], slices[k]);
      slices.swap(wider);
    }
  width_ *= 2;
}

namespace {

// One line of the chart: a device's channel, with its value range.
struct Series {
  int device, channel;
  double lo, hi;
};

// The series with samples, by device and channel; `tmax` grows to the
// last sample.
std::vector<Series> seriesOf(const PlotData &data, double &tmax) {
  std::vector<Series> out;
  for (int dev = 1; dev <= DEVICES; ++dev)
    for (int ch = 1; ch <= CHANNELS; ++ch) {
      Series s{dev, ch, 0, 0};
      bool seen = false;
      for (const PlotSlice &p : data.series(dev, ch)) {
        if (!p.count) continue;
        if (!seen) s.lo = p.lo.value, s.hi = p.hi.value;
        seen = true;
        s.lo = std::min(s.lo, static_cast<double>(p.lo.value));
        s.hi = std::max(s.hi, static_cast<double>(p.hi.value));
        tmax = std::max(tmax, p.last.t);
      }
      if (seen) out.push_back(s);
    }
  return out;
}

// A plot area and the series it draws: every series, one device's, or
// one series alone.
struct Area {
  int device = 0, channel = 0;  // 0: any
  std::vector<const Series *> series;
  double lo = 0, hi = 0;
};

std::vector<Area> plotAreas(const std::vector<Series> &all, bool panels, bool perDevice) {
  std::vector<Area> areas;
  for (const Series &s : all) {
    const int device = perDevice || panels ? s.device : 0, channel = panels ? s.channel : 0;
    if (areas.empty() || areas.back().device != device || areas.back().channel != channel) {
      areas.push_back({device, channel, {}, s.lo, s.hi});
    }
    Area &a = areas.back();
    a.series.push_back(&s);
    a.lo = std::min(a.lo, s.lo);
    a.hi = std::max(a.hi, s.hi);
  }
  if (areas.empty()) areas.emplace_back();
  return areas;
}

std::string areaId(const Area &a, bool perDevice) {
  if (!a.device) return {};
  if (!perDevice) return a.channel ? format(" id=\"channel-%d\"", a.channel) : std::string();
  return a.channel ? format(" id=\"device-%d-channel-%d\"", a.device, a.channel)
                   : format(" id=\"device-%d\"", a.device);
}

std::string title(const PlotData &data, const std::vector<int> &devices, double tmax) {
  std::string who = devices.size() > 1 ? "ZRK devices " : "ZRK device ";
  for (size_t i = 0; i < devices.size(); ++i) who += (i ? ", " : "") + std::to_string(devices[i]);
  if (devices.empty()) who += "1";
  return format("%s: %llu samples over %.1f s", who.c_str(), static_cast<unsigned long long>(data.samples()), tmax);
}

}  // namespace

bool writeSvg(FILE *file, const PlotData &data, const std::vector<Event> &events, double duration, bool panels) {
  double tmax = duration;
  const std::vector<Series> all = seriesOf(data, tmax);
  if (!(tmax > 0)) tmax = 1;
  std::vector<int> channels, devices;
  for (const Series &s : all) {
    if (std::find(channels.begin(), channels.end(), s.channel) == channels.end()) channels.push_back(s.channel);
    if (std::find(devices.begin(), devices.end(), s.device) == devices.end()) devices.push_back(s.device);
  }
  std::sort(channels.begin(), channels.end());
  const bool perDevice = devices.size() > 1;
  const std::vector<Area> areas = plotAreas(all, panels, perDevice);
  const int count = static_cast<int>(areas.size());
  const TimeAxis ta = timeAxis(tmax);
  const std::vector<int> rows = eventRows(ta, events);
  const int areaHeight = panels || perDevice ? PANEL_HEIGHT : OVERLAY_HEIGHT;
  const int T = PLOT_TOP + EVENT_ROW * std::max(0, eventRowCount(rows) - 1);
  const int H = T + count * areaHeight + (count - 1) * PANEL_GAP + B;

  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
      "font-family=\"sans-serif\" font-size=\"12\">\n",
      W, H, W, H);
  svg += format("<rect x=\"0\" y=\"0\" width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n", W, H);
  svg +=
      format("<text x=\"%d\" y=\"24\" font-size=\"16\">%s</text>\n", L, xmlEscape(title(data, devices, tmax)).c_str());
  for (int a = 0; a < count; ++a) {
    const Area &area = areas[a];
    const int top = T + a * (areaHeight + PANEL_GAP);
    const ValueAxis va = valueAxis(area.lo, area.hi, top, areaHeight, areaHeight == PANEL_HEIGHT ? 4 : 6);
    svg += "<g class=\"panel\"" + areaId(area, perDevice) + ">\n";
    drawFrame(svg, ta, va, a == count - 1);
    drawEvents(svg, ta, events, top, top + areaHeight, a == 0 ? &rows : nullptr);
    for (const Series *s : area.series)
      svg += pathElement(s->channel, channelPath(data.series(s->device, s->channel), ta, va));
    if (perDevice)
      svg += format("<text class=\"device\" x=\"%d\" y=\"%d\" font-size=\"11\">device %d</text>\n", L + 6, top + 14,
                    area.device);
    svg += "</g>\n";
  }
  const int bottom = T + count * areaHeight + (count - 1) * PANEL_GAP;
  svg += format("<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">time (s)</text>\n", L + PW / 2, bottom + 40);
  svg += format("<text x=\"20\" y=\"%d\" text-anchor=\"middle\" transform=\"rotate(-90 20 %d)\">value</text>\n",
                (T + bottom) / 2, (T + bottom) / 2);
  drawLegend(svg, channels, events, T + 10);
  svg += "</svg>\n";
  const bool ok = std::fwrite(svg.data(), 1, svg.size(), file) == svg.size();
  return std::fclose(file) == 0 && ok;
}

}  // namespace zrkmon
