// The D2XX probe on Linux.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "d2xx_probe.h"

namespace zrktools {
namespace {

constexpr const char *D2XX_FILE = "libftd2xx.so";

bool isFile(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Where the dynamic loader finds the library by name (the search path,
// ld.so.cache), without keeping it loaded for longer than the look.
std::string onSearchPath() {
  void *h = dlopen(D2XX_FILE, RTLD_LAZY | RTLD_LOCAL);
  if (!h) return {};
  std::string path;
  link_map *map = nullptr;
  if (dlinfo(h, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) path = map->l_name;
  dlclose(h);
  return path;
}

}  // namespace

std::wstring findD2xx() {
  const std::string local = narrow(exeFolder()) + D2XX_FILE;
  if (isFile(local)) return widen(local);
  return widen(onSearchPath());
}

// The archive keeps zrkmon in bin/ and the simulator in sim/ beside it; the
// Debian package keeps zrkmon in lib/<triplet>/zrk-driver/ (/usr/bin/zrkmon
// links there) and the simulator in sim/ below it.
std::wstring archiveSimulator() {
  char full[PATH_MAX];
  for (const char *place : {"../sim/", "sim/"}) {
    const std::string relative = narrow(exeFolder()) + place + D2XX_FILE;
    if (realpath(relative.c_str(), full) && isFile(full)) return widen(full);
  }
  return std::wstring();
}

// An ELF file of this process's class (ELFCLASS64 or 32), by e_machine.
uint16_t fileMachine(const std::wstring &path) {
  FILE *f = openFile(path, "rb");
  if (!f) return 0;
  unsigned char ident[EI_NIDENT] = {};
  uint16_t header[2] = {};  // e_type, e_machine follow e_ident in both classes
  const bool ok = std::fread(ident, 1, sizeof ident, f) == sizeof ident && std::memcmp(ident, ELFMAG, SELFMAG) == 0 &&
                  std::fread(header, sizeof header[0], 2, f) == 2;
  std::fclose(f);
  const unsigned char ownClass = sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32;
  return ok && ident[EI_CLASS] == ownClass ? header[1] : 0;
}

uint16_t processMachine() {
#if defined(__x86_64__)
  return EM_X86_64;
#elif defined(__aarch64__)
  return EM_AARCH64;
#elif defined(__i386__)
  return EM_386;
#elif defined(__arm__)
  return EM_ARM;
#else
  return 0;
#endif
}

const char *machineName(uint16_t machine) {
  switch (machine) {
    case EM_X86_64:
      return "x86-64";
    case EM_AARCH64:
      return "aarch64";
    case EM_386:
      return "32-bit x86";
    case EM_ARM:
      return "32-bit ARM";
    default:
      return "not a Linux library of this process's kind";
  }
}

// ELF files carry no version resource.
FileVersion fileVersion(const std::wstring &) { return {}; }

std::string fromD2xxText(const char *text) { return text; }

}  // namespace zrktools
