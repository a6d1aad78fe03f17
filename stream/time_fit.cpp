#include "stream/time_fit.h"

namespace zrk {

namespace {

// A stretch gathers the reads of one sixteenth of the fit's age, at most
// half a second: every read is a point of its own while the fit is young,
// and the 256 stretches reach back 128 s once it is old, long enough for
// the phase of the bridge's timer to wrap twice against a crystal 16 ppm
// off.
constexpr double MAX_STRETCH_SECONDS = 0.5;
constexpr double STRETCH_AGE_SHARE = 1.0 / 16;

// A read more than 5 ms off the line is more than the bridge's packets and
// the 3 ms looks explain. Eight of them in a row, over 20 ms at least (not
// a burst of reads catching up after a stall), are a break.
constexpr double BREAK_SECONDS = 5e-3;
constexpr double BREAK_SPAN_SECONDS = 20e-3;

// The lowest arrival of a stretch lies within the 1 ms latency timer and
// one more ms of the look's phase above the line. Stretches lowest 2 ms
// above it for half a second mean the stream moved later (a short pause,
// a few frames lost) by less than a break.
constexpr double SHIFT_SECONDS = 2e-3;
constexpr double SHIFT_SPAN_SECONDS = 0.5;
constexpr std::uint32_t SHIFT_STRETCHES = 2;

// A period found over two seconds or more is the device's and is carried
// over a break; the fit that starts afresh keeps it until its own
// arrivals span as long.
constexpr double PRIOR_SPAN_SECONDS = 2.0;

// No device sends faster than the line carries.
constexpr double MIN_PERIOD = LINE_FRAME_SECONDS * (1.0 - 1e-3);

TimeFitPoint &stretch(TimeFit &fit, std::uint32_t i) { return fit.lowest[(fit.first + i) % TIME_FIT_STRETCHES]; }
const TimeFitPoint &stretch(const TimeFit &fit, std::uint32_t i) {
  return fit.lowest[(fit.first + i) % TIME_FIT_STRETCHES];
}

TimeLine emptyLine() { return TimeLine{0, 0.0, LINE_FRAME_SECONDS}; }

// How much later than the line's earliest possible arrival (the frame's
// send plus its own time on the line) a read came.
double lateness(const TimeLine &line, const TimeFitPoint &p) {
  return p.arrival - LINE_FRAME_SECONDS - frameTime(line, p.count);
}

double framesBetween(std::uint64_t from, std::uint64_t to) {
  return to >= from ? static_cast<double>(to - from) : -static_cast<double>(from - to);
}

// The line of slope `period` through the lowest of the points.
TimeLine lineUnderAll(const TimeFit &fit, double period) {
  const TimeFitPoint &base = stretch(fit, 0);
  double lowest = base.arrival;
  for (std::uint32_t i = 1; i < fit.used; ++i) {
    const TimeFitPoint &p = stretch(fit, i);
    const double y = p.arrival - framesBetween(base.count, p.count) * period;
    if (y < lowest) lowest = y;
  }
  return TimeLine{base.count, lowest - LINE_FRAME_SECONDS, period};
}

// The edge of the points' lower convex hull below the middle of their
// span. Coordinates are taken from the oldest point, the arrivals less the
// present line's slope, so that what the hull compares is microseconds.
TimeLine lowerHullLine(const TimeFit &fit) {
  const TimeFitPoint &base = stretch(fit, 0);
  const double slope = fit.line.period > 0 ? fit.line.period : LINE_FRAME_SECONDS;
  double x[TIME_FIT_STRETCHES];
  double y[TIME_FIT_STRETCHES];
  std::uint32_t hull[TIME_FIT_STRETCHES];
  std::uint32_t h = 0;
  for (std::uint32_t i = 0; i < fit.used; ++i) {
    const TimeFitPoint &p = stretch(fit, i);
    x[i] = framesBetween(base.count, p.count);
    y[i] = (p.arrival - base.arrival) - x[i] * slope;
    // Counts rise from point to point, so this is the lower half of the
    // monotone chain: drop the last corner while it does not turn up.
    while (h >= 2) {
      const std::uint32_t a = hull[h - 2], b = hull[h - 1];
      const double turn = (x[b] - x[a]) * (y[i] - y[a]) - (y[b] - y[a]) * (x[i] - x[a]);
      if (turn > 0) break;
      --h;
    }
    hull[h++] = i;
  }
  const double middle = x[fit.used - 1] / 2;
  std::uint32_t k = 0;
  while (k + 2 < h && x[hull[k + 1]] < middle) ++k;
  const std::uint32_t a = hull[k], b = hull[k + 1];
  const double period = slope + (y[b] - y[a]) / (x[b] - x[a]);
  if (!(period >= MIN_PERIOD)) return lineUnderAll(fit, MIN_PERIOD);
  const double at = stretch(fit, a).arrival - x[a] * period;
  return TimeLine{base.count, at - LINE_FRAME_SECONDS, period};
}

double spanSeconds(const TimeFit &fit) { return stretch(fit, fit.used - 1).arrival - fit.startedAt; }

void refit(TimeFit &fit) {
  if (fit.used == 1) {
    const TimeFitPoint &p = stretch(fit, 0);
    fit.line = TimeLine{p.count, p.arrival, fit.priorPeriod > 0 ? fit.priorPeriod : LINE_FRAME_SECONDS};
  } else if (fit.priorPeriod > 0 && spanSeconds(fit) < PRIOR_SPAN_SECONDS) {
    fit.line = lineUnderAll(fit, fit.priorPeriod);
  } else {
    fit.line = lowerHullLine(fit);
  }
}

void openStretch(TimeFit &fit, TimeFitPoint p) {
  if (fit.used == TIME_FIT_STRETCHES) {
    fit.first = (fit.first + 1) % TIME_FIT_STRETCHES;
    --fit.used;
  }
  stretch(fit, fit.used++) = p;
  fit.stretchOpenedAt = p.arrival;
}

// The period worth carrying into a fit that starts afresh.
double periodToCarry(const TimeFit &fit) {
  if (fit.priorPeriod > 0 && spanSeconds(fit) < PRIOR_SPAN_SECONDS) return fit.priorPeriod;
  return spanSeconds(fit) >= PRIOR_SPAN_SECONDS ? fit.line.period : 0.0;
}

void restartFromOffReads(TimeFit &fit) {
  const double prior = periodToCarry(fit);
  const std::uint32_t n = fit.offCount;
  TimeFitPoint off[TIME_FIT_BREAK_READS];
  for (std::uint32_t i = 0; i < n; ++i) off[i] = fit.off[i];
  resetTimeFit(fit);
  fit.priorPeriod = prior;
  fit.startedAt = off[0].arrival;
  for (std::uint32_t i = 0; i < n; ++i) openStretch(fit, off[i]);
  fit.lastCount = off[n - 1].count;
  refit(fit);
}

// The newest closed stretches that all lie well above the line, if they
// span long enough, become the whole fit.
void restartIfShifted(TimeFit &fit, double now) {
  if (fit.used < SHIFT_STRETCHES) return;
  std::uint32_t from = fit.used;
  while (from > 0 && lateness(fit.line, stretch(fit, from - 1)) > SHIFT_SECONDS) --from;
  if (from == 0 || fit.used - from < SHIFT_STRETCHES) return;
  if (now - stretch(fit, from).arrival < SHIFT_SPAN_SECONDS) return;
  const double prior = periodToCarry(fit);
  fit.first = (fit.first + from) % TIME_FIT_STRETCHES;
  fit.used -= from;
  fit.startedAt = stretch(fit, 0).arrival;
  fit.priorPeriod = prior;
}

void startWith(TimeFit &fit, TimeFitPoint p) {
  fit.startedAt = p.arrival;
  openStretch(fit, p);
  fit.lastCount = p.count;
  refit(fit);
}

// A read far off the line waits among the off reads; a run of them on one
// side is a break.
void holdOffRead(TimeFit &fit, TimeFitPoint p, std::int32_t side) {
  if (fit.offCount > 0 && side != fit.offSide) fit.offCount = 0;
  fit.offSide = side;
  if (fit.offCount == TIME_FIT_BREAK_READS) {
    for (std::uint32_t i = 1; i < TIME_FIT_BREAK_READS; ++i) fit.off[i - 1] = fit.off[i];
    --fit.offCount;
  }
  fit.off[fit.offCount++] = p;
  fit.lastCount = p.count;
  if (fit.offCount == TIME_FIT_BREAK_READS && p.arrival - fit.off[0].arrival >= BREAK_SPAN_SECONDS)
    restartFromOffReads(fit);
}

}  // namespace

double frameTime(const TimeLine &line, std::uint64_t count) {
  return line.at + framesBetween(line.count0, count) * line.period;
}

void resetTimeFit(TimeFit &fit) { fit = TimeFit{}; }

void addReadArrival(TimeFit &fit, std::uint64_t lastCount, double arrival) {
  const TimeFitPoint p{lastCount, arrival};
  if (fit.used > 0 && lastCount < fit.lastCount) resetTimeFit(fit);
  if (fit.used == 0) {
    startWith(fit, p);
    return;
  }
  if (lastCount == fit.lastCount) return;

  const double late = lateness(fit.line, p);
  if (fit.used >= 2 && (late > BREAK_SECONDS || late < -BREAK_SECONDS)) {
    holdOffRead(fit, p, late > 0 ? 1 : -1);
    return;
  }
  fit.offCount = 0;
  fit.lastCount = lastCount;

  const double age = arrival - fit.startedAt;
  const double stretchSeconds = age * STRETCH_AGE_SHARE < MAX_STRETCH_SECONDS ? age * STRETCH_AGE_SHARE
                                                                              : MAX_STRETCH_SECONDS;
  if (arrival - fit.stretchOpenedAt >= stretchSeconds) {
    restartIfShifted(fit, arrival);
    openStretch(fit, p);
    refit(fit);
    return;
  }
  TimeFitPoint &open = stretch(fit, fit.used - 1);
  if (late < lateness(fit.line, open)) {
    open = p;
    refit(fit);
  }
}

TimeLine currentLine(const TimeFit &fit) { return fit.used == 0 ? emptyLine() : fit.line; }

}  // namespace zrk
