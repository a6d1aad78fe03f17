#include <algorithm>
#include <cmath>
#include <cstdio>

#include "output.h"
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

}  // namespace

// One path per channel. Long captures are thinned per pixel column to the
// first, lowest, highest and last sample of the column, which keeps every
// peak visible at a fraction of the points.
bool writeSvg(const std::wstring &path, const std::vector<Kept> &kept, double duration) {
  constexpr int W = 1000, H = 560, L = 80, R = 150, T = 50, B = 60;
  constexpr int PW = W - L - R, PH = H - T - B;

  bool present[CHANNELS + 1] = {};
  double vmin = 0, vmax = 0, tmax = duration;
  bool any = false;
  for (const Kept &k : kept) {
    if (k.channel < 1 || k.channel > CHANNELS || !std::isfinite(k.value)) continue;
    present[k.channel] = true;
    if (!any) vmin = vmax = k.value;
    vmin = std::min(vmin, static_cast<double>(k.value));
    vmax = std::max(vmax, static_cast<double>(k.value));
    tmax = std::max(tmax, k.t);
    any = true;
  }
  if (!(tmax > 0)) tmax = 1;
  if (vmax - vmin < 1e-9) {
    vmin -= 1;
    vmax += 1;
  }
  const double ystep = niceStep(vmax - vmin, 6);
  const double y0 = std::floor(vmin / ystep) * ystep, y1 = std::ceil(vmax / ystep) * ystep;
  const double xstep = niceStep(tmax, 10);
  // A run of 10.003 s gets an axis to 10, not 11; the last few
  // milliseconds are drawn at its end.
  const double x1 = std::max(1.0, std::ceil(tmax / xstep - 0.02)) * xstep;
  auto px = [&](double t) { return L + std::min(t / x1, 1.0) * PW; };
  auto py = [&](double v) { return T + (y1 - v) / (y1 - y0) * PH; };

  std::string svg;
  svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
      "font-family=\"sans-serif\" font-size=\"12\">\n",
      W, H, W, H);
  svg += format("<rect x=\"0\" y=\"0\" width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n", W, H);
  svg += format("<text x=\"%d\" y=\"28\" font-size=\"16\">%s</text>\n", L,
                xmlEscape(format("ZRK device 1: %zu samples over %.1f s", kept.size(), tmax)).c_str());
  svg += "<g stroke=\"#dddddd\" stroke-width=\"1\">\n";
  for (double v = y0; v <= y1 + ystep * 1e-6; v += ystep)
    svg += format("<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\"/>\n", L, py(v), L + PW, py(v));
  for (double t = 0; t <= x1 + xstep * 1e-6; t += xstep)
    svg += format("<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\"/>\n", px(t), T, px(t), T + PH);
  svg += "</g>\n<g text-anchor=\"end\">\n";
  for (double v = y0; v <= y1 + ystep * 1e-6; v += ystep)
    svg += format("<text x=\"%d\" y=\"%.1f\">%s</text>\n", L - 6, py(v) + 4, tickLabel(v, ystep).c_str());
  svg += "</g>\n<g text-anchor=\"middle\">\n";
  for (double t = 0; t <= x1 + xstep * 1e-6; t += xstep)
    svg += format("<text x=\"%.1f\" y=\"%d\">%s</text>\n", px(t), T + PH + 18, tickLabel(t, xstep).c_str());
  svg += format("<text x=\"%d\" y=\"%d\">time (s)</text>\n", L + PW / 2, H - 15);
  svg += format("<text x=\"20\" y=\"%d\" transform=\"rotate(-90 20 %d)\">value</text>\n", T + PH / 2, T + PH / 2);
  svg += "</g>\n";
  svg +=
      format("<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\" stroke=\"#000000\"/>\n", L, T, PW, PH);

  int legendRow = 0;
  for (int ch = 1; ch <= CHANNELS; ++ch) {
    if (!present[ch]) continue;
    // Per column: first, min, max and last sample, in time order.
    std::string d;
    int column = -1;
    const Kept *first = nullptr, *lo = nullptr, *hi = nullptr, *last = nullptr;
    auto flush = [&] {
      if (!first) return;
      const Kept *pts[4] = {first, lo, hi, last};
      std::sort(pts, pts + 4, [](const Kept *a, const Kept *b) { return a->t < b->t; });
      const Kept *prev = nullptr;
      for (const Kept *p : pts) {
        if (p == prev) continue;
        d += format(d.empty() ? "M%.1f %.1f" : " L%.1f %.1f", px(p->t), py(p->value));
        prev = p;
      }
    };
    for (const Kept &k : kept) {
      if (k.channel != ch || !std::isfinite(k.value)) continue;
      const int c = static_cast<int>(px(k.t) - L);
      if (c != column) {
        flush();
        column = c;
        first = lo = hi = &k;
      }
      if (k.value < lo->value) lo = &k;
      if (k.value > hi->value) hi = &k;
      last = &k;
    }
    flush();
    svg += format("<path fill=\"none\" stroke=\"%s\" stroke-width=\"1.2\" stroke-linejoin=\"round\" d=\"", COLOURS[ch]);
    svg += d + "\"/>\n";
    const int ly = T + 10 + 20 * legendRow++;
    svg += format("<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"%s\" stroke-width=\"3\"/>\n", L + PW + 15, ly,
                  L + PW + 40, ly, COLOURS[ch]);
    svg += format("<text x=\"%d\" y=\"%d\">channel %d</text>\n", L + PW + 46, ly + 4, ch);
  }
  if (legendRow == 0) svg += format("<text x=\"%d\" y=\"%d\">no samples</text>\n", L + PW + 15, T + 14);
  svg += "</svg>\n";

  FILE *f = _wfopen(path.c_str(), L"wb");
  if (!f) return false;
  const bool ok = std::fwrite(svg.data(), 1, svg.size(), f) == svg.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace zrkmon
