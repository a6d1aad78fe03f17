// zrkmon end to end: the monitor runs as a child process against the
// simulator, which a scenario file written by each test scripts through
// ZRKSIM_SCENARIO. The test process itself never loads the driver.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/win/fixture.h"
#include "tests/win/zrkmon_output.h"

namespace {

using namespace zrkmon_output;

// ---- files and the child process ----

std::string narrowText(const std::wstring &w) {
  std::string out;
  for (wchar_t c : w) out += c < 128 ? static_cast<char>(c) : '?';
  return out;
}

std::wstring tempPath(const std::wstring &name) {
  static int serial = 0;
  wchar_t dir[MAX_PATH];
  GetTempPathW(MAX_PATH, dir);
  return std::wstring(dir) + L"zrkmon_test_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
         std::to_wstring(++serial) + L"_" + name;
}

void writeText(const std::wstring &path, const std::string &text) {
  FILE *f = _wfopen(path.c_str(), L"wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

std::string readText(const std::wstring &path) {
  std::string out;
  FILE *f = _wfopen(path.c_str(), L"rb");
  if (!f) return out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

struct ChildRun {
  bool started = false;
  bool finished = false;
  DWORD exitCode = 0;
  std::string out, err;
};

HANDLE inheritableFile(const std::wstring &path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, disposition, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

// How zrkmon is started: from which folder (bin/ by default), with
// ZRKSIM_SCENARIO unset, set to a path or set but empty.
struct Launch {
  std::wstring folder;  // empty: the test's own
  bool emptyScenario = false;
  DWORD flags = CREATE_NO_WINDOW;
  bool consoleIo = false;  // standard input and output: the console (with CREATE_NEW_CONSOLE, its own)
};

struct Child {
  PROCESS_INFORMATION pi{};
  bool started = false;
  std::wstring outPath, errPath;
};

// Starts zrkmon.exe with `args`, the simulator scripted by `scenario` (a
// path; empty leaves ZRKSIM_SCENARIO unset unless the launch says empty),
// stdout and stderr captured to files: not a console, so zrkmon prints
// plain lines.
Child startZrkmon(const std::wstring &args, const std::wstring &scenario, const Launch &launch = {}) {
  Child c;
  const std::wstring folder = launch.folder.empty() ? exeFolder() : launch.folder;
  const std::wstring exe = folder + L"zrkmon.exe";
  c.outPath = tempPath(L"stdout.txt");
  c.errPath = tempPath(L"stderr.txt");
  HANDLE out = inheritableFile(c.outPath, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = inheritableFile(c.errPath, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE in = inheritableFile(L"NUL", GENERIC_READ, OPEN_EXISTING);
  SetEnvironmentVariableW(L"ZRKSIM_SCENARIO", !scenario.empty()      ? scenario.c_str()
                                              : launch.emptyScenario ? L""
                                                                     : nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = launch.consoleIo ? 0 : STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  std::wstring cmd = L"\"" + exe + L"\" " + args;
  c.started = CreateProcessW(exe.c_str(), &cmd[0], nullptr, nullptr, TRUE, launch.flags, nullptr, folder.c_str(), &si,
                             &c.pi) != 0;
  if (!c.started) std::fprintf(stderr, "cannot start %s: error %lu\n", narrowText(exe).c_str(), GetLastError());
  SetEnvironmentVariableW(L"ZRKSIM_SCENARIO", nullptr);
  CloseHandle(out);
  CloseHandle(err);
  CloseHandle(in);
  return c;
}

// Waits for the child (killing it after timeoutMs) and collects its output.
ChildRun finishZrkmon(Child &c, DWORD timeoutMs = 30000) {
  ChildRun r;
  r.started = c.started;
  if (c.started) {
    r.finished = WaitForSingleObject(c.pi.hProcess, timeoutMs) == WAIT_OBJECT_0;
    if (!r.finished) {
      TerminateProcess(c.pi.hProcess, 99);
      WaitForSingleObject(c.pi.hProcess, 5000);
    }
    GetExitCodeProcess(c.pi.hProcess, &r.exitCode);
    CloseHandle(c.pi.hThread);
    CloseHandle(c.pi.hProcess);
  }
  r.out = readText(c.outPath);
  r.err = readText(c.errPath);
  DeleteFileW(c.outPath.c_str());
  DeleteFileW(c.errPath.c_str());
  return r;
}

ChildRun runZrkmon(const std::wstring &args, const std::wstring &scenario, const Launch &launch = {},
                   DWORD timeoutMs = 30000) {
  Child c = startZrkmon(args, scenario, launch);
  return finishZrkmon(c, timeoutMs);
}

// A folder of its own holding copies of `files` from the test's folder.
std::wstring folderWith(const std::wstring &name, std::initializer_list<const wchar_t *> files) {
  const std::wstring folder = tempPath(name) + L"\\";
  CreateDirectoryW(folder.c_str(), nullptr);
  for (const wchar_t *f : files) CopyFileW((exeFolder() + f).c_str(), (folder + f).c_str(), FALSE);
  return folder;
}

void removeFolder(const std::wstring &folder) {
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW((folder + L"*").c_str(), &found);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) DeleteFileW((folder + found.cFileName).c_str());
    } while (FindNextFileW(h, &found));
    FindClose(h);
  }
  RemoveDirectoryW(folder.c_str());
}

std::wstring scenarioFile(const std::string &text) {
  const std::wstring path = tempPath(L"scenario.zrk");
  writeText(path, text);
  return path;
}


// Timed scenario steps assume zrkmon is done with its commands by then.
// Under heavy load (many Wine processes at once) its start-up can take
// a second or more; the margin below is wide, and a miss is named.
constexpr double SCENARIO_START = 2.5;

#define EXPECT_READY_BEFORE_SCENARIO(out)                                                             \
  ASSERT_GE(readyAt(out), 0) << out;                                                                  \
  ASSERT_LT(readyAt(out), SCENARIO_START - 0.2)                                                       \
      << "zrkmon's start-up ran into the scenario's timed steps: the machine is too loaded for this " \
         "test\n"                                                                                     \
      << out

// ---- zrkmon's summary ----

struct Row {
  unsigned long long count = 0;
  double rate = 0;
  std::string last, min, max;
};

struct Summary {
  bool found = false;
  double seconds = 0;
  int devices = -1;
  std::string calibration;                // the first calibration line
  std::vector<std::string> calibrations;  // every one
  Row channel[9];
  unsigned long long total = 0;
};

Summary parseSummary(const std::string &out) {
  Summary s;
  const auto all = lines(out);
  size_t i = 0;
  while (i < all.size() && all[i].rfind("summary: ", 0) != 0) ++i;
  if (i >= all.size()) return s;
  char mode[32];
  if (std::sscanf(all[i].c_str(), "summary: %lf s, %31s delivery, devices %d", &s.seconds, mode, &s.devices) != 3)
    return s;
  while (++i < all.size() && all[i].rfind("calibration", 0) == 0) s.calibrations.push_back(all[i]);
  if (s.calibrations.empty() || i + 9 >= all.size()) return s;
  s.calibration = s.calibrations[0];
  for (int ch = 1; ch <= 8; ++ch) {
    std::istringstream row(all[i + ch]);
    int n = 0;
    Row &r = s.channel[ch];
    if (!(row >> n >> r.count >> r.rate >> r.last >> r.min >> r.max) || n != ch) return s;
  }
  std::istringstream total(all[i + 9]);
  std::string word;
  if (!(total >> word >> s.total) || word != "total") return s;
  s.found = true;
  return s;
}

// ---- zrkmon's CSV ----

// ---- a strict check of the XML an SVG file is ----

struct Xml {
  bool ok = false;
  std::string error;
  std::string root;
  std::map<std::string, int> elements;
  std::vector<std::map<std::string, std::string>> paths;  // attributes of each <path>
  std::string text;                                       // all character data
  struct Element {
    std::string name;
    std::map<std::string, std::string> attributes;
    int parent;  // index in `all`, -1 for the root
  };
  std::vector<Element> all;  // in document order

  // The elements named `name` whose attribute `key` is `value`.
  std::vector<int> find(const std::string &name, const std::string &key, const std::string &value) const {
    std::vector<int> out;
    for (size_t i = 0; i < all.size(); ++i) {
      const auto a = all[i].attributes.find(key);
      if (all[i].name == name && a != all[i].attributes.end() && a->second == value) out.push_back(static_cast<int>(i));
    }
    return out;
  }
};

bool isNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':'; }
bool isNameChar(char c) {
  return isNameStart(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.';
}

// Character data or an attribute value: '&' only as a known entity or a
// character reference, no '<'.
bool checkChars(const std::string &s, std::string &error) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<') return error = "'<' in text", false;
    if (s[i] != '&') continue;
    const size_t semi = s.find(';', i);
    if (semi == std::string::npos) return error = "unterminated entity", false;
    const std::string e = s.substr(i + 1, semi - i - 1);
    const bool named = e == "amp" || e == "lt" || e == "gt" || e == "quot" || e == "apos";
    const bool numeric = e.size() > 1 && e[0] == '#' && std::all_of(e.begin() + 1, e.end(), [](char c) {
                           return std::isdigit(static_cast<unsigned char>(c));
                         });
    if (!named && !numeric) return error = "unknown entity &" + e + ";", false;
    i = semi;
  }
  return true;
}

Xml checkXml(const std::string &s) {
  Xml x;
  size_t p = 0;
  const size_t n = s.size();
  auto fail = [&](const std::string &why) {
    x.error = why + " at offset " + std::to_string(p);
    return x;
  };
  auto skipSpace = [&] {
    while (p < n && std::isspace(static_cast<unsigned char>(s[p]))) ++p;
  };
  auto name = [&] {
    std::string out;
    if (p < n && isNameStart(s[p]))
      while (p < n && isNameChar(s[p])) out += s[p++];
    return out;
  };
  if (s.compare(0, 5, "<?xml") == 0) {
    const size_t end = s.find("?>");
    if (end == std::string::npos) return fail("unterminated declaration");
    p = end + 2;
  }
  std::vector<std::string> open;
  std::vector<int> openIndex;
  while (p < n) {
    if (s[p] != '<') {
      const size_t lt = std::min(s.find('<', p), n);
      const std::string chars = s.substr(p, lt - p);
      if (open.empty() &&
          !std::all_of(chars.begin(), chars.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); }))
        return fail("text outside the root element");
      if (!checkChars(chars, x.error)) return fail(x.error);
      x.text += chars;
      p = lt;
      continue;
    }
    if (s.compare(p, 4, "<!--") == 0) {
      const size_t end = s.find("-->", p + 4);
      if (end == std::string::npos) return fail("unterminated comment");
      p = end + 3;
      continue;
    }
    if (s.compare(p, 2, "</") == 0) {
      p += 2;
      const std::string closing = name();
      skipSpace();
      if (p >= n || s[p] != '>') return fail("bad end tag");
      ++p;
      if (open.empty() || open.back() != closing) return fail("</" + closing + "> does not close the open element");
      open.pop_back();
      openIndex.pop_back();
      continue;
    }
    ++p;
    const std::string element = name();
    if (element.empty()) return fail("bad tag");
    if (open.empty() && !x.root.empty()) return fail("a second root element");
    if (open.empty()) x.root = element;
    std::map<std::string, std::string> attributes;
    bool selfClosing = false;
    for (;;) {
      const size_t before = p;
      skipSpace();
      if (p < n && s[p] == '>') {
        ++p;
        break;
      }
      if (s.compare(p, 2, "/>") == 0) {
        p += 2;
        selfClosing = true;
        break;
      }
      if (p == before) return fail("attributes must be separated by blanks");
      const std::string attribute = name();
      if (attribute.empty()) return fail("bad attribute in <" + element + ">");
      skipSpace();
      if (p >= n || s[p] != '=') return fail("attribute without value");
      ++p;
      skipSpace();
      if (p >= n || (s[p] != '"' && s[p] != '\'')) return fail("unquoted attribute value");
      const char quote = s[p++];
      const size_t end = s.find(quote, p);
      if (end == std::string::npos) return fail("unterminated attribute value");
      const std::string value = s.substr(p, end - p);
      if (!checkChars(value, x.error)) return fail(x.error);
      if (!attributes.emplace(attribute, value).second) return fail("duplicate attribute " + attribute);
      p = end + 1;
    }
    ++x.elements[element];
    if (element == "path") x.paths.push_back(attributes);
    x.all.push_back({element, attributes, openIndex.empty() ? -1 : openIndex.back()});
    if (!selfClosing) {
      open.push_back(element);
      openIndex.push_back(static_cast<int>(x.all.size()) - 1);
    }
  }
  if (!open.empty()) return fail("<" + open.back() + "> is never closed");
  if (x.root.empty()) return fail("no root element");
  x.ok = true;
  return x;
}

TEST(XmlCheck, RejectsWhatIsNotWellFormed) {
  EXPECT_TRUE(checkXml("<?xml version=\"1.0\"?>\n<svg a=\"1\"><path d=\"M0 0\"/><g>x &amp; y</g></svg>\n").ok);
  for (const char *bad : {"<svg><g></svg>", "<svg a=1/>", "<svg a=\"1\" a=\"2\"/>", "<svg>&nbsp;</svg>", "<svg/><svg/>",
                          "<svg>", "<svg x=\"a<b\"/>", "text<svg/>"})
    EXPECT_FALSE(checkXml(bad).ok) << bad;
}

// The events' numbers above the plot (font size 10, about 6 units per
// digit, centred on their lines): numbers of events close in time are
// stacked, none covers another, and all stay between the title and the
// plot area.
void expectEventNumbersApart(const Xml &x) {
  const std::vector<int> numbers = x.find("text", "class", "event");
  const std::vector<int> lines = x.find("line", "class", "event");
  const std::vector<int> titles = x.find("text", "font-size", "16");
  ASSERT_EQ(titles.size(), 1u);
  ASSERT_FALSE(lines.empty());
  const double titleBaseline = std::atof(x.all[titles[0]].attributes.at("y").c_str());
  const double plotTop = std::atof(x.all[lines[0]].attributes.at("y1").c_str());
  struct Box {
    double left, right, top, bottom;
  };
  std::vector<Box> boxes;
  for (size_t i = 0; i < numbers.size(); ++i) {
    const auto &a = x.all[numbers[i]].attributes;
    const double cx = std::atof(a.at("x").c_str()), y = std::atof(a.at("y").c_str());
    const double half = 3.0 * static_cast<double>(std::to_string(i + 1).size());
    boxes.push_back({cx - half, cx + half, y - 10, y});
    EXPECT_GT(y - 10, titleBaseline) << "event " << i + 1 << " reaches into the title";
    EXPECT_LT(y, plotTop) << "event " << i + 1 << " inside the plot area";
  }
  for (size_t i = 0; i < boxes.size(); ++i)
    for (size_t j = i + 1; j < boxes.size(); ++j) {
      const Box &a = boxes[i], &b = boxes[j];
      const bool apart = a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
      EXPECT_TRUE(apart) << "the numbers of events " << i + 1 << " and " << j + 1 << " overlap";
    }
}

// ---- the tests ----

struct Mode {
  const char *name;
  const wchar_t *option;
};

void PrintTo(const Mode &m, std::ostream *os) { *os << m.name; }

const Mode MODES[] = {{"CallerThread", L""}, {"CrossThread", L" --cross-thread"}, {"Queue", L" --queue"}};

class ZrkmonModes : public ::testing::TestWithParam<Mode> {
 protected:
  std::wstring modeOption() const { return GetParam().option; }
  bool queued() const { return std::string(GetParam().name) == "Queue"; }
};

INSTANTIATE_TEST_SUITE_P(Delivery, ZrkmonModes, ::testing::ValuesIn(MODES),
                         [](const ::testing::TestParamInfo<Mode> &info) { return info.param.name; });

std::wstring quoted(const std::wstring &path) { return L"\"" + path + L"\""; }

// The arguments of a case table shared with the Linux tests (ASCII), as
// one command line.
std::wstring commandLine(const std::vector<std::string> &args) {
  std::wstring line;
  for (const std::string &a : args) line += (line.empty() ? L"" : L" ") + std::wstring(a.begin(), a.end());
  return line;
}

size_t subpaths(const std::string &d) { return static_cast<size_t>(std::count(d.begin(), d.end(), 'M')); }

// The stream starts well after zrkmon has finished its commands (their
// purge would cut it) and sends a bounded sequence: frame k of a channel
// carries k, and with gain 1 and offset 0 zrkmon sees exactly that.
TEST_P(ZrkmonModes, SummaryAccountsForEveryFrameTheSimulatorSent) {
  const int frames = 2000;
  const std::wstring scenario = scenarioFile(
      "version 1\n"
      "device \"ZRK exact\"\n"
      "setting 1 GAIN 1\n"
      "setting 1 OFFS 0\n"
      "delivery 1 bridge jitter=3\n"
      "at 2.5 stream 1 rate=2000 channels=1-8 wave=sequence frames=2000\n");
  // One second of stream, then a second for the tail.
  const ChildRun r = runZrkmon(L"--time 4.5" + modeOption(), scenario);
  DeleteFileW(scenario.c_str());
  ASSERT_TRUE(r.finished) << r.out << r.err;
  EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
  EXPECT_READY_BEFORE_SCENARIO(r.out);
  const Summary s = parseSummary(r.out);
  ASSERT_TRUE(s.found) << r.out;
  EXPECT_EQ(s.devices, 1);
  EXPECT_EQ(s.calibration, "calibration: gain 1, offset 0");
  EXPECT_GE(s.seconds, 4.5);

  // The driver reads only when more than 50 bytes wait, so up to eight
  // frames (48 bytes) at the very end may stay queued: one last frame each
  // of the channels at the end of the cycle. Everything else arrives, once.
  const unsigned long long missing = frames - s.total;
  ASSERT_LE(missing, 8u) << r.out;
  unsigned long long sum = 0;
  for (int ch = 1; ch <= 8; ++ch) {
    SCOPED_TRACE(ch);
    const Row &row = s.channel[ch];
    const unsigned long long expected = frames / 8 - (ch > 8 - static_cast<int>(missing) ? 1 : 0);
    EXPECT_EQ(row.count, expected);
    EXPECT_EQ(row.min, "0");
    EXPECT_EQ(row.max, std::to_string(expected - 1));
    EXPECT_EQ(row.last, row.max);
    sum += row.count;
  }
  EXPECT_EQ(sum, s.total);
  if (queued()) EXPECT_TRUE(hasLine(r.out, "lost 0 samples (dropped by a full queue)")) << r.out;
}

// A scenario unplugs device 1 and plugs it back; the simulator tells the
// process's windows, as Windows does, and the driver reopens the device on
// the thread that runs the callback: in the default mode zrkmon's own
// message loop. zrkmon follows: the events go into the CSV and onto the
// plot, whose line breaks across the unplug, and the calibration it reads
// again after each reopen splits the summary's calibration by time.
TEST_P(ZrkmonModes, ScenarioUnplugAndReplugAreFollowedByTheDriver) {
  const std::wstring scenario = scenarioFile(
      "device \"ZRK hot-plug\"\n"
      "setting 1 GAIN 1\n"
      "setting 1 OFFS 0\n"
      "stream 1 rate=1000 channels=1 wave=sequence\n"
      "at 2.5 unplug 1\n"
      "at 3.7 replug 1\n");
  const std::wstring csv = tempPath(L"hotplug.csv"), svg = tempPath(L"hotplug.svg");
  const ChildRun r = runZrkmon(L"--time 5.6 --csv " + quoted(csv) + L" --plot " + quoted(svg) + modeOption(), scenario);
  Csv file = parseCsv(readText(csv));
  const Xml plot = checkXml(readText(svg));
  DeleteFileW(scenario.c_str());
  DeleteFileW(csv.c_str());
  DeleteFileW(svg.c_str());
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
  EXPECT_READY_BEFORE_SCENARIO(r.out);
  const Summary s = parseSummary(r.out);
  ASSERT_TRUE(s.found) << r.out;
  EXPECT_EQ(s.devices, 1) << "device 1 is back at the end";
  EXPECT_TRUE(contains(r.out, "devices 0 ")) << "an update while it was away\n" << r.out;

  std::vector<double> times;
  std::vector<double> values;
  for (const std::string &l : file.rows) {
    double t, v;
    int ch;
    unsigned long long index;
    if (std::sscanf(l.c_str(), "%lf,%d,%llu,%lf", &t, &ch, &index, &v) == 4 && ch == 1) {
      times.push_back(t);
      values.push_back(v);
    }
  }
  ASSERT_EQ(times.size(), s.channel[1].count);
  ASSERT_GE(times.size(), 2u);
  size_t gapAt = 1;
  for (size_t i = 2; i < times.size(); ++i)
    if (times[i] - times[i - 1] > times[gapAt] - times[gapAt - 1]) gapAt = i;
  EXPECT_GE(times[gapAt] - times[gapAt - 1], 0.9) << "no samples while unplugged";
  EXPECT_LT(times[gapAt - 1], 2.7);
  EXPECT_GT(times[gapAt], 3.6);
  EXPECT_GT(times.back(), 4.5) << "samples flow again after the replug";
  EXPECT_GT(values[gapAt], values[gapAt - 1]) << "the sequence goes on after the replug";

  // Two changes, each followed by a reopen; the calibration is read again
  // after the one that brought device 1 back.
  EXPECT_EQ(countEvents(file, "device change"), 2u) << r.out;
  EXPECT_EQ(countEvents(file, "reopen: 0 devices"), 1u) << r.out;
  EXPECT_EQ(countEvents(file, "reopen: 1 device; device 1: ZRK hot-plug, serial ZS000001"), 1u) << r.out;
  EXPECT_EQ(countEvents(file, "calibration read again: gain 1, offset 0"), 1u) << r.out;
  for (const CsvEvent &e : file.events) EXPECT_TRUE(e.t > 2.4 && e.t < 5.6) << e.t << " " << e.text;
  ASSERT_EQ(s.calibrations.size(), 3u) << r.out;
  EXPECT_EQ(s.calibrations[0].substr(0, 17), "calibration 0.00-");
  EXPECT_TRUE(contains(s.calibrations[0], " s: gain 1, offset 0")) << r.out;
  EXPECT_TRUE(contains(s.calibrations[1], " s: no device 1")) << r.out;
  EXPECT_TRUE(contains(s.calibrations[2], " s: gain 1, offset 0")) << r.out;

  // The queue mode's stream tells of the removal and the reopen itself (as
  // rows of channel 0; the calibration's command mode may add a purge),
  // and the summary counts them for device 1.
  const size_t streamEvents = file.rows.size() - sampleRows(file).size();
  if (queued()) {
    EXPECT_EQ(deviceSummaryFaults(r.out, file), "") << r.out;
    EXPECT_EQ(countStreamEvents(file, "removed", 1), 1u);
    EXPECT_EQ(countStreamEvents(file, "reopened", 1), 1u);
  }

  ASSERT_TRUE(plot.ok) << plot.error;
  ASSERT_EQ(plot.paths.size(), 1u);
  // At least there: reading the calibration again pauses the stream too.
  EXPECT_GE(subpaths(plot.paths[0].at("d")), 2u) << "the line breaks where no sample came";
  EXPECT_EQ(plot.find("line", "class", "event").size(), file.events.size() + streamEvents) << "every event marked";
  expectEventNumbersApart(plot);
}

// ---- several devices, block reads and markers (the queue mode) ----

// Each device of --devices streams into the one recording, on its own
// counts and times; the others stay open and silent; the plot gives each
// streaming device a panel.
TEST(Zrkmon, SeveralDevicesRecordEveryFrameOnTheirOwnCounts) {
  const std::wstring scenario = scenarioFile(devicesScenario(SCENARIO_START));
  for (const DevicesCase &dc : DEVICES_CASES) {
    SCOPED_TRACE(dc.digits);
    const std::wstring csv = tempPath(L"devices.csv"), svg = tempPath(L"devices.svg");
    const std::string digits = dc.digits;
    const ChildRun r = runZrkmon(L"--time 4.5 --queue --devices " + std::wstring(digits.begin(), digits.end()) +
                                     L" --csv " + quoted(csv) + L" --plot " + quoted(svg),
                                 scenario);
    Csv file = parseCsv(readText(csv));
    const Xml plot = checkXml(readText(svg));
    DeleteFileW(csv.c_str());
    DeleteFileW(svg.c_str());
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
    EXPECT_READY_BEFORE_SCENARIO(r.out);
    EXPECT_EQ(devicesRunFaults(r.out, file, dc, SCENARIO_START), "") << r.out;
    EXPECT_EQ(deviceSummaryFaults(r.out, file), "") << r.out;
    ASSERT_TRUE(plot.ok) << plot.error;
    for (int dev = 1; dev <= 4; ++dev) {
      const bool streams = std::find(dc.streams.begin(), dc.streams.end(), dev) != dc.streams.end();
      EXPECT_EQ(plot.find("g", "id", "device-" + std::to_string(dev)).size(), streams ? 1u : 0u) << dev;
    }
  }
  DeleteFileW(scenario.c_str());
}

// A --wide recording of several devices ends on a whole row of each:
// the capture goes on to each device's pass end.
TEST(Zrkmon, WideRecordingOfSeveralDevicesEndsOnWholeRows) {
  const std::wstring scenario = scenarioFile(
      "device \"ZRK one\"\ndevice \"ZRK two\"\n"
      "stream 1 rate=1000 channels=1-4 wave=sequence\n"
      "stream 2 rate=700 channels=1-4 wave=sequence\n");
  const std::wstring csv = tempPath(L"wide.csv");
  const ChildRun r = runZrkmon(L"--time 2 --queue --devices 12 --wide --csv " + quoted(csv), scenario);
  Csv file = parseCsv(readText(csv));
  DeleteFileW(scenario.c_str());
  DeleteFileW(csv.c_str());
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
  ASSERT_GT(summaryTotal(r.out), 0u) << r.out;
  EXPECT_EQ(wideBlockFaults(file, {1, 2}, summaryTotal(r.out)), "") << r.out;
}

// Each release of the semaphore zrkmon-marker-PID inserts a marker
// (INSERTMARKER with the next code) that lies in the recording between
// the samples sent before and after it; the plot draws it, the summary
// counts it.
TEST(Zrkmon, SemaphoreInsertsAMarkerBetweenItsSamples) {
  const std::wstring scenario = scenarioFile("device \"ZRK markers\"\nstream 1 rate=2000 channels=1-4 wave=sequence\n");
  const std::wstring csv = tempPath(L"markers.csv"), svg = tempPath(L"markers.svg");
  Child child = startZrkmon(L"--time 5 --queue --csv " + quoted(csv) + L" --plot " + quoted(svg), scenario);
  ASSERT_TRUE(child.started);
  const std::wstring name = L"zrkmon-marker-" + std::to_wstring(child.pi.dwProcessId);
  HANDLE semaphore = nullptr;
  EXPECT_TRUE(waitUntil(
      [&] {
        semaphore = OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, name.c_str());
        return semaphore && sampleRows(parseCsv(readText(csv))).size() > 300;
      },
      15000));
  for (int i = 0; semaphore && i < 3; ++i) {
    EXPECT_TRUE(ReleaseSemaphore(semaphore, 1, nullptr)) << GetLastError();
    Sleep(150);
  }
  if (semaphore) CloseHandle(semaphore);
  const ChildRun r = finishZrkmon(child);
  Csv file = parseCsv(readText(csv));
  const Xml plot = checkXml(readText(svg));
  DeleteFileW(scenario.c_str());
  DeleteFileW(csv.c_str());
  DeleteFileW(svg.c_str());
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "zrkmon: markers: release the semaphore " + narrowText(name))) << r.out;
  EXPECT_EQ(markerFaults(file, 3), "");
  EXPECT_EQ(deviceSummaryFaults(r.out, file), "") << r.out;
  ASSERT_TRUE(plot.ok) << plot.error;
  for (int code = 1; code <= 3; ++code) {
    EXPECT_TRUE(contains(r.out, "marker " + std::to_string(code) + " (semaphore) at ")) << r.out;
    EXPECT_TRUE(contains(plot.text, "marker " + std::to_string(code))) << "in the plot's list";
  }
}

