// The driver's face: version, exports, calling conventions, the version
// resource, D2XX binding boxes, and the unload sequence. The version and
// what the exports answer without a device run natively on Linux too; the
// export table, the calling convention, the version resource, the boxes
// and the unload are Windows' own (on Linux tests/linux/exports_test.py and
// loading_test.py check the export table and the loading of D2XX).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "tests/win/fixture.h"

namespace {

#ifdef _WIN32
// Ordinals 1..23: the first eleven in alphabetical order, then the queue
// exports and the timeline's in the order they were added.
const char *const EXPORT_NAMES[] = {"CLOSEPORT",   "COMMANDMODE",    "CONFIGCAL",
                                    "DEVICECOUNT", "EXECUTECOMMAND", "INITIALISE",
                                    "OPENPORT",    "READCOMMAND",    "SETCROSSTHREADCALLBACK",
                                    "VERSION",     "WRITECOMMAND",   "SETQUEUEMODE",
                                    "READSAMPLES", "LOSTSAMPLES",    "RESULTTEXT",
                                    "SETSTREAMDEVICES", "READCOMMANDTO", "WRITECOMMANDTO",
                                    "EXECUTECOMMANDTO", "DEVICEINFO", "READBLOCK",
                                    "DRIVERCLOCK", "INSERTMARKER"};
#endif

TEST(Version, IsTwoPointOneBeforeAnythingElse) {
  const float version = driver().VERSION();
  EXPECT_EQ(floatBits(version), 0x40066666u);
}

#ifdef _WIN32
TEST(Exports, NamesAndOrdinals) {
  HMODULE m = driver().module;
  for (int i = 0; i < 23; ++i) {
    FARPROC byName = GetProcAddress(m, EXPORT_NAMES[i]);
    FARPROC byOrdinal = GetProcAddress(m, MAKEINTRESOURCEA(i + 1));
    ASSERT_NE(byName, nullptr) << EXPORT_NAMES[i];
    EXPECT_EQ(byName, byOrdinal) << EXPORT_NAMES[i];
  }
  EXPECT_EQ(GetProcAddress(m, MAKEINTRESOURCEA(24)), nullptr);
#ifndef _WIN64
  EXPECT_EQ(GetProcAddress(m, "_INITIALISE@4"), nullptr);
  EXPECT_EQ(GetProcAddress(m, "INITIALISE@4"), nullptr);
#endif
}
#endif

TEST(Exports, SmallExportsAnswerWithoutDevices) {
  EXPECT_EQ(driver().DEVICECOUNT(), 0);
  EXPECT_EQ(driver().INITIALISE(nullptr), 0);
  EXPECT_EQ(driver().INITIALISE(recordSample), 0);
  EXPECT_EQ(driver().SETCROSSTHREADCALLBACK(), 0);
  EXPECT_EQ(driver().SETCROSSTHREADCALLBACK(), 0);
  EXPECT_EQ(driver().DEVICECOUNT(), 0);
}

TEST(Exports, NegativeResultsFillThePointerWidth) {
  // No device: commands fail with -200, opening with -600. A 64-bit host
  // reading the full register must see the same negative numbers.
  sim().Reset();
  const intptr_t command = driver().EXECUTECOMMAND(u"RST");
  const intptr_t open = driver().OPENPORT();
  EXPECT_EQ(static_cast<int64_t>(command), -200);
  EXPECT_EQ(static_cast<int64_t>(open), -600);
  EXPECT_EQ(static_cast<int64_t>(driver().CONFIGCAL()), -1);
}

// For hosts without the header's inline helper: the same static text, a
// distinct one for every code and one for all codes it does not know.
TEST(Exports, ResultTextNamesEveryCode) {
  const int32_t codes[] = {0, -1, -100, -200, -400, -500, -600};
  std::vector<std::string> texts;
  for (int32_t code : codes) {
    const char *text = driver().RESULTTEXT(code);
    ASSERT_NE(text, nullptr) << code;
    EXPECT_STREQ(text, zrk_result_text(code)) << code;
    texts.emplace_back(text);
  }
  const std::string unknown = driver().RESULTTEXT(-300);
  EXPECT_EQ(unknown, driver().RESULTTEXT(7));
  texts.push_back(unknown);
  for (size_t i = 0; i < texts.size(); ++i)
    for (size_t j = i + 1; j < texts.size(); ++j) EXPECT_NE(texts[i], texts[j]) << i << " " << j;
}

#if defined(_WIN32) && !defined(_WIN64)
// Calls fn after pushing `dwords` zero arguments and returns how many bytes
// the callee removed from the stack (stdcall removes its arguments).
int bytesRemoved(void *fn, int dwords, bool returnsFloat) {
  int left;
  if (returnsFloat) {
    asm volatile(
        "mov %%esp, %%esi\n\t"
        "mov %[n], %%ecx\n\t"
        "1: test %%ecx, %%ecx\n\tjz 2f\n\tpush $0\n\tdec %%ecx\n\tjmp 1b\n\t"
        "2: call *%[fn]\n\t"
        "fstp %%st(0)\n\t"
        "mov %%esi, %%eax\n\tsub %%esp, %%eax\n\t"
        "mov %%esi, %%esp\n\t"
        : "=&a"(left)
        : [fn] "b"(fn), [n] "D"(dwords)
        : "ecx", "edx", "esi", "memory", "cc");
  } else {
    asm volatile(
        "mov %%esp, %%esi\n\t"
        "mov %[n], %%ecx\n\t"
        "1: test %%ecx, %%ecx\n\tjz 2f\n\tpush $0\n\tdec %%ecx\n\tjmp 1b\n\t"
        "2: call *%[fn]\n\t"
        "mov %%esi, %%eax\n\tsub %%esp, %%eax\n\t"
        "mov %%esi, %%esp\n\t"
        : "=&a"(left)
        : [fn] "b"(fn), [n] "D"(dwords)
        : "ecx", "edx", "esi", "memory", "cc");
  }
  return dwords * 4 - left;
}

TEST(Exports, StdcallRemovesExactlyTheArgumentBytes) {
  sim().Reset();
  struct Case {
    const char *name;
    int bytes;
  } cases[] = {{"CLOSEPORT", 0},    {"COMMANDMODE", 0},    {"CONFIGCAL", 0},
               {"DEVICECOUNT", 0},  {"EXECUTECOMMAND", 4}, {"INITIALISE", 4},
               {"OPENPORT", 0},     {"READCOMMAND", 8},    {"SETCROSSTHREADCALLBACK", 0},
               {"VERSION", 0},      {"WRITECOMMAND", 8},   {"SETQUEUEMODE", 4},
               {"READSAMPLES", 16}, {"LOSTSAMPLES", 0},    {"RESULTTEXT", 4}};
  for (const Case &c : cases) {
    void *fn = reinterpret_cast<void *>(GetProcAddress(driver().module, c.name));
    ASSERT_NE(fn, nullptr);
    // Push two extra dwords so that a callee removing too much is seen too.
    const int dwords = c.bytes / 4 + 2;
    EXPECT_EQ(bytesRemoved(fn, dwords, std::strcmp(c.name, "VERSION") == 0), c.bytes) << c.name;
  }
}
#endif

#ifdef _WIN32
std::wstring versionString(const std::vector<char> &info, const wchar_t *key) {
  std::wstring path = std::wstring(L"\\StringFileInfo\\000004b0\\") + key;
  void *value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(info.data(), path.c_str(), &value, &length) || !value) return L"<missing>";
  return static_cast<const wchar_t *>(value);
}

