/*
 * Writes the samples as CSV text through a 64 KiB buffer.
 */
#include <cstdio>

#include "output.h"

namespace zrkmon {

bool writeCsv(const std::wstring &path, const std::vector<Kept> &kept) {
  FILE *f = _wfopen(path.c_str(), L"wb");
  if (!f) return false;
  std::vector<char> buffer(1 << 16);
  std::setvbuf(f, buffer.data(), _IOFBF, buffer.size());
  std::fputs("time_s,channel,value\n", f);
  for (const Kept &k : kept) std::fprintf(f, "%.6f,%d,%.9g\n", k.t, k.channel, static_cast<double>(k.value));
  const bool ok = std::ferror(f) == 0;
  // fclose writes out what is still buffered, so a full disk may show only here; it runs even
  // after an earlier error.
  return std::fclose(f) == 0 && ok;
}

}  // namespace zrkmon
