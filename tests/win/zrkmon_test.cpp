// zrkmon end to end: the monitor runs as a child process against the
// simulator, which a scenario file written by each test scripts through
// ZRKSIM_SCENARIO. The test process itself never loads the driver.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/win/fixture.h"

namespace {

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

// Runs bin/zrkmon.exe with `args`, the simulator scripted by `scenario`
// (a scenario path; empty leaves ZRKSIM_SCENARIO unset), stdout and
// stderr captured to files: not a console, so zrkmon prints plain lines.
ChildRun runZrkmon(const std::wstring &args, const std::wstring &scenario, DWORD timeoutMs = 30000) {
  ChildRun r;
  const std::wstring exe = exeFolder() + L"zrkmon.exe";
  const std::wstring outPath = tempPath(L"stdout.txt"), errPath = tempPath(L"stderr.txt");
  HANDLE out = inheritableFile(outPath, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = inheritableFile(errPath, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE in = inheritableFile(L"NUL", GENERIC_READ, OPEN_EXISTING);
  SetEnvironmentVariableW(L"ZRKSIM_SCENARIO", scenario.empty() ? nullptr : scenario.c_str());

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = L"\"" + exe + L"\" " + args;
  r.started = CreateProcessW(exe.c_str(), &cmd[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                             exeFolder().c_str(), &si, &pi) != 0;
  SetEnvironmentVariableW(L"ZRKSIM_SCENARIO", nullptr);
  CloseHandle(out);
  CloseHandle(err);
  CloseHandle(in);
  if (r.started) {
    r.finished = WaitForSingleObject(pi.hProcess, timeoutMs) == WAIT_OBJECT_0;
    if (!r.finished) {
      TerminateProcess(pi.hProcess, 99);
      WaitForSingleObject(pi.hProcess, 5000);
    }
    GetExitCodeProcess(pi.hProcess, &r.exitCode);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  r.out = readText(outPath);
  r.err = readText(errPath);
  DeleteFileW(outPath.c_str());
  DeleteFileW(errPath.c_str());
  return r;
}

std::wstring scenarioFile(const std::string &text) {
  const std::wstring path = tempPath(L"scenario.zrk");
  writeText(path, text);
  return path;
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
  }
  return out;
}

bool hasLine(const std::string &text, const std::string &line) {
  const auto all = lines(text);
  return std::find(all.begin(), all.end(), line) != all.end();
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// When zrkmon had finished its start-up commands (seconds after OPENPORT
// was called, which is within a few milliseconds of the scenario's time
// origin, the first D2XX call); -1 when it did not say.
double readyAt(const std::string &out) {
  const std::string tag = "zrkmon: commands done, stream restarted at ";
  const size_t at = out.find(tag);
  return at == std::string::npos ? -1 : std::atof(out.c_str() + at + tag.size());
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
  std::string calibration;
  Row channel[9];
  unsigned long long total = 0;
};

Summary parseSummary(const std::string &out) {
  Summary s;
  const auto all = lines(out);
  size_t i = 0;
  while (i < all.size() && all[i].rfind("summary: ", 0) != 0) ++i;
  if (i + 11 >= all.size()) return s;
  char mode[32];
  if (std::sscanf(all[i].c_str(), "summary: %lf s, %31s delivery, devices %d", &s.seconds, mode, &s.devices) != 3)
    return s;
  s.calibration = all[i + 1];
  for (int ch = 1; ch <= 8; ++ch) {
    std::istringstream row(all[i + 2 + ch]);
    int n = 0;
    Row &r = s.channel[ch];
    if (!(row >> n >> r.count >> r.rate >> r.last >> r.min >> r.max) || n != ch) return s;
  }
  std::istringstream total(all[i + 11]);
  std::string word;
  if (!(total >> word >> s.total) || word != "total") return s;
  s.found = true;
  return s;
}

// ---- a strict check of the XML an SVG file is ----

struct Xml {
  bool ok = false;
  std::string error;
  std::string root;
  std::map<std::string, int> elements;
  std::vector<std::map<std::string, std::string>> paths;  // attributes of each <path>
  std::string text;                                       // all character data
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
    if (!selfClosing) open.push_back(element);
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

// The stream starts well after zrkmon has finished its commands (their
// purge would cut it) and sends a bounded sequence: frame k of a channel
// carries k, and with gain 1 and offset 0 zrkmon sees exactly that.
TEST_P(ZrkmonModes, SummaryAccountsForEveryFrameTheSimulatorSent) {
  const int frames = 2000;
  const std::wstring scenario = scenarioFile(
      "device \"ZRK exact\"\n"
      "setting 1 GAIN 1\n"
      "setting 1 OFFS 0\n"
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
// message loop.
TEST_P(ZrkmonModes, ScenarioUnplugAndReplugAreFollowedByTheDriver) {
  const std::wstring scenario = scenarioFile(
      "device \"ZRK hot-plug\"\n"
      "setting 1 GAIN 1\n"
      "setting 1 OFFS 0\n"
      "stream 1 rate=1000 channels=1 wave=sequence\n"
      "at 2.5 unplug 1\n"
      "at 3.7 replug 1\n");
  const std::wstring csv = tempPath(L"hotplug.csv");
  const ChildRun r = runZrkmon(L"--time 5.1 --csv \"" + csv + L"\"" + modeOption(), scenario);
  const std::string rows = readText(csv);
  DeleteFileW(scenario.c_str());
  DeleteFileW(csv.c_str());
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
  EXPECT_READY_BEFORE_SCENARIO(r.out);
  const Summary s = parseSummary(r.out);
  ASSERT_TRUE(s.found) << r.out;
  EXPECT_EQ(s.devices, 1) << "device 1 is back at the end";
  EXPECT_TRUE(contains(r.out, "devices 0 ")) << "an update while it was away\n" << r.out;

  std::vector<double> times;
  std::vector<double> values;
  for (const std::string &l : lines(rows)) {
    double t, v;
    int ch;
    if (std::sscanf(l.c_str(), "%lf,%d,%lf", &t, &ch, &v) == 3) {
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
}

// Each command is shown by name with its code and the header's meaning;
// a --write makes zrkmon reload the calibration so the scaling follows.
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

// The CSV holds every sample the summary counted, in order, calibrated;
// the plot is well-formed SVG with one path per channel that had samples.
TEST(Zrkmon, CsvAndPlotHoldTheCapturedChannels) {
  const std::wstring scenario = scenarioFile(
      "device \"ZRK files\"\n"
      "setting 1 GAIN 10\n"
      "setting 1 OFFS 2\n"
      "stream 1 rate=1500 channels=1,3,6 wave=sequence\n");
  const std::wstring csv = tempPath(L"samples.csv"), svg = tempPath(L"plot.svg");
  const ChildRun r = runZrkmon(L"--time 1.5 --quiet --csv \"" + csv + L"\" --plot \"" + svg + L"\"", scenario);
  const std::string rows = readText(csv), plot = readText(svg);
  DeleteFileW(scenario.c_str());
  DeleteFileW(csv.c_str());
  DeleteFileW(svg.c_str());
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
  const Summary s = parseSummary(r.out);
  ASSERT_TRUE(s.found) << r.out;
  ASSERT_GT(s.total, 300u);

  const auto all = lines(rows);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0], "time_s,channel,value");
  std::map<int, std::vector<long>> sequence;
  double previous = 0;
  size_t parsed = 0;
  for (size_t i = 1; i < all.size(); ++i) {
    double t, v;
    int ch;
    char extra;
    ASSERT_EQ(std::sscanf(all[i].c_str(), "%lf,%d,%lf%c", &t, &ch, &v, &extra), 3) << all[i];
    ASSERT_TRUE(ch == 1 || ch == 3 || ch == 6) << all[i];
    ASSERT_GE(t, previous) << "rows in time order";
    previous = t;
    // Calibrated: raw * 10 - 2 with raw the frame's sequence number.
    const double raw = (v + 2) / 10;
    ASSERT_NEAR(raw, std::round(raw), 1e-3) << all[i];
    sequence[ch].push_back(std::lround(raw));
    ++parsed;
  }
  EXPECT_EQ(parsed, s.total);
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
    EXPECT_EQ(path.at("d").substr(0, 1), "M");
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

// A broken scenario is reported by file and line; the simulator then has
// no devices (nothing before the mistake is half applied) and the host
// carries on.
TEST(Zrkmon, ScenarioMistakesAreReportedByFileAndLine) {
  const struct {
    const char *text;
    int line;
    const char *message;
  } cases[] = {
      {"device \"ZRK\"\nstreem 1\n", 2, "unknown statement 'streem'"},
      {"device \"ZRK\"\n# two\n\nstream 2\n", 4, "device 2 is not declared"},
      {"device \"ZRK\"\nstream 1 rate=fast\n", 2, "rate=fast"},
      {"device \"ZRK\nstream 1\n", 1, "missing closing quote"},
      {"device \"ZRK\"\nat soon unplug 1\n", 2, "'soon' is not a time"},
      {"device \"ZRK\"\nsetting 1 GAIN 5\nfail FT_Opne\n", 3, "unknown D2XX function 'FT_Opne'"},
  };
  const std::string noDevice = std::string("OPENPORT: -600 ") + zrk_result_text(ZRK_OPEN_CALIBRATION_FAILED);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const std::wstring scenario = scenarioFile(c.text);
    const ChildRun r = runZrkmon(L"--time 0.2 --quiet", scenario);
    DeleteFileW(scenario.c_str());
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 3u) << r.err;
    const std::string where = "zrksim: " + narrowText(scenario) + ":" + std::to_string(c.line) + ": ";
    EXPECT_TRUE(contains(r.err, where + c.message)) << r.err;
    EXPECT_TRUE(contains(r.err, "starting with no devices")) << r.err;
    EXPECT_TRUE(contains(r.err, noDevice)) << r.err;
  }

  const std::wstring missing = tempPath(L"missing.zrk");
  const ChildRun r = runZrkmon(L"--time 0.2 --quiet", missing);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 3u);
  EXPECT_TRUE(contains(r.err, "zrksim: cannot read scenario " + narrowText(missing))) << r.err;
  EXPECT_TRUE(contains(r.err, noDevice)) << r.err;
}

// Every OPENPORT failure is shown with its code and meaning.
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
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    const ChildRun r = runZrkmon(c.args, L"");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    EXPECT_FALSE(contains(r.out + r.err, "OPENPORT")) << r.out << r.err;
  }
}

}  // namespace
