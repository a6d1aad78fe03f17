// One sample as zrkscope keeps it.
#pragma once

#include <cstdint>

namespace scope {

struct Sample {
  double t;  // seconds since OPENPORT was called, when zrkscope got it
  float value;
  int32_t channel;
};

}  // namespace scope
