// What the host tools need of Linux around the driver (host.h).
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <cwchar>

#include "d2xx_probe.h"
#include "host.h"

namespace zrktools {

// UTF-8 to UTF-32 (wchar_t holds a code point on Linux) and back, without
// the C library's locale; malformed bytes become U+FFFD.
std::wstring widen(const std::string &utf8) {
  std::wstring out;
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    // The lead byte's top bits give the sequence length: 110 means 2 bytes, 1110 means 3, 11110
    // means 4. A continuation byte in this place gets 0 and fails.
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    // A sequence cut off by the end of the text fails here, before the loop could read past it.
    bool ok = n != 0 && i + n <= utf8.size();
    for (size_t k = 1; ok && k < n; ++k) {
      const unsigned char cc = static_cast<unsigned char>(utf8[i + k]);
      ok = (cc >> 6) == 2;
      // Each continuation byte adds six bits: 0xC3 0xA9 starts with 3 and becomes 3 << 6 | 0x29 =
      // 0xE9.
      cp = cp << 6 | (cc & 0x3F);
    }
    out += ok ? static_cast<wchar_t>(cp) : L'\xFFFD';
    // After a bad sequence only one byte is skipped, so a valid character right behind it is still
    // decoded.
    i += ok ? n : 1;
  }
  return out;
}

std::string narrow(const std::wstring &w) {
  std::string out;
  for (const wchar_t wc : w) {
    const uint32_t cp = static_cast<uint32_t>(wc);
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      // U+20AC becomes 0xE2 0x82 0xAC.
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::wstring exeFolder() {
  char path[PATH_MAX];
  // The kernel's link names the real file, so a start through a symbolic link still yields the
  // folder the program lies in. readlink writes no terminator, hence the explicit length; a
  // failure ends as an empty folder.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  const std::string p(path, n > 0 ? static_cast<size_t>(n) : 0);
  return widen(p.substr(0, p.find_last_of('/') + 1));
}

std::wstring driverPath() { return exeFolder() + DRIVER_DLL; }

std::string driverText(double version) {
  char text[32];
  std::snprintf(text, sizeof text, "%.7g", version);
  return narrow(DRIVER_DLL) + " " + text + ", file version unknown";
}

std::string isoTimeNow() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  tm t;
  gmtime_r(&now.tv_sec, &t);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, now.tv_nsec / 1000000L);
  return text;
}

uint64_t monotonicNanos() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

namespace {

// The state behind impl_: lock guards up, and raised only wakes the waiters. raised is set up in
// the constructor because its clock has to be chosen through an attribute.
struct Signal {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t raised;
  bool up = false;
};

}  // namespace

// The condition variable waits on the monotonic clock: a change of the
// wall clock neither stretches nor cuts a wait.
StopSignal::StopSignal() : impl_(new Signal) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Must come before pthread_cond_init and name the same clock that waitFor reads for its
  // deadline.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&static_cast<Signal *>(impl_)->raised, &attr);
  pthread_condattr_destroy(&attr);
}

// No thread may still be inside waitFor or raise, since both use the lock and the memory released
// here.
StopSignal::~StopSignal() {
  Signal *s = static_cast<Signal *>(impl_);
  pthread_cond_destroy(&s->raised);
  pthread_mutex_destroy(&s->lock);
  delete s;
}

// Nothing sets up back to false, so a waitFor that begins after the raise returns true at once.
void StopSignal::raise() {
  Signal *s = static_cast<Signal *>(impl_);
  pthread_mutex_lock(&s->lock);
  s->up = true;
  pthread_cond_broadcast(&s->raised);
  pthread_mutex_unlock(&s->lock);
}

// The wait takes an absolute deadline, so waking early does not restart the timeout. 1500 ms from
// nanosecond 700,000,000 gives 1 s and 1,200,000,000 ns, carried to 2 s and 200,000,000 ns.
bool StopSignal::waitFor(unsigned ms) {
  Signal *s = static_cast<Signal *>(impl_);
  timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    ++until.tv_sec;
    until.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&s->lock);
  // A condition variable can wake without a raise, so up is tested again each time; a timeout
  // returns non-zero and ends the loop.
  while (!s->up && pthread_cond_timedwait(&s->raised, &s->lock, &until) == 0) {
  }
  const bool up = s->up;
  pthread_mutex_unlock(&s->lock);
  return up;
}

FILE *openFile(const std::wstring &path, const char *mode) { return std::fopen(narrow(path).c_str(), mode); }

FILE *binaryStdout() { return stdout; }

bool removeFile(const std::wstring &path) { return unlink(narrow(path).c_str()) == 0; }

std::string systemMessage(unsigned long error) {
  return "error " + std::to_string(error) + " (" + std::strerror(static_cast<int>(error)) + ")";
}

Library loadLibrary(const std::wstring &path, std::string &why) {
  // RTLD_NOW resolves the library's functions at load, so a missing one fails here with a reason
  // instead of at its first call.
  void *h = dlopen(narrow(path).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) why = dlerror();
  return h;
}

void freeLibrary(Library library) { dlclose(library); }

void *findSymbol(Library library, const char *name) { return dlsym(library, name); }

}  // namespace zrktools
