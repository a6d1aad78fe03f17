// The Linux side of the driver tests' fixture (tests/win/fixture.h): the
// driver is loaded with dlopen from the test's folder, and loads the
// simulator beside it; there are no messages to pump and no windows.
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/win/fixture.h"

TestPath exeFolder() {
  char path[4096];
  // readlink adds no terminator, so the string is built from the returned length. If it fails, the
  // path is empty, rfind gives npos, npos + 1 wraps to 0 and the folder comes out empty.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  const std::string exe(path, n > 0 ? static_cast<std::size_t>(n) : 0);
  return exe.substr(0, exe.rfind('/') + 1);
}

bool loadDriver(DriverApi &driver, SimApi &sim) {
  if (!driver.bind(dlopen((exeFolder() + ZRK_DLL_NAME).c_str(), RTLD_NOW | RTLD_LOCAL))) {
    if (driver.missing)
      std::fprintf(stderr, "the driver has no export %s\n", driver.missing);
    else
      std::fprintf(stderr, "cannot load the driver (%s)\n", dlerror());
    return false;
  }
  // RTLD_NOLOAD yields a handle only to a library already in the process, so the driver has to be
  // loaded first, and the test then steers the very simulator instance the driver calls.
  return bindSim(dlopen((exeFolder() + "libftd2xx.so").c_str(), RTLD_NOW | RTLD_NOLOAD), sim);
}

void unloadDriver(DriverApi &driver) {
  if (driver.module) dlclose(driver.module);
  driver.module = nullptr;
}

TestPath loadDriverWithTrace() {
  // Probes without loading: the trace variable is set too late for a driver that is already in the
  // process, so that case returns an empty path. A successful probe adds a reference, which the
  // dlclose gives back.
  void *loaded = dlopen((exeFolder() + ZRK_DLL_NAME).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (loaded) {
    dlclose(loaded);
    return {};
  }
  // A writable array, because mkstemp replaces the X's in place.
  char path[] = "/tmp/zrk-trace-XXXXXX";
  const int fd = mkstemp(path);
  if (fd >= 0) close(fd);
  setenv("ZRK_TRACE", path, 1);
  driver();
  unsetenv("ZRK_TRACE");
  return path;
}

std::string readFileText(const TestPath &path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// A file that can't be examined counts as 0 bytes, the same as an empty one.
std::uint64_t testFileSize(const TestPath &path) {
  struct stat info{};
  return stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

void deleteTestFile(const TestPath &path) { unlink(path.c_str()); }

void pauseMs(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void pumpMessages(unsigned ms) { pauseMs(ms); }

bool pumpUntil(const std::function<bool()> &done, unsigned ms) { return waitUntil(done, ms); }

// The condition is tested before the deadline, so it runs at least once even with ms = 0.
bool waitUntil(const std::function<bool()> &done, unsigned ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    pauseMs(2);
  }
  return true;
}

unsigned long currentThread() { return static_cast<unsigned long>(gettid()); }

bool callerThreadWindowExists() { return false; }

// Without a message loop the default mode also calls back on the driver's thread.
bool deliversOnOpeningThread(Delivery) { return false; }

// The next look comes within 500 ms; the reopen it starts (count, open,
// calibration, start of the stream) takes some milliseconds more, many
// under a sanitizer on a busy machine: three periods leave room for both.
void noticeDeviceChange() { pauseMs(1500); }

std::uint64_t tickMs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

void *readOnlyPage() {
  void *page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return page == MAP_FAILED ? nullptr : page;
}

void freeReadOnlyPage(void *page) { munmap(page, 4096); }

HostPages::HostPages() {
  page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  base = static_cast<uint8_t *>(mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  const float seven = 7.0f;
  std::memcpy(base + 3 * page, &seven, sizeof seven);
  mprotect(base + page, page, PROT_NONE);
  mprotect(base + 2 * page, page, PROT_NONE);
  mprotect(base + 3 * page, page, PROT_READ);
  // Released, then held as an inaccessible reservation: an address left
  // free is the first one the next mapping of a page takes (a thread's
  // stack, the sanitizer's own memory), and the test would then read
  // whatever came to live there.
  freed = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  munmap(freed, page);
  freedHeld = mmap(freed, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1,
                   0) == freed;
}

HostPages::~HostPages() {
  munmap(base, 4 * page);
  if (freedHeld) munmap(freed, page);
}

// PROT_NONE stays in force after a faulting access, so there is no used-up guard to detect.
bool HostPages::guardIntact() { return true; }

// UTF-8, as the driver sends it.
std::string systemText(const char16_t *text) {
  std::string out;
  for (; *text; ++text) {
    const char16_t c = *text;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // Two bytes: U+00B5 gives 0xC0 | 2 = 0xC2, then 0x80 | 0x35 = 0xB5.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      // Three bytes: U+20AC gives 0xE2, 0x82, 0xAC.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}