// In the live view (zrkmon on a console of its own) the key m inserts a
// marker: the test joins that console and types the key into its input.
TEST(Zrkmon, KeyMInsertsAMarkerInTheLiveView) {
  const std::wstring scenario = scenarioFile("device \"ZRK keys\"\nstream 1 rate=1000 channels=1,2 wave=sequence\n");
  const std::wstring csv = tempPath(L"key.csv");
  Launch launch;
  launch.flags = CREATE_NEW_CONSOLE;
  launch.consoleIo = true;
  Child child = startZrkmon(L"--time 4 --queue --csv " + quoted(csv), scenario, launch);
  ASSERT_TRUE(child.started);
  EXPECT_TRUE(waitUntil([&] { return sampleRows(parseCsv(readText(csv))).size() > 300; }, 15000));
  FreeConsole();
  bool typed = false;
  if (AttachConsole(child.pi.dwProcessId)) {
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
    INPUT_RECORD keys[2] = {};
    for (int i = 0; i < 2; ++i) {
      keys[i].EventType = KEY_EVENT;
      keys[i].Event.KeyEvent.bKeyDown = i == 0;
      keys[i].Event.KeyEvent.wRepeatCount = 1;
      keys[i].Event.KeyEvent.wVirtualKeyCode = 'M';
      keys[i].Event.KeyEvent.uChar.UnicodeChar = L'm';
    }
    DWORD written = 0;
    typed = in != INVALID_HANDLE_VALUE && WriteConsoleInputW(in, keys, 2, &written) && written == 2;
    if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
    FreeConsole();
  }
  const ChildRun r = finishZrkmon(child, 15000);
  Csv file = parseCsv(readText(csv));
  DeleteFileW(scenario.c_str());
  DeleteFileW(csv.c_str());
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0u);
  ASSERT_TRUE(typed) << GetLastError();
  EXPECT_EQ(markerFaults(file, 1), "");
}