TEST(VersionResource, ReadsBackAsBuilt) {
  const std::wstring path = exeFolder() + ZRK_DLL_NAME;
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
  VS_FIXEDFILEINFO *fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void **>(&fixed), &length));
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00020001u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0u);
  EXPECT_EQ(fixed->dwFileFlags, 0u);
  EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT));
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_UNKNOWN));
  EXPECT_EQ(fixed->dwFileSubtype, 0u);
#ifdef _WIN64
  EXPECT_EQ(versionString(info, L"ProductName"), L"Zarnik64");
  EXPECT_EQ(versionString(info, L"FileDescription"), L"ZRK Driver 64 bit");
#else
  EXPECT_EQ(versionString(info, L"ProductName"), L"Zarnik32");
  EXPECT_EQ(versionString(info, L"FileDescription"), L"ZRK Driver 32 bit");
#endif
  EXPECT_EQ(versionString(info, L"FileVersion"), L"2.1");
  WORD *translation = nullptr;
  ASSERT_TRUE(
      VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void **>(&translation), &length));
  ASSERT_GE(length, 4u);
  EXPECT_EQ(translation[0], 0x0000);
  EXPECT_EQ(translation[1], 1200);
}

// Runs bin/<folder>/boxcheck.exe with the given working directory and
// returns the lines it wrote.
std::vector<std::string> runBoxcheck(const std::wstring &folder, const std::wstring &workingDirectory) {
  wchar_t tempFolder[MAX_PATH], outputPath[MAX_PATH];
  GetTempPathW(MAX_PATH, tempFolder);
  GetTempFileNameW(tempFolder, L"box", 0, outputPath);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  const std::wstring exe = exeFolder() + folder + L"\\boxcheck.exe";
  std::wstring commandLine = L"\"" + exe + L"\" \"" + outputPath + L"\"";
  std::string output;
  if (CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, workingDirectory.c_str(),
                     &startup, &process)) {
    WaitForSingleObject(process.hProcess, 60000);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    if (FILE *in = _wfopen(outputPath, L"rb")) {
      char buffer[4096];
      size_t got = 0;
      while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) output.append(buffer, got);
      std::fclose(in);
    }
  }
  DeleteFileW(outputPath);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

