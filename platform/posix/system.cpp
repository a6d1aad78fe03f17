// Linux's side of the seam: the clock, sleeps, the error report, the
// trace's output, libftd2xx.so, pages and text (platform.h).
#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

void sleepMs(std::uint32_t ms) {
  timespec rest{static_cast<time_t>(ms / 1000u), static_cast<long>(ms % 1000u) * 1000000L};
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

std::uint64_t monotonicMicros() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

std::uint64_t monotonicMs() { return monotonicMicros() / 1000u; }

double monotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::uint32_t currentThreadId() { return static_cast<std::uint32_t>(syscall(SYS_gettid)); }

namespace {

// The driver's texts are ASCII; anything else shows as '?'.
std::string asciiText(const wchar_t *text) {
  std::string out;
  for (; *text; ++text) out += (*text >= 0x20 && *text < 0x7F) ? static_cast<char>(*text) : '?';
  return out;
}

void writeAll(int fd, const char *bytes, std::size_t n) {
  while (n > 0) {
    const ssize_t put = write(fd, bytes, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    bytes += put;
    n -= static_cast<std::size_t>(put);
  }
}

}  // namespace

// One line, written at once so that the lines of two threads stay whole.
void showErrorBox(const wchar_t *text, const wchar_t *title) {
  const std::string line = "zarnik: " + asciiText(title) + ": " + asciiText(text) + "\n";
  writeAll(STDERR_FILENO, line.data(), line.size());
}

// ---------------------------------------------------------------- the trace's output

namespace {
int traceFd = -1;
}  // namespace

bool openTraceOutput(std::uint64_t &bytesBefore) {
  const char *path = std::getenv("ZRK_TRACE");
  if (!path || !*path) return false;
  bytesBefore = 0;
  if (strcasecmp(path, "debug") == 0) {
    traceFd = STDERR_FILENO;
    return true;
  }
  traceFd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (traceFd < 0) return false;
  struct stat info{};
  if (fstat(traceFd, &info) == 0) bytesBefore = static_cast<std::uint64_t>(info.st_size);
  return true;
}

void writeTraceOutput(const char *bytes, std::size_t n) {
  if (traceFd >= 0) writeAll(traceFd, bytes, n);
}

void closeTraceOutput() {
  if (traceFd > STDERR_FILENO) close(traceFd);
  traceFd = -1;
}

// ---------------------------------------------------------------- libftd2xx.so

namespace {

// The folder of libzarnik.so, with a trailing slash; empty when unknown.
std::string driverFolder() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void *>(&driverFolder), &info) || !info.dli_fname) return {};
  const std::string path = info.dli_fname;
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// dlopen's text for a file that is not there ends in strerror(ENOENT).
bool isMissingFile(const char *error) { return !error || std::strstr(error, std::strerror(ENOENT)); }

// Where the system's search looked: LD_LIBRARY_PATH, then ldconfig's cache
// of the folders in /etc/ld.so.conf, then /lib and /usr/lib (libzarnik.so
// carries no run path of its own).
std::string searchedFolders() {
  const char *variable = std::getenv("LD_LIBRARY_PATH");
  std::string folders = "LD_LIBRARY_PATH (";
  folders += variable && *variable ? variable : "not set";
  return folders + "), the folders of /etc/ld.so.conf (ldconfig's cache), /lib and /usr/lib";
}

}  // namespace

// First the copy next to the driver (as the application folder comes
// first on Windows), then the system's search (LD_LIBRARY_PATH, the
// loader's cache, /usr/lib, /usr/local/lib where FTDI's installer puts it).
// `why` is the line the user gets: the folders looked in when there is no
// such file, else the loader's reasons (a library of another machine).
LibraryHandle loadD2xxLibrary(std::string &why) {
  const std::string folder = driverFolder();
  std::string refused;
  if (!folder.empty()) {
    const std::string beside = folder + D2XX_LIBRARY_NAME;
    if (access(beside.c_str(), F_OK) == 0) {
      if (void *library = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL)) return library;
      const char *error = dlerror();
      refused = error ? error : beside + ": not loaded";
    }
  }
  if (void *library = dlopen(D2XX_LIBRARY_NAME, RTLD_NOW | RTLD_LOCAL)) return library;
  const char *error = dlerror();
  if (!isMissingFile(error)) refused += (refused.empty() ? "" : "; ") + std::string(error);
  if (!refused.empty()) {
    why = D2XX_LIBRARY_NAME ", FTDI's D2XX library, is not loaded: " + refused;
    return nullptr;
  }
  const std::string besideText = folder.empty() ? std::string() : folder.substr(0, folder.size() - 1) +
                                                                      " (libzarnik.so's folder), ";
  why = D2XX_LIBRARY_NAME ", FTDI's D2XX library, is not found: looked in " + besideText + searchedFolders();
  return nullptr;
}

// One line, as it is: the paths in it are the system's bytes. No entry
// point can be bound without the library, so none is named on its own.
bool reportD2xxNotLoaded(const std::string &why) {
  const std::string line = "zarnik: Error: " + why + "\n";
  writeAll(STDERR_FILENO, line.data(), line.size());
  return false;
}

void *librarySymbol(LibraryHandle library, const char *name) { return library ? dlsym(library, name) : nullptr; }

void freeLibrary(LibraryHandle library) {
  if (library) dlclose(library);
}

// glibc decides what a dlclose unmaps before it runs the library's exit
// handlers (the unload is one), and unmaps it once they have returned,
// whatever they pin meanwhile. A pin taken before the dlclose instead
// makes the dlclose do nothing at all: the driver would not even learn of
// it, and its run would go on. So the pin counts only when CLOSEPORT
// takes it, having seen a run's thread stuck; the unload waits for the
// thread instead.
bool keepModuleMappedAfterUnload(ModuleHandle) { return false; }

// Opening the driver once more with RTLD_NODELETE keeps it mapped after
// the host's dlclose.
void keepModuleForStuckThread(ModuleHandle module) {
  Dl_info info{};
  if (!module || !dladdr(module, &info) || !info.dli_fname) return;
  dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

// ---------------------------------------------------------------- pages and text

void *allocatePages(std::size_t bytes) {
  void *pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? nullptr : pages;
}

void freePages(void *pages, std::size_t bytes) { munmap(pages, bytes); }

// UTF-8: commands are ASCII in practice, and the device sees the bytes. A
// lone surrogate has no UTF-8 form; a '?' in its place would be another
// command.
std::optional<std::string> wideToSystemText(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    else if (c >= 0xD800 && c < 0xE000)
      return std::nullopt;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Byte by byte: the description is only compared in its ASCII prefix.
std::u16string systemTextToWide(const char *text, std::size_t maxUnits) {
  std::u16string out;
  for (std::size_t i = 0; i < maxUnits && text[i]; ++i) out += static_cast<char16_t>(static_cast<unsigned char>(text[i]));
  return out;
}