// With a second ZRK device, the driver makes it device 1 when device 1
// goes; its own calibration applies from then on.
TEST(Zrkmon, DeviceTwoTakesOverWithItsOwnCalibration) {
  const std::wstring scenario = scenarioFile(
      "device \"ZRK first\"\n"
      "device \"FT232R USB UART\"\n"
      "device \"ZRK second\"\n"
      "setting 1 GAIN 1\n"
      "setting 1 OFFS 0\n"
      "setting 3 GAIN 3\n"
      "setting 3 OFFS 0\n"
      "stream 1 rate=1000 channels=1 wave=sequence\n"
      "stream 3 rate=1000 channels=1 wave=sequence\n"
      "at 2.5 unplug 1\n");
  const std::wstring csv = tempPath(L"takeover.csv");
  const ChildRun r = runZrkmon(L"--time 4.5 --csv " + quoted(csv), scenario);
  Csv file = parseCsv(readText(csv));
  DeleteFileW(scenario.c_str());
  DeleteFileW(csv.c_str());
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
  EXPECT_READY_BEFORE_SCENARIO(r.out);
  EXPECT_EQ(file.meta["devices"], "2");
  EXPECT_EQ(file.meta["device 1"], "ZRK first, serial ZS000001");
  EXPECT_EQ(file.meta["device 2"], "ZRK second, serial ZS000003");
  EXPECT_EQ(countEvents(file, "device 2 (ZRK second, serial ZS000003) took over as device 1"), 1u) << r.out;
  EXPECT_EQ(countEvents(file, "calibration read again: gain 3, offset 0"), 1u) << r.out;
  const Summary s = parseSummary(r.out);
  ASSERT_TRUE(s.found) << r.out;
  EXPECT_EQ(s.devices, 1);
  ASSERT_EQ(s.calibrations.size(), 2u) << r.out;
  EXPECT_TRUE(contains(s.calibrations[0], " s: gain 1, offset 0")) << r.out;
  EXPECT_TRUE(contains(s.calibrations[1], " s: gain 3, offset 0")) << r.out;
  ASSERT_FALSE(file.rows.empty());
  double t, last;
  int ch;
  unsigned long long index;
  ASSERT_EQ(std::sscanf(file.rows.back().c_str(), "%lf,%d,%llu,%lf", &t, &ch, &index, &last), 4);
  EXPECT_EQ(std::fmod(last, 3.0), 0.0) << "device 2's samples, times its gain of 3";
}

