// The simulator on Linux: the stand-in libftd2xx.so.
//
// The library is linked with -z nodelete: dlclose never unmaps it, so its
// threads need no reference of their own to keep their code in place (a
// POSIX thread cannot drop the last reference on its own library and
// return, as FreeLibraryAndExitThread does on Windows).
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os.h"

namespace zrksim::os {

namespace {

// A static initializer and no destructor: usable from the library's
// constructor on, and still usable by a thread that runs on while the
// process exits.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

std::atomic<bool> g_unloading{false};

void *threadMain(void *body) {
  reinterpret_cast<void (*)()>(body)();
  return nullptr;
}

std::string errorText(int error) { return "error " + std::to_string(error) + ": " + std::strerror(error); }

bool isRegularFile(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ZRKSIM_SCENARIO when it is set (set but empty: no scenario at all), else
// zrksim.zrk next to this library when that file exists. False: none.
bool scenarioPath(std::string &path) {
  if (const char *env = std::getenv("ZRKSIM_SCENARIO")) {
    path = env;
    return !path.empty();
  }
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void *>(&scenarioPath), &info) || !info.dli_fname) return false;
  const std::string self = info.dli_fname;
  const size_t slash = self.find_last_of('/');
  path = (slash == std::string::npos ? std::string() : self.substr(0, slash + 1)) + "zrksim.zrk";
  return isRegularFile(path);
}

bool readFile(const std::string &path, std::string &text, std::string &why, size_t maxBytes) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) {
    why = errorText(errno);
    return false;
  }
  bool ok = true;
  char buf[4096];
  for (;;) {
    const size_t got = std::fread(buf, 1, sizeof buf, f);
    text.append(buf, got);
    if (text.size() > maxBytes) {
      why = errorText(EFBIG);
      ok = false;
      break;
    }
    if (got < sizeof buf) {
      if (std::ferror(f)) {
        why = errorText(errno);
        ok = false;
      }
      break;
    }
  }
  std::fclose(f);
  return ok;
}

}  // namespace

void lock() { pthread_mutex_lock(&g_lock); }
void unlock() { pthread_mutex_unlock(&g_lock); }

uint64_t nowMicros() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
}

void sleepMillis(uint32_t ms) {
  timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

void yieldThread() { sched_yield(); }
uint32_t currentThreadId() { return static_cast<uint32_t>(gettid()); }

bool startThread(void (*body)()) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  const int rc = pthread_create(&t, &attr, threadMain, reinterpret_cast<void *>(body));
  pthread_attr_destroy(&attr);
  return rc == 0;
}

bool unloading() { return g_unloading.load(std::memory_order_acquire); }

ScenarioSource readScenario(std::string &name, std::string &text, std::string &why, size_t maxBytes) {
  if (!scenarioPath(name)) return ScenarioSource::None;
  return readFile(name, text, why, maxBytes) ? ScenarioSource::Read : ScenarioSource::Unreadable;
}

void report(const std::string &text) {
  const std::string line = "zrksim: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// D2XX for Linux tells a process nothing when a device comes or goes;
// hosts find out by listing the devices again.
void announceDeviceChange() {}

}  // namespace zrksim::os

namespace {

__attribute__((constructor)) void libraryLoaded() { zrksim::onLibraryLoad(); }
__attribute__((destructor)) void libraryUnloaded() {
  zrksim::os::g_unloading.store(true, std::memory_order_release);
}

}  // namespace
