// One libFuzzer entry point per check of checks.h; ZRK_FUZZ_CHECK names
// the check this executable runs.
#include "checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  zrk::fuzz::ZRK_FUZZ_CHECK(data, size);
  return 0;
}