TEST(Zrkmon, CommandsShowTheirResultByName) {
  const std::wstring scenario = scenarioFile(
      "device \"ZRK commands\"\n"
      "setting 1 GAIN 10\n"
      "setting 1 OFFS 2\n"
      "reply 1 \"SLOW?\" \"1.5\\r\" delay=1500\n");
  const ChildRun r = runZrkmon(
      L"--time 0.3 --quiet --read GAIN --write LEVEL=3.25 --read LEVEL --exec BOGUS --read NOSUCH "
      L"--read ABCDEFGHIJKLMNOPQRSTUVWXYZ --read SLOW --write GAIN=4",
      scenario);
  DeleteFileW(scenario.c_str());
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 4u) << "some commands failed\n" << r.out << r.err;
  const std::string refused = std::string(" ") + zrk_result_text(ZRK_CMD_REJECTED);
  const struct {
    const char *line;
    std::string meaning;
  } expected[] = {
      {"read GAIN: 0 success, value 10", ""},
      {"write LEVEL=3.25: 0 success", ""},
      {"read LEVEL: 0 success, value 3.25", ""},
      {"exec BOGUS: -400", refused},
      {"read NOSUCH: -400", refused},
      {"read ABCDEFGHIJKLMNOPQRSTUVWXYZ: -200", std::string(" ") + zrk_result_text(ZRK_CMD_DEVICE_ERROR)},
      {"read SLOW: -100", std::string(" ") + zrk_result_text(ZRK_CMD_TIMEOUT)},
      {"write GAIN=4: 0 success", ""},
  };
  for (const auto &e : expected) EXPECT_TRUE(hasLine(r.out, e.line + e.meaning)) << e.line << "\n" << r.out;
  const Summary s = parseSummary(r.out);
  ASSERT_TRUE(s.found) << r.out;
  EXPECT_EQ(s.calibration, "calibration: gain 4, offset 2");
}

