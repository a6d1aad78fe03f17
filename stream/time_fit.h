// Portable estimate of when a device sent each frame, from the frame
// counts its reads end with and the times the reads were taken.
//
// What it assumes. A device sends its frames at a steady rate of its own
// crystal (off by up to a few hundred ppm from the driver's clock, and
// drifting only slowly). The bridge passes the bytes on in USB packets: a
// packet leaves when 62 bytes wait or when its 1 ms latency timer runs
// out, and the reader takes whatever whole frames wait, every few ms. So
// the delay from a frame's send to the read that brings it is one-sided:
// never less than the frame's own time on the line (6 bytes at 921600
// baud, 1/15360 s), usually up to about 4 ms more, now and then much more
// (a late reader, a late packet). A least-squares line through the
// arrivals would sit in the middle of that delay; the fit instead takes
// the lower envelope of the arrivals: the lowest arrival of every stretch
// of a read stream (each read at first, half a second once the fit is
// eight seconds old), the lower convex hull of these over the last
// 128 s, and of the hull the edge below the middle of that window, which
// lies under every arrival and above none. Its slope is the device's
// period on the driver's clock; the frame's line time is taken off.
//
// It starts afresh by itself when the stream broke (a device that paused,
// frames lost inside the bridge so that the counts fall behind, counts
// that ran ahead): eight reads in a row more than 5 ms off the line, over
// 20 ms at least, or stretches whose lowest arrivals all lie more than
// 2 ms above it for half a second, restart the fit from those reads, with
// the period it had found; the reads before the restart are timed on the
// old line. A single late read is left out and moves nothing.
//
// How accurate. Against a model of the bridge (62-byte packets, the 1 ms
// timer, reads every 3 ms with jitter and stalls of 30-80 ms), from one
// second after the start on: at the line rate 10-35 us rms and under
// 120 us at most; the period within a few ppm after 10 s and within
// 0.5 ppm after 60 s (a clock 100 ppm fast included). At lower rates the
// latency timer holds a frame until its next tick, and the phase of that
// tick cannot be seen while it stays put: a device at exactly 1,000
// frames/s, on the bridge's tick, is seen a constant 0-1 ms late. A
// crystal that differs from the bridge's moves the phase through the whole
// millisecond (every 10 s at 100 ppm, 33 s at 30 ppm); once the window has
// seen it wrap twice the fit sits on the true line again (15-65 us rms,
// under 150 us at most); until then its error is that phase.
//
// Plain state, no allocation, no locks: one fit per device link, used by
// its reader alone. A zero-initialised TimeFit is an empty one. A read
// costs a comparison or two; a read that moves the envelope redoes the
// hull over the 256 stretches, about a microsecond.
#pragma once

#include <cstdint>

namespace zrk {

// The line rate: frames per second of a device that sends back to back,
// and so the time one frame takes on the line.
constexpr double LINE_FRAMES_PER_SECOND = 15360.0;
constexpr double LINE_FRAME_SECONDS = 1.0 / LINE_FRAMES_PER_SECOND;

// The line the fit holds now: frame c was sent at at + (c - count0) *
// period (seconds on the clock the arrivals were taken with). c may lie
// before count0: use frameTime().
struct TimeLine {
  std::uint64_t count0;
  double at;
  double period;
};

// The time of frame `count` on `line`, for counts on either side of count0.
double frameTime(const TimeLine &line, std::uint64_t count);

// A read's last whole frame and when the read was taken.
struct TimeFitPoint {
  std::uint64_t count;
  double arrival;
};

// The lowest arrivals the fit keeps: one per stretch of reads, oldest
// first from `first`, the newest stretch still open (4 KiB in all).
constexpr std::uint32_t TIME_FIT_STRETCHES = 256;
// Reads far off the line before the fit starts afresh from them.
constexpr std::uint32_t TIME_FIT_BREAK_READS = 8;

struct TimeFit {
  TimeFitPoint lowest[TIME_FIT_STRETCHES];
  std::uint32_t first;
  std::uint32_t used;         // 0: no read since the start
  double startedAt;           // arrival of the first read since the start
  double stretchOpenedAt;     // arrival of the newest stretch's first read
  std::uint64_t lastCount;    // of the newest read
  double priorPeriod;         // carried over a break; 0: none
  TimeLine line;
  // Reads far off the line, in a row, not (yet) in the fit.
  TimeFitPoint off[TIME_FIT_BREAK_READS];
  std::uint32_t offCount;
  std::int32_t offSide;       // +1 later than the line, -1 earlier
};

// Starts afresh: no reads known (a run's start, a reopen, a purge).
void resetTimeFit(TimeFit &fit);

// A read whose last whole frame was frame number `lastCount` (frames are
// counted 0,1,2,... per device since its start-up) was taken from the
// queue at `arrival` seconds (monotonic clock). A read that ends on the
// same frame as the one before adds nothing; a count lower than before
// starts the fit afresh.
void addReadArrival(TimeFit &fit, std::uint64_t lastCount, double arrival);

// The line the fit holds now. Before two reads: the line rate's period
// through the one read's count and arrival (before any read, count 0 at
// time 0).
TimeLine currentLine(const TimeFit &fit);

}  // namespace zrk
