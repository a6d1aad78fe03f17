// The D2XX probe on Windows.
#include "d2xx_probe.h"

#include <windows.h>

#include <cstdio>

#include "host.h"

namespace zrktools {
namespace {

bool isFile(const std::wstring &path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

// D2XX hands out descriptions and serials as ANSI text.
std::string fromD2xxText(const char *text) {
  // The array starts zeroed and the call may fill at most 511 of its 512 elements, so narrow finds
  // a terminator even when the text does not fit.
  wchar_t wide[512] = {};
  MultiByteToWideChar(CP_ACP, 0, text, -1, wide, 511);
  return narrow(wide);
}

std::wstring findD2xx() {
  const std::wstring local = exeFolder() + L"ftd2xx.dll";
  if (isFile(local)) return local;
  wchar_t system[MAX_PATH];
  const UINT m = GetSystemDirectoryW(system, MAX_PATH);
  const std::wstring installed = std::wstring(system, m) + L"\\ftd2xx.dll";
  return isFile(installed) ? installed : std::wstring();
}

std::wstring archiveSimulator() {
#ifdef _WIN64
  const std::wstring relative = L"..\\sim\\x64\\ftd2xx.dll";
#else
  const std::wstring relative = L"..\\sim\\x86\\ftd2xx.dll";
#endif
  wchar_t full[MAX_PATH];
  const DWORD n = GetFullPathNameW((exeFolder() + relative).c_str(), MAX_PATH, full, nullptr);
  // 0 means failure; MAX_PATH or more is the size the path would have needed, and full does not
  // hold it then.
  if (n == 0 || n >= MAX_PATH) return std::wstring();
  return isFile(full) ? std::wstring(full, n) : std::wstring();
}

// Walks the PE headers: e_lfanew in the DOS header gives the offset of the signature, and the file
// header follows that directly, so the third read needs no seek.
uint16_t fileMachine(const std::wstring &path) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 0;
  IMAGE_DOS_HEADER dos{};
  DWORD got = 0, signature = 0;
  IMAGE_FILE_HEADER pe{};
  // The chain stops at the first failed step, so e_lfanew is used only after the DOS magic
  // matched. Comparing got with the size catches a file that ends early, which ReadFile reports as
  // success.
  bool ok = ReadFile(f, &dos, sizeof dos, &got, nullptr) && got == sizeof dos && dos.e_magic == IMAGE_DOS_SIGNATURE &&
            SetFilePointer(f, dos.e_lfanew, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
            ReadFile(f, &signature, sizeof signature, &got, nullptr) && got == sizeof signature &&
            signature == IMAGE_NT_SIGNATURE && ReadFile(f, &pe, sizeof pe, &got, nullptr) && got == sizeof pe;
  CloseHandle(f);
  return ok ? pe.Machine : 0;
}

uint16_t processMachine() {
#ifdef _WIN64
  return IMAGE_FILE_MACHINE_AMD64;
#else
  return IMAGE_FILE_MACHINE_I386;
#endif
}

const char *machineName(uint16_t machine) {
  switch (machine) {
    case IMAGE_FILE_MACHINE_AMD64:
      return "64-bit";
    case IMAGE_FILE_MACHINE_I386:
      return "32-bit";
    default:
      return "not a Windows library of a known kind";
  }
}

// found tells only whether the fixed version block was read; description and product are looked up
// separately and stay empty when the file lacks them.
FileVersion fileVersion(const std::wstring &path) {
  FileVersion out;
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return out;
  std::vector<char> data(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return out;
  VS_FIXEDFILEINFO *fixed = nullptr;
  UINT len = 0;
  if (VerQueryValueW(data.data(), L"\\", reinterpret_cast<void **>(&fixed), &len) && fixed) {
    char text[64];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                  HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
    out.version = text;
    out.found = true;
  }
  // The first translation the file names picks its string block.
  struct Translation {
    WORD language, codePage;
  } *tr = nullptr;
  // len counts bytes here, and a shorter block would not hold both fields. Without a translation
  // the version found above is still returned.
  if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void **>(&tr), &len) || !tr ||
      len < sizeof *tr)
    return out;
  auto text = [&](const wchar_t *name) {
    wchar_t key[128];
    // Language 0x0409 with code page 0x04B0 gives \StringFileInfo\040904b0\FileDescription; the
    // padding to four digits is part of the key.
    swprintf(key, 128, L"\\StringFileInfo\\%04x%04x\\%ls", tr->language, tr->codePage, name);
    wchar_t *value = nullptr;
    UINT chars = 0;
    return VerQueryValueW(data.data(), key, reinterpret_cast<void **>(&value), &chars) && value && chars
               ? narrow(value)
               : std::string();
  };
  out.description = text(L"FileDescription");
  out.product = text(L"ProductName");
  return out;
}

}  // namespace zrktools