// The CSV starts with what a reader needs to know about the run, then
// holds every sample the summary counted, in order, calibrated; the plot
// is well-formed SVG with one path per channel that had samples.
TEST(Zrkmon, CsvAndPlotHoldTheCapturedChannels) {
  const std::wstring scenario = scenarioFile(
      "device \"ZRK files\"\n"
      "setting 1 GAIN 10\n"
      "setting 1 OFFS 2\n"
      "stream 1 rate=1500 channels=1,3,6 wave=sequence\n");
  const std::wstring csv = tempPath(L"samples.csv"), svg = tempPath(L"plot.svg");
  const ChildRun r = runZrkmon(L"--time 1.5 --quiet --csv " + quoted(csv) + L" --plot " + quoted(svg), scenario);
  Csv file = parseCsv(readText(csv));
  const std::string plot = readText(svg);
  DeleteFileW(scenario.c_str());
  DeleteFileW(csv.c_str());
  DeleteFileW(svg.c_str());
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
  const Summary s = parseSummary(r.out);
  ASSERT_TRUE(s.found) << r.out;
  ASSERT_GT(s.total, 300u);

  const std::string version = std::string(ZRK_VERSION_STRING);
  EXPECT_EQ(file.meta["zrkmon"], version);
  EXPECT_EQ(file.meta["driver"].rfind(narrowText(ZRK_DLL_NAME) + " " + version + ", file version ", 0), 0u)
      << file.meta["driver"];
  EXPECT_TRUE(contains(file.meta["ftd2xx.dll"], "ZRK device simulator")) << file.meta["ftd2xx.dll"];
  int year, month, day, hour, minute, second, millis, used = 0;
  EXPECT_EQ(std::sscanf(file.meta["start"].c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ%n", &year, &month, &day, &hour,
                        &minute, &second, &millis, &used),
            7)
      << file.meta["start"];
  EXPECT_EQ(static_cast<size_t>(used), file.meta["start"].size()) << "ISO 8601 in UTC";
  EXPECT_EQ(file.meta["delivery"], "caller-thread");
  EXPECT_EQ(file.meta["devices"], "1");
  EXPECT_EQ(file.meta["device 1"], "ZRK files, serial ZS000001");
  EXPECT_EQ(file.meta["calibration"], "gain 10, offset 2");
  EXPECT_EQ(file.meta["channels"], "1 3 6");
  // zrkscope's recordings have the same keys in the same order (its own
  // name first): tests/gui/scope_test.py checks them.
  EXPECT_EQ(file.keys, (std::vector<std::string>{"zrkmon", "driver", "ftd2xx.dll", "start", "delivery", "devices",
                                                 "device 1", "calibration", "time_s", "index", "value", "channels"}));
  EXPECT_TRUE(contains(file.meta["time_s"], "arrival")) << file.meta["time_s"];
  EXPECT_EQ(file.columns, "time_s,channel,index,value");
  EXPECT_TRUE(file.events.empty());

  std::map<int, std::vector<long>> sequence;
  double previous = 0;
  for (const std::string &row : file.rows) {
    double t, v;
    int ch;
    unsigned long long index;
    char extra;
    ASSERT_EQ(std::sscanf(row.c_str(), "%lf,%d,%llu,%lf%c", &t, &ch, &index, &v, &extra), 4) << row;
    ASSERT_TRUE(ch == 1 || ch == 3 || ch == 6) << row;
    ASSERT_GE(t, previous) << "rows in time order";
    previous = t;
    // Calibrated: raw * 10 - 2 with raw the frame's sequence number.
    const double raw = (v + 2) / 10;
    ASSERT_NEAR(raw, std::round(raw), 1e-3) << row;
    // The index counts the channel's samples from the recording's first:
    // it follows the device's own numbering, whatever the arrival times.
    ASSERT_EQ(index, sequence[ch].size()) << row;
    if (!sequence[ch].empty()) ASSERT_EQ(std::lround(raw) - sequence[ch].front(), static_cast<long>(index)) << row;
    sequence[ch].push_back(std::lround(raw));
  }
  EXPECT_EQ(file.rows.size(), s.total);
  EXPECT_LE(previous, s.seconds + 0.01) << "the summary's time is rounded to 10 ms";
  for (int ch : {1, 3, 6}) {
    SCOPED_TRACE(ch);
    EXPECT_EQ(sequence[ch].size(), s.channel[ch].count);
    EXPECT_TRUE(std::is_sorted(sequence[ch].begin(), sequence[ch].end()));
    EXPECT_EQ(std::adjacent_find(sequence[ch].begin(), sequence[ch].end()), sequence[ch].end()) << "no repeats";
  }

  const Xml x = checkXml(plot);
  ASSERT_TRUE(x.ok) << x.error;
  EXPECT_EQ(x.root, "svg");
  ASSERT_EQ(x.paths.size(), 3u);
  for (const auto &path : x.paths) {
    ASSERT_TRUE(path.count("d"));
    // zrkmon's start-up commands may cut off the first few samples.
    EXPECT_LE(subpaths(path.at("d")), 2u) << "no gap in a steady stream";
    EXPECT_GT(std::count(path.at("d").begin(), path.at("d").end(), 'L'), 50);
  }
  std::vector<std::string> strokes;
  for (const auto &path : x.paths) strokes.push_back(path.count("stroke") ? path.at("stroke") : "");
  std::sort(strokes.begin(), strokes.end());
  EXPECT_EQ(std::unique(strokes.begin(), strokes.end()), strokes.end()) << "one colour per channel";
  for (const char *legend : {"channel 1", "channel 3", "channel 6"}) EXPECT_TRUE(contains(x.text, legend)) << legend;
  EXPECT_FALSE(contains(x.text, "channel 2"));
  EXPECT_GE(x.elements.count("text") ? x.elements.at("text") : 0, 10) << "tick labels";
}

