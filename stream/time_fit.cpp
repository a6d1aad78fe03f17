#include "stream/time_fit.h"

namespace zrk {

namespace {
constexpr double LINE_RATE_PERIOD = 1.0 / 15360.0;
}

void resetTimeFit(TimeFit &fit) { fit = TimeFit{}; }

void addReadArrival(TimeFit &fit, std::uint64_t lastCount, double arrival) {
  fit.known = true;
  fit.lastCount = lastCount;
  fit.lastArrival = arrival;
}

TimeLine currentLine(const TimeFit &fit) { return {fit.lastCount, fit.lastArrival, LINE_RATE_PERIOD}; }

}  // namespace zrk
