#include "recorder.h"

namespace scope {

Recorder::~Recorder() {
  std::wstring ignored;
  stop(ignored);
}

bool Recorder::start(const std::wstring &path, std::wstring &error) {
  std::wstring ignored;
  stop(ignored);
  file_ = _wfopen(path.c_str(), L"wb");
  if (!file_) {
    error = L"cannot write " + path;
    return false;
  }
  buffer_.resize(1 << 16);
  std::setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());
  std::fputs("time_s,channel,value\n", file_);
  path_ = path;
  rows_ = 0;
  flushedAt_ = secondsNow();
  return true;
}

void Recorder::write(const std::vector<Sample> &batch) {
  if (!file_) return;
  for (const Sample &s : batch) std::fprintf(file_, "%.6f,%d,%.9g\n", s.t, s.channel, static_cast<double>(s.value));
  rows_ += batch.size();
}

void Recorder::flushIfDue() {
  if (!file_ || secondsNow() - flushedAt_ < 1.0) return;
  std::fflush(file_);
  flushedAt_ = secondsNow();
}

bool Recorder::stop(std::wstring &error) {
  if (!file_) return true;
  const bool ok = std::ferror(file_) == 0;
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!(ok && closed)) error = L"writing " + path_ + L" failed";
  return ok && closed;
}

std::wstring Recorder::name() const { return path_.substr(path_.find_last_of(L"\\/") + 1); }

}  // namespace scope