// The other layouts of the same samples: one row per pass over the
// channels, and the separators (';' with a decimal comma).
TEST(Zrkmon, CsvLayoutsAndSeparators) {
  const std::wstring scenario = scenarioFile(
      "device \"ZRK layouts\"\n"
      "setting 1 GAIN 0.5\n"
      "setting 1 OFFS 0\n"
      "stream 1 rate=1200 channels=2,5 wave=sequence\n");
  const struct {
    const wchar_t *options;
    char separator;
    const char *columns;
    size_t fields;
  } cases[] = {
      {L"--wide", ',', "time_s,index,ch1,ch2,ch3,ch4,ch5,ch6,ch7,ch8", 10},
      {L"--wide --separator ;", ';', "time_s;index;ch1;ch2;ch3;ch4;ch5;ch6;ch7;ch8", 10},
      {L"--separator tab", '\t', "time_s\tchannel\tindex\tvalue", 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(narrowText(c.options));
    const std::wstring csv = tempPath(L"layout.csv");
    const ChildRun r = runZrkmon(L"--time 2 --quiet --csv " + quoted(csv) + L" " + c.options, scenario);
    Csv file = parseCsv(readText(csv));
    DeleteFileW(csv.c_str());
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
    EXPECT_EQ(file.columns, c.columns);
    ASSERT_GT(file.rows.size(), 50u);
    const Summary s = parseSummary(r.out);
    size_t values = 0, full = 0, channel2 = 0;
    bool halves = false;
    for (const std::string &row : file.rows) {
      const std::vector<std::string> f = fields(row, c.separator);
      ASSERT_EQ(f.size(), c.fields) << row;
      // gain 0.5: every other value has a fraction, in the locale's style.
      for (const std::string &v : f) halves = halves || contains(v, c.separator == ';' ? ",5" : ".5");
      if (c.fields == 4) {
        ++values;
        continue;
      }
      // A row has channels 2 and 5, unless the start-up commands cut it;
      // a full row starts with channel 2's sample, whose index it carries.
      for (int ch = 1; ch <= 8; ++ch) {
        if (ch != 2 && ch != 5) EXPECT_TRUE(f[ch + 1].empty()) << row;
        values += !f[ch + 1].empty();
      }
      if (!f[3].empty() && !f[6].empty()) {
        ++full;
        EXPECT_EQ(f[1], std::to_string(channel2)) << row;
      }
      channel2 += !f[3].empty();
    }
    if (c.fields > 4) EXPECT_GE(full, file.rows.size() - 2);
    EXPECT_TRUE(halves);
    EXPECT_EQ(values, s.total) << "every sample in a row";
  }
  DeleteFileW(scenario.c_str());
}

// --csv - writes the recording to standard output as a file gets it (no
// CR before the line ends), and nothing else goes there: zrkmon's own
// lines go to standard error, and no file named "-" appears.
TEST(Zrkmon, CsvToStandardOutputKeepsItClean) {
  const std::wstring scenario = scenarioFile(
      "device \"ZRK piped\"\n"
      "stream 1 rate=1000 channels=1-8 wave=sequence\n");
  const struct {
    const wchar_t *options;
    const char *columns;
  } cases[] = {
      {L"", "time_s,channel,index,value"},
      {L" --wide", "time_s,index,ch1,ch2,ch3,ch4,ch5,ch6,ch7,ch8"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.columns);
    const ChildRun r = runZrkmon(L"--time 1.5 --csv -" + std::wstring(c.options), scenario);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
    EXPECT_EQ(GetFileAttributesW((exeFolder() + L"-").c_str()), INVALID_FILE_ATTRIBUTES) << "a file named -";
    EXPECT_FALSE(contains(r.out, "\r")) << "the bytes of a file";
    const Summary s = parseSummary(r.err);
    ASSERT_TRUE(s.found) << r.err;
    EXPECT_EQ(pipedRecordingFaults(r.out, r.err, c.columns, s.total), "") << r.err;
  }
  DeleteFileW((exeFolder() + L"-").c_str());
  DeleteFileW(scenario.c_str());
}

// The plot covers the whole run, whatever --keep says (it once cut the
// plot to its first N samples while the title named the whole run): the
// line reaches the run's end and the title counts every sample.
TEST(Zrkmon, PlotCoversTheWholeRun) {
  const std::wstring scenario = scenarioFile(
      "device \"ZRK plot\"\n"
      "stream 1 rate=1000 channels=1 wave=demo\n");
  const std::wstring svg = tempPath(L"whole.svg");
  const ChildRun r = runZrkmon(L"--time 2 --quiet --keep 200 --plot " + quoted(svg), scenario);
  const std::string plot = readText(svg);
  DeleteFileW(scenario.c_str());
  DeleteFileW(svg.c_str());
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
  const Summary s = parseSummary(r.out);
  ASSERT_TRUE(s.found) << r.out;
  const Xml x = checkXml(plot);
  ASSERT_TRUE(x.ok) << x.error;
  EXPECT_TRUE(contains(x.text, "ZRK device 1: " + std::to_string(s.total) + " samples over ")) << x.text;
  ASSERT_EQ(x.paths.size(), 1u);
  const std::string &d = x.paths[0].at("d");
  const size_t lastStep = d.find_last_of("ML");
  ASSERT_NE(lastStep, std::string::npos) << d;
  // The plot area runs from x 80 to 810 over a time axis to 2 or 2.2 s.
  EXPECT_GT(std::atof(d.c_str() + lastStep + 1), 700.0) << d.substr(d.size() - 200);
}

// The plot with one panel per channel: each has its own value axis and
// only its channel's line.
TEST(Zrkmon, PlotPanelsGiveEachChannelItsOwnAxis) {
  const std::wstring scenario = scenarioFile(
      "device \"ZRK panels\"\n"
      "stream 1 rate=1000 channels=1,4,6 wave=demo\n");
  const std::wstring svg = tempPath(L"panels.svg");
  const ChildRun r = runZrkmon(L"--time 2 --quiet --plot " + quoted(svg) + L" --plot-panels", scenario);
  const Xml x = checkXml(readText(svg));
  DeleteFileW(scenario.c_str());
  DeleteFileW(svg.c_str());
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
  ASSERT_TRUE(x.ok) << x.error;
  const std::vector<int> panels = x.find("g", "class", "panel");
  ASSERT_EQ(panels.size(), 3u);
  std::vector<std::string> tops;
  for (int p : panels) {
    int lines = 0, frames = 0;
    std::string top;
    for (size_t i = 0; i < x.all.size(); ++i) {
      int up = x.all[i].parent;
      while (up >= 0 && up != p) up = x.all[up].parent;
      if (up != p) continue;
      lines += x.all[i].name == "path";
      frames += x.all[i].name == "rect";
      if (x.all[i].name == "text" && top.empty()) top = x.all[i].attributes.at("y");
    }
    EXPECT_EQ(lines, 1) << x.all[p].attributes.at("id");
    EXPECT_EQ(frames, 1);
    tops.push_back(top);
  }
  std::sort(tops.begin(), tops.end());
  EXPECT_EQ(std::unique(tops.begin(), tops.end()), tops.end()) << "panels one below the other";
  EXPECT_EQ(x.find("g", "id", "channel-4").size(), 1u);
}

// The recording is on disk while the run goes on: a process that dies
// keeps its header and rows; Ctrl+C ends the run cleanly, with the summary
// and a complete file.
TEST(Zrkmon, RecordingSurvivesAKillAndCtrlCEndsTheRunCleanly) {
  const std::wstring scenario = scenarioFile(
      "device \"ZRK long run\"\n"
      "stream 1 rate=1000 channels=1-8 wave=sequence\n");
  for (const bool kill : {true, false}) {
    SCOPED_TRACE(kill ? "killed" : "Ctrl+C");
    const std::wstring csv = tempPath(L"long.csv");
    Launch launch;
    // Ctrl+C goes to the processes of a console: zrkmon gets one of its
    // own, which this test joins to press the keys.
    launch.flags = kill ? CREATE_NO_WINDOW : CREATE_NEW_CONSOLE;
    Child child = startZrkmon(L"--quiet --csv " + quoted(csv), scenario, launch);
    ASSERT_TRUE(child.started);
    // Rows reach the file within about a second of their arrival.
    EXPECT_TRUE(waitUntil([&] { return parseCsv(readText(csv)).rows.size() > 1000; }, 15000));
    if (kill) {
      TerminateProcess(child.pi.hProcess, 9);
    } else {
      FreeConsole();
      EXPECT_TRUE(AttachConsole(child.pi.dwProcessId)) << GetLastError();
      SetConsoleCtrlHandler(nullptr, TRUE);  // this process ignores it
      EXPECT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
      FreeConsole();
    }
    const ChildRun r = finishZrkmon(child, 15000);
    Csv file = parseCsv(readText(csv));
    DeleteFileW(csv.c_str());
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(file.meta["device 1"], "ZRK long run, serial ZS000001");
    EXPECT_EQ(file.columns, "time_s,channel,index,value");
    EXPECT_GT(file.rows.size(), 1000u);
    if (kill) continue;
    EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
    const Summary s = parseSummary(r.out);
    ASSERT_TRUE(s.found) << r.out;
    EXPECT_EQ(file.rows.size(), s.total);
  }
  DeleteFileW(scenario.c_str());
}

// Paths that cannot be written are told before the driver loads, and the
// run does not start.
TEST(Zrkmon, UnwritableFilesStopBeforeTheRun) {
  const std::wstring missingFolder = tempPath(L"no_such_folder") + L"\\out";
  for (const wchar_t *option : {L"--csv", L"--plot"}) {
    SCOPED_TRACE(narrowText(option));
    const ChildRun r = runZrkmon(std::wstring(option) + L" " + quoted(missingFolder), L"");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 5u);
    EXPECT_TRUE(contains(r.err, "zrkmon: cannot write " + narrowText(option) + " " + narrowText(missingFolder)))
        << r.err;
    EXPECT_FALSE(contains(r.out + r.err, "OPENPORT")) << r.out << r.err;
  }
}

// --version names zrkmon's, the driver's and the D2XX library's versions;
// the simulator says what it is.
TEST(Zrkmon, VersionNamesEveryPart) {
  const ChildRun r = runZrkmon(L"--version", L"");
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
  const std::string version = ZRK_VERSION_STRING;
  const auto all = lines(r.out);
  ASSERT_EQ(all.size(), 3u) << r.out;
  EXPECT_EQ(all[0], "zrkmon " + version);
  EXPECT_EQ(
      all[1].rfind("driver: " + narrowText(ZRK_DLL_NAME) + " " + version + ", file version " + version + ".0.0", 0), 0u)
      << all[1];
  EXPECT_EQ(
      all[2].rfind("ftd2xx.dll: " + narrowText(exeFolder()) + "ftd2xx.dll, file version " + version + ".0.0, ", 0), 0u)
      << all[2];
  EXPECT_TRUE(contains(all[2], "ZRK device simulator, not FTDI's D2XX library")) << all[2];
}