const char *const BINDING_ORDER[] = {"FT_GetLibraryVersion",
                                     "FT_ListDevices",
                                     "FT_CreateDeviceInfoList",
                                     "FT_GetDeviceInfoList",
                                     "FT_Open",
                                     "FT_OpenEx",
                                     "FT_Close",
                                     "FT_GetDriverVersion",
                                     "FT_SetBaudRate",
                                     "FT_SetDataCharacteristics",
                                     "FT_SetTimeouts",
                                     "FT_SetFlowControl",
                                     "FT_Write",
                                     "FT_Read",
                                     "FT_GetQueueStatus",
                                     "FT_GetStatus",
                                     "FT_GetComPortNumber",
                                     "FT_SetLatencyTimer",
                                     "FT_GetDeviceInfoDetail",
                                     "FT_SetDtr",
                                     "FT_ClrDtr",
                                     "FT_SetRts",
                                     "FT_ClrRts",
                                     "FT_EE_Read",
                                     "FT_EE_Program",
                                     "FT_GetModemStatus",
                                     "FT_Purge"};

std::vector<std::string> missingLibraryBoxes() {
  std::vector<std::string> expected = {"Error|ftd2xx.dll", "Error|Cannot load FTDI library"};
  for (const char *name : BINDING_ORDER)
    expected.push_back(std::string("Error|Can't find Function ") + name + " in Library.");
  expected.push_back("loaded");
  return expected;
}

TEST(Binding, MissingLibraryShowsTwentyNineBoxesInOrderAndStillLoads) {
  const auto lines = runBoxcheck(L"bare", exeFolder() + L"bare");
  EXPECT_EQ(lines, missingLibraryBoxes());
}

TEST(Binding, CopyInTheCurrentDirectoryIsNotLoaded) {
  // The test's own folder holds the simulator; a program elsewhere whose
  // working directory is that folder must still not load it.
  const auto lines = runBoxcheck(L"bare", exeFolder());
  EXPECT_EQ(lines, missingLibraryBoxes());
}

TEST(Binding, OneMissingEntryPointGivesExactlyOneBox) {
  const auto lines = runBoxcheck(L"partial", exeFolder() + L"partial");
  const std::vector<std::string> expected = {"Error|Can't find Function FT_SetDtr in Library.", "loaded"};
  EXPECT_EQ(lines, expected);
}

TEST(Unload, WithoutOpenLeavesNothingBehind) {
  // Wine's winmm leaves twelve registry keys of its sound drivers open each
  // time it is loaded, so it stays loaded here as in most hosts. A first
  // load and unload: what the system opens once per process for user32
  // stays open and is not the driver's.
  ASSERT_NE(LoadLibraryW(L"winmm.dll"), nullptr);
  FreeLibrary(LoadLibraryW((exeFolder() + ZRK_DLL_NAME).c_str()));
  const unsigned handlesBefore = openHandleCount();
  HMODULE module = LoadLibraryW((exeFolder() + ZRK_DLL_NAME).c_str());
  ASSERT_NE(module, nullptr);
  FreeLibrary(module);
  EXPECT_EQ(GetModuleHandleW(ZRK_DLL_NAME), nullptr);
  EXPECT_EQ(GetModuleHandleW(L"ftd2xx.dll"), nullptr);
  EXPECT_EQ(openHandleCount(), handlesBefore);
}

#endif

}  // namespace