// --scan lists what the driver's scan would see, numbering the ZRK devices
// as the driver does (at most four, in list order); exit status 0 when
// there is one.
TEST(Zrkmon, ScanListsTheDevicesAsTheDriverNumbersThem) {
  const struct {
    const char *scenario;
    DWORD exitCode;
    std::vector<std::string> rows;  // index ZRK device serial description
  } cases[] = {
      {"device \"ZRK a\"\ndevice \"FT232R USB UART\"\ndevice \"ZRK b\"\ndevice \"ZRK c\"\n"
       "device \"ZRK d\"\ndevice \"ZRK e\"\n",
       0,
       {"0 yes 1 ZS000001 ZRK a", "1 no - ZS000002 FT232R USB UART", "2 yes 2 ZS000003 ZRK b", "3 yes 3 ZS000004 ZRK c",
        "4 yes 4 ZS000005 ZRK d", "5 yes - ZS000006 ZRK e"}},
      {"device \"FT232R USB UART\"\n", 3, {"0 no - ZS000001 FT232R USB UART"}},
      {"", 3, {}},
      {"device \"ZRK a\"\ndevice \"ZRK b\"\nfail FT_GetDeviceInfoDetail nth=2\n",
       0,
       {"0 yes 1 ZS000001 ZRK a", "1 ? - not readable (D2XX status 4): OPENPORT would give -400"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.scenario);
    const std::wstring scenario = *c.scenario ? scenarioFile(c.scenario) : L"";
    const ChildRun r = runZrkmon(L"--scan", scenario);
    if (!scenario.empty()) DeleteFileW(scenario.c_str());
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    // The rows after the column names, their columns one blank apart.
    std::vector<std::string> rows;
    bool table = false;
    for (const std::string &l : lines(r.out)) {
      std::istringstream words(l);
      std::string w, row;
      while (words >> w) row += (row.empty() ? "" : " ") + w;
      if (table && !row.empty() && std::isdigit(static_cast<unsigned char>(row[0]))) rows.push_back(row);
      table = table || row.rfind("index ZRK device serial description", 0) == 0;
    }
    EXPECT_EQ(rows, c.rows) << r.out;
  }
}

// Without ftd2xx.dll of its bitness where the driver looks (zrkmon's
// folder, then System32) zrkmon says so in one line with the fix, and
// exits before it loads the driver, whose message boxes would wait for a
// click nobody gives. The fix names the SDK's folders, never a build's:
// the simulator by its path when zrkmon sits in the SDK's tree (x64\ or
// x86\ beside sim\), the SDK's sim folder otherwise.
TEST(Zrkmon, MissingD2xxIsToldBeforeTheDriverLoads) {
#ifdef _WIN64
  const std::string bits = "x64";
  const WORD otherMachine = IMAGE_FILE_MACHINE_I386;
#else
  const std::string bits = "x86";
  const WORD otherMachine = IMAGE_FILE_MACHINE_AMD64;
#endif
  const std::string fix = "copy the SDK's sim\\" + bits + "\\ftd2xx.dll next to zrkmon.exe for the simulator";
  const std::wstring folder = folderWith(L"bare", {L"zrkmon.exe", ZRK_DLL_NAME});
  // The SDK's tree: x64\zrkmon.exe and the driver, sim\x64\ftd2xx.dll.
  const std::wstring sdk = tempPath(L"sdk") + L"\\", wbits = std::wstring(bits.begin(), bits.end());
  for (const std::wstring &sub : {std::wstring(), wbits, std::wstring(L"sim"), L"sim\\" + wbits})
    CreateDirectoryW((sdk + sub).c_str(), nullptr);
  for (const wchar_t *f : {L"zrkmon.exe", ZRK_DLL_NAME})
    CopyFileW((exeFolder() + f).c_str(), (sdk + wbits + L"\\" + f).c_str(), FALSE);
  CopyFileW((exeFolder() + L"ftd2xx.dll").c_str(), (sdk + L"sim\\" + wbits + L"\\ftd2xx.dll").c_str(), FALSE);
  const std::string sdkFix = "copy " + narrowText(sdk) + "sim\\" + bits + "\\ftd2xx.dll next to zrkmon.exe";
  const struct {
    std::wstring folder;
    std::string fix;
  } places[] = {{folder, fix}, {sdk + wbits + L"\\", sdkFix}};
  for (const auto &p : places) {
    for (const wchar_t *args : {L"--time 1", L"--scan", L"--version"}) {
      SCOPED_TRACE(narrowText(p.folder + L" " + args));
      Launch launch;
      launch.folder = p.folder;
      const ChildRun r = runZrkmon(args, L"", launch, 20000);
      ASSERT_TRUE(r.finished) << "hung: a message box of the driver?";
      EXPECT_EQ(r.exitCode, 2u) << r.out << r.err;
      EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
      EXPECT_TRUE(contains(r.err, "zrkmon: ftd2xx.dll is neither next to zrkmon.exe nor in System32; " + p.fix))
          << r.err;
      EXPECT_FALSE(contains(r.err, "dist/")) << r.err;
    }
  }
  removeFolder(sdk + L"sim\\" + wbits + L"\\");
  removeFolder(sdk + L"sim\\");
  removeFolder(sdk + wbits + L"\\");
  removeFolder(sdk);

  // A library of the other bitness next to zrkmon is no better.
  std::string library = readText(exeFolder() + L"ftd2xx.dll");
  ASSERT_GT(library.size(), 0x100u);
  const uint32_t pe = *reinterpret_cast<const uint32_t *>(&library[0x3C]);
  std::memcpy(&library[pe + 4], &otherMachine, sizeof otherMachine);
  writeText(folder + L"ftd2xx.dll", library);
  Launch launch;
  launch.folder = folder;
  const ChildRun r = runZrkmon(L"--time 1", L"", launch, 20000);
  removeFolder(folder);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 2u);
  EXPECT_TRUE(contains(r.err, "ftd2xx.dll is " + std::string(otherMachine == IMAGE_FILE_MACHINE_I386 ? "32" : "64") +
                                  "-bit, zrkmon is "))
      << r.err;
  EXPECT_TRUE(contains(r.err, fix)) << r.err;
}

// Without ZRKSIM_SCENARIO, the simulator reads zrksim.zrk next to itself.
// The one the SDK ships has its statements commented out: nothing happens
// until they are uncommented, and then it is a streaming demo device. A
// variable set but empty turns the file off.
TEST(Zrkmon, SimulatorReadsZrksimZrkNextToItself) {
  const std::wstring folder = folderWith(L"default", {L"zrkmon.exe", ZRK_DLL_NAME, L"ftd2xx.dll"});
  const std::string shipped = readText(exeFolder() + L"shipped\\zrksim.zrk");
  ASSERT_FALSE(shipped.empty());
  std::string uncommented;
  for (const std::string &l : lines(shipped))
    uncommented += (l.size() > 1 && l[0] == '#' && l[1] != ' ' ? l.substr(1) : l) + "\n";
  const std::string noDevice = "OPENPORT: -600";
  const struct {
    const std::string *file;
    bool emptyVariable;
    int devices;  // -1: OPENPORT fails
  } cases[] = {{&shipped, false, -1}, {&uncommented, false, 1}, {&uncommented, true, -1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.file == &shipped ? "shipped" : "uncommented") + (c.emptyVariable ? ", empty" : ""));
    writeText(folder + L"zrksim.zrk", *c.file);
    Launch launch;
    launch.folder = folder;
    launch.emptyScenario = c.emptyVariable;
    const ChildRun r = runZrkmon(L"--time 2.5 --quiet", L"", launch);
    ASSERT_TRUE(r.finished);
    EXPECT_FALSE(contains(r.err, "zrksim:")) << "the file is well-formed\n" << r.err;
    if (c.devices < 0) {
      EXPECT_EQ(r.exitCode, 3u) << r.out << r.err;
      EXPECT_TRUE(contains(r.err, noDevice)) << r.err;
      continue;
    }
    EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
    const Summary s = parseSummary(r.out);
    ASSERT_TRUE(s.found) << r.out;
    EXPECT_EQ(s.devices, c.devices);
    for (int ch = 1; ch <= 8; ++ch) EXPECT_GT(s.channel[ch].count, 0u) << ch;
  }
  removeFolder(folder);
}

// A broken scenario is reported by file and line, every mistake of it; the
// simulator then has no devices (nothing before the mistake is half
// applied) and the host carries on.
TEST(Zrkmon, ScenarioMistakesAreReportedByFileAndLine) {
  using Mistakes = std::vector<std::pair<int, const char *>>;
  const struct {
    const char *text;
    Mistakes mistakes;
  } cases[] = {
      {"device \"ZRK\"\nstreem 1\n", {{2, "unknown statement 'streem'"}}},
      {"device \"ZRK\"\n# two\n\nstream 2\n", {{4, "device 2 is not declared"}}},
      {"device \"ZRK\"\nstream 1 rate=fast\n", {{2, "rate=fast"}}},
      {"device \"ZRK\nstream 1\n", {{1, "missing closing quote"}}},
      {"device \"ZRK\"\nat soon unplug 1\n", {{2, "'soon' is not a time"}}},
      {"device \"ZRK\"\nsetting 1 GAIN 5\nfail FT_Opne\n", {{3, "unknown D2XX function 'FT_Opne'"}}},
      {"device \"ZRK\"\ndelivery 1 slow\ndelivery * immediate jitter=2\ndelivery\n",
       {{2, "'slow': the deliveries are bridge and immediate"},
        {3, "jitter is 0 to 1000 ms, for the bridge"},
        {4, "expected: delivery DEV|* bridge|immediate"}}},
      // Every statement with a word missing, each told with its form.
      {"device \"ZRK\"\nsetting 1 GAIN\nreply 1 \"X?\"\nstream\nstop\nunplug\nreplug\nburst 1\npush 1\nfail\n"
       "short-read 1\nread-status 1 nth=1\ncall-delay FT_Read\nqueue-limit 1\n",
       {{2, "expected: setting DEV NAME VALUE"},
        {3, "expected: reply DEV|* COMMAND TEXT|silent"},
        {4, "expected: stream DEV"},
        {5, "expected: stop DEV"},
        {6, "expected: unplug DEV"},
        {7, "expected: replug DEV"},
        {8, "expected: burst DEV FRAMES"},
        {9, "expected: push DEV TEXT"},
        {10, "expected: fail FUNCTION"},
        {11, "expected: short-read DEV|* bytes=N"},
        {12, "expected: read-status DEV|* status=S"},
        {13, "expected: call-delay FUNCTION MICROSECONDS"},
        {14, "expected: queue-limit DEV BYTES"}}},
      // A broken device line keeps its number: no mistakes follow from it.
      {"device ZRK two words\nstream 1\ndevice \"ZRK\nstream 2\nstream 3\n",
       {{1, "expected: device DESCRIPTION"}, {3, "missing closing quote"}, {5, "device 3 is not declared"}}},
      {"version 2\nstreem 1\n", {{1, "the file is scenario version 2; this simulator reads version 1"}}},
      {"device \"ZRK\"\nversion 1\n", {{2, "version belongs on the first line"}}},
      // Device clocks and steps: ranges, and a step's instant.
      {"device \"ZRK\"\nclock 1 ppm=20000\nclock 1 offset=-1\nstep 1 by=5\nat 1 step 1-2 by=5\nat 1 step 1\n",
       {{2, "ppm is -10000 to 10000"},
        {3, "offset is 0 to 1000 ms"},
        {4, "a step needs its time"},
        {5, "'1-2': devices are declared numbers"},
        {6, "expected: at SECONDS step DEVS by=DELTA"}}},
  };
  const std::string noDevice = std::string("OPENPORT: -600 ") + zrk_result_text(ZRK_OPEN_CALIBRATION_FAILED);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const std::wstring scenario = scenarioFile(c.text);
    const ChildRun r = runZrkmon(L"--time 0.2 --quiet", scenario);
    DeleteFileW(scenario.c_str());
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 3u) << r.err;
    const std::string file = "zrksim: " + narrowText(scenario);
    size_t reported = 0;
    for (const std::string &l : lines(r.err))
      reported += l.rfind(file + ":", 0) == 0 && std::isdigit(static_cast<unsigned char>(l[file.size() + 1]));
    EXPECT_EQ(reported, c.mistakes.size()) << r.err;
    for (const auto &m : c.mistakes)
      EXPECT_TRUE(contains(r.err, file + ":" + std::to_string(m.first) + ": " + m.second)) << m.second << "\n" << r.err;
    const std::string count = std::to_string(c.mistakes.size()) + (c.mistakes.size() == 1 ? " mistake" : " mistakes");
    EXPECT_TRUE(contains(r.err, file + ": " + count + "; starting with no devices")) << r.err;
    EXPECT_TRUE(contains(r.err, noDevice)) << r.err;
  }

  const std::wstring missing = tempPath(L"missing.zrk");
  const ChildRun r = runZrkmon(L"--time 0.2 --quiet", missing);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 3u);
  EXPECT_TRUE(contains(r.err, "zrksim: cannot read scenario " + narrowText(missing))) << r.err;
  EXPECT_TRUE(contains(r.err, noDevice)) << r.err;
}

TEST(Zrkmon, OpenFailuresShowCodeAndMeaning) {
  const struct {
    const char *scenario;
    intptr_t code;
  } cases[] = {
      {"", ZRK_OPEN_CALIBRATION_FAILED},
      {"device \"FT232R USB UART\"\n", ZRK_OPEN_CALIBRATION_FAILED},
      {"device \"ZRK\"\nfail FT_GetDeviceInfoDetail\n", ZRK_OPEN_LIST_FAILED},
      {"device \"ZRK\"\nfail FT_SetBaudRate device=1\n", ZRK_OPEN_SETUP_FAILED},
      {"device \"ZRK\"\nfail FT_Open nth=1\n", ZRK_OPEN_CALIBRATION_FAILED},
      {"device \"ZRK\"\nreply 1 \"OFFS?\" silent\n", ZRK_OPEN_CALIBRATION_FAILED},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.scenario);
    const std::wstring scenario = scenarioFile(c.scenario);
    const ChildRun r = runZrkmon(L"--time 0.2", scenario);
    DeleteFileW(scenario.c_str());
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 3u) << r.out << r.err;
    const std::string shown = "zrkmon: OPENPORT: " + std::to_string(c.code) + " " + zrk_result_text(c.code) + ";";
    EXPECT_TRUE(contains(r.err, shown)) << r.err;
    EXPECT_FALSE(contains(r.err, "zrksim:")) << "the scenario itself is fine\n" << r.err;
  }
}

TEST(Zrkmon, UsageMistakesStopBeforeTheDriverLoads) {
  const struct {
    const wchar_t *args;
    const char *message;
  } cases[] = {
      {L"--time soon", "--time needs a positive number of seconds"},
      {L"--write GAIN", "--write needs NAME=VALUE"},
      {L"--read", "--read needs a value"},
      {L"--frobnicate", "unknown option '--frobnicate'"},
      {L"--quiet=yes", "--quiet takes no value"},
      {L"--csv x.csv --separator :", "--separator is ',', ';' or tab"},
      {L"--wide", "--wide and --separator need --csv"},
      {L"--plot-panels", "--plot-panels needs --plot"},
  };
  std::vector<std::pair<std::wstring, const char *>> all;
  for (const auto &c : cases) all.emplace_back(c.args, c.message);
  for (const UsageCase &c : DEVICES_USAGE_MISTAKES) all.emplace_back(commandLine(c.args), c.message);
  for (const auto &c : all) {
    SCOPED_TRACE(c.second);
    const ChildRun r = runZrkmon(c.first, L"");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_TRUE(contains(r.err, c.second)) << r.err;
    EXPECT_FALSE(contains(r.out + r.err, "OPENPORT")) << r.out << r.err;
  }
}

// Where no window can be made (a session without a window station;
// without_display.sh runs this there, elsewhere it is skipped), the queue
// mode still streams and zrkmon names the call that failed.
TEST(ZrkmonNoWindow, NamesTheCallThatFailed) {
  if (HWND probe = CreateWindowExW(0, L"STATIC", L"probe", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr)) {
    DestroyWindow(probe);
    if (std::getenv("ZRK_EXPECT_NO_WINDOW")) FAIL() << "a window was made in a session meant to have none";
    GTEST_SKIP() << "windows can be made here";
  }
  const std::wstring scenario = scenarioFile("device \"ZRK\"\nstream 1 rate=1000 channels=1\n");
  const ChildRun r = runZrkmon(L"--queue --time 1 --quiet", scenario);
  EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "no window for device changes (CreateWindowExW failed: ")) << r.err;
  EXPECT_FALSE(contains(r.err, "error 0 (")) << r.err;
  const Summary summary = parseSummary(r.out);
  EXPECT_TRUE(summary.found && summary.total > 0) << r.out;
}

}  // namespace
