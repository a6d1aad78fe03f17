// zrkmon on Linux as a child process, over the simulator's libftd2xx.so
// in bin/ (next to zrkmon), which a scenario file written by each test
// scripts through ZRKSIM_SCENARIO. What needs the driver (libzarnik.so in
// bin/) is skipped in a tree that does not build it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "tests/win/zrkmon_output.h"
#include "zarnik.h"

extern char **environ;

namespace {

using namespace zrkmon_output;

const std::string ZRKMON = ZRKMON_PATH;

std::string folderOf(const std::string &path) { return path.substr(0, path.find_last_of('/') + 1); }

std::string tempPath(const std::string &name) {
  static int serial = 0;
  return "/tmp/zrkmon_linux_test_" + std::to_string(getpid()) + "_" + std::to_string(++serial) + "_" + name;
}

void writeText(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}


struct ChildRun {
  int exitCode = -1;  // -1: did not exit normally
  std::string out, err;
};

struct Child {
  pid_t pid = 0;  // 0: not started
  std::string outPath, errPath;
};

// Starts `program` with `args`, ZRKSIM_SCENARIO set to `scenario` (empty:
// set but empty, no scenario), its output caught in files.
Child start(const std::string &program, const std::vector<std::string> &args, const std::string &scenario) {
  Child c;
  c.outPath = tempPath("out");
  c.errPath = tempPath("err");
  const std::string &out = c.outPath, &err = c.errPath;
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e)
    if (std::string(*e).rfind("ZRKSIM_SCENARIO=", 0) != 0) env.push_back(*e);
  env.push_back("ZRKSIM_SCENARIO=" + scenario);
  std::vector<char *> envp, argv{const_cast<char *>(program.c_str())};
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  if (posix_spawn(&c.pid, program.c_str(), &files, nullptr, argv.data(), envp.data()) != 0) c.pid = 0;
  posix_spawn_file_actions_destroy(&files);
  return c;
}

// Waits for the child (killing it after `timeoutS`: a hung zrkmon fails
// its test rather than the whole run) and collects its output.
ChildRun finish(Child &c, double timeoutS = 60) {
  ChildRun r;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutS);
  while (c.pid && waitpid(c.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(c.pid, SIGKILL);
      waitpid(c.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (c.pid && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  r.out = readText(c.outPath);
  r.err = readText(c.errPath);
  std::remove(c.outPath.c_str());
  std::remove(c.errPath.c_str());
  return r;
}

ChildRun run(const std::string &program, const std::vector<std::string> &args, const std::string &scenario) {
  Child c = start(program, args, scenario);
  return finish(c);
}

ChildRun runZrkmon(const std::vector<std::string> &args, const std::string &scenarioText = "") {
  const std::string scenario = scenarioText.empty() ? "" : tempPath("scenario.zrk");
  if (!scenario.empty()) writeText(scenario, scenarioText);
  ChildRun r = run(ZRKMON, args, scenario);
  if (!scenario.empty()) std::remove(scenario.c_str());
  return r;
}

// A folder of its own holding a copy of zrkmon, and whatever else a test
// puts there.
struct Folder {
  std::string path = tempPath("folder") + "/";
  Folder() {
    mkdir(path.c_str(), 0700);
    writeText(path + "zrkmon", readText(ZRKMON));
    chmod((path + "zrkmon").c_str(), 0700);
  }
  ~Folder() {
    for (const char *f : {"zrkmon", "libftd2xx.so"}) std::remove((path + f).c_str());
    rmdir(path.c_str());
  }
};

TEST(ZrkmonLinux, ScanListsTheDevicesAsTheDriverNumbersThem) {
  const struct {
    const char *scenario;
    int exitCode;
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
    const ChildRun r = runZrkmon({"--scan"}, c.scenario);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "libftd2xx.so: " + folderOf(ZRKMON) + "libftd2xx.so")) << r.out;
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

// The simulator reads its scenario when the .so loads, as the DLL does,
// and reports a broken one by file and line, then has no devices.
TEST(ZrkmonLinux, ScenarioMistakesAreReportedByFileAndLine) {
  const struct {
    const char *text;
    std::vector<std::string> mistakes;  // "LINE: message"
  } cases[] = {
      {"device \"ZRK\"\nstreem 1\n", {"2: unknown statement 'streem'"}},
      {"device \"ZRK\"\nsetting 1 GAIN 5\nfail FT_Opne\n", {"3: unknown D2XX function 'FT_Opne'"}},
      {"version 2\nstreem 1\n", {"1: the file is scenario version 2; this simulator reads version 1"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const std::string scenario = tempPath("broken.zrk");
    writeText(scenario, c.text);
    const ChildRun r = run(ZRKMON, {"--scan"}, scenario);
    std::remove(scenario.c_str());
    EXPECT_EQ(r.exitCode, 3) << r.err;
    for (const std::string &m : c.mistakes) EXPECT_TRUE(contains(r.err, "zrksim: " + scenario + ":" + m)) << r.err;
    EXPECT_TRUE(contains(r.err, "zrksim: " + scenario + ": 1 mistake; starting with no devices")) << r.err;
    EXPECT_TRUE(contains(r.out, "in all: 0 devices")) << r.out;
  }
  const std::string missing = tempPath("missing.zrk");
  const ChildRun r = run(ZRKMON, {"--scan"}, missing);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_TRUE(contains(r.err, "zrksim: cannot read scenario " + missing + " (error 2: No such file or directory)"))
      << r.err;
}

TEST(ZrkmonLinux, UsageMistakesStopBeforeTheDriverLoads) {
  const UsageCase cases[] = {
      {{"--time", "soon"}, "--time needs a positive number of seconds"},
      {{"--write", "GAIN"}, "--write needs NAME=VALUE"},
      {{"--read"}, "--read needs a value"},
      {{"--frobnicate"}, "unknown option '--frobnicate'"},
      {{"--quiet=yes"}, "--quiet takes no value"},
      {{"--csv", "x.csv", "--separator", ":"}, "--separator is ',', ';' or tab"},
      {{"--wide"}, "--wide and --separator need --csv"},
      {{"--plot-panels"}, "--plot-panels needs --plot"},
  };
  std::vector<UsageCase> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), std::begin(DEVICES_USAGE_MISTAKES), std::end(DEVICES_USAGE_MISTAKES));
  for (const auto &c : all) {
    SCOPED_TRACE(c.message);
    const ChildRun r = runZrkmon(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    EXPECT_FALSE(contains(r.err, "cannot load")) << r.err;
  }
  const ChildRun help = runZrkmon({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(contains(help.out, "usage: zrkmon [options]")) << help.out;
}

// Without libftd2xx.so where the driver looks (zrkmon's folder, where the
// driver sits, then the search path) zrkmon says so in one line with the
// fix, before it loads the driver; a library of another machine is no
// better. The fix names the folders of the SDK archive, never those of a
// build: the simulator's folder by its path when zrkmon sits in an
// archive's tree (bin/zrkmon beside sim/), the archive's sim/ otherwise.
TEST(ZrkmonLinux, MissingD2xxIsToldBeforeTheDriverLoads) {
  Folder folder;
  {
    const ChildRun probe = run(folder.path + "zrkmon", {"--scan"}, "");
    if (probe.exitCode == 0 || contains(probe.out, "libftd2xx.so: /"))
      GTEST_SKIP() << "a libftd2xx.so is installed on this machine's search path";
  }
  // An archive's tree: bin/zrkmon, sim/libftd2xx.so.
  const std::string archive = tempPath("archive") + "/";
  for (const char *sub : {"", "bin", "sim"}) mkdir((archive + sub).c_str(), 0700);
  writeText(archive + "bin/zrkmon", readText(ZRKMON));
  chmod((archive + "bin/zrkmon").c_str(), 0700);
  writeText(archive + "sim/libftd2xx.so", readText(folderOf(ZRKMON) + "libftd2xx.so"));
  const std::string elsewhere =
      "for the simulator put the SDK's sim/ folder on LD_LIBRARY_PATH, or install FTDI's D2XX driver for Linux";
  const std::string inArchive = "for the simulator run zrkmon with LD_LIBRARY_PATH=" + archive + "sim, or install "
                                "FTDI's D2XX driver for Linux";
  // The Debian package's: zrk-driver/zrkmon, zrk-driver/sim/libftd2xx.so.
  const std::string package = tempPath("package") + "/";
  for (const char *sub : {"", "sim"}) mkdir((package + sub).c_str(), 0700);
  writeText(package + "zrkmon", readText(ZRKMON));
  chmod((package + "zrkmon").c_str(), 0700);
  writeText(package + "sim/libftd2xx.so", readText(folderOf(ZRKMON) + "libftd2xx.so"));
  const std::string inPackage = "for the simulator run zrkmon with LD_LIBRARY_PATH=" + package + "sim, or install "
                                "FTDI's D2XX driver for Linux";
  const struct {
    std::string zrkmon, fix;
  } places[] = {{folder.path + "zrkmon", elsewhere}, {archive + "bin/zrkmon", inArchive}, {package + "zrkmon", inPackage}};
  for (const auto &p : places) {
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"--time", "1"}, {"--scan"}, {"--version"}}) {
      SCOPED_TRACE(p.zrkmon + " " + args[0]);
      const ChildRun r = run(p.zrkmon, args, "");
      EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
      EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
      EXPECT_TRUE(contains(r.err, "zrkmon: libftd2xx.so is neither next to zrkmon nor on the library search path; " +
                                      p.fix))
          << r.err;
      EXPECT_FALSE(contains(r.err, "build/")) << r.err;
    }
  }
  // The fix works as it says.
  setenv("LD_LIBRARY_PATH", (archive + "sim").c_str(), 1);
  const ChildRun fixed = run(archive + "bin/zrkmon", {"--scan"}, "");
  unsetenv("LD_LIBRARY_PATH");
  EXPECT_TRUE(contains(fixed.out, "libftd2xx.so: " + archive + "sim/libftd2xx.so")) << fixed.out << fixed.err;
  for (const char *f : {"bin/zrkmon", "sim/libftd2xx.so", "bin", "sim", ""}) std::remove((archive + f).c_str());
  for (const char *f : {"zrkmon", "sim/libftd2xx.so", "sim", ""}) std::remove((package + f).c_str());

  std::string library = readText(folderOf(ZRKMON) + "libftd2xx.so");
  ASSERT_GT(library.size(), 64u);
  library[18] = 3;  // e_machine: EM_386
  library[19] = 0;
  writeText(folder.path + "libftd2xx.so", library);
  const ChildRun r = run(folder.path + "zrkmon", {"--time", "1"}, "");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(contains(r.err, "libftd2xx.so is 32-bit x86, zrkmon is ")) << r.err;
  EXPECT_TRUE(contains(r.err, elsewhere)) << r.err;
}

TEST(ZrkmonLinux, UnwritableFilesStopBeforeTheDriverLoads) {
  const std::string ok = tempPath("ok.csv");
  const struct {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"--csv", "/nonexistent-folder/run.csv"}, "cannot write --csv /nonexistent-folder/run.csv"},
      {{"--csv", ok, "--plot", "/nonexistent-folder/run.svg"}, "cannot write --plot /nonexistent-folder/run.svg"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"--time", "1"});
    const ChildRun r = runZrkmon(args, "device \"ZRK\"\n");
    EXPECT_EQ(r.exitCode, 5) << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    EXPECT_FALSE(contains(r.err, "cannot load")) << r.err;
    EXPECT_FALSE(exists(ok)) << "a run that never started leaves no file";
  }
}

// Needs the driver: --version names zrkmon, libzarnik.so and libftd2xx.so.
TEST(ZrkmonLinux, VersionNamesEveryPart) {
  if (!exists(folderOf(ZRKMON) + "libzarnik.so")) GTEST_SKIP() << "no libzarnik.so in bin/ yet";
  const ChildRun r = runZrkmon({"--version"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "zrkmon 2.1")) << r.out;
  EXPECT_TRUE(contains(r.out, "driver: libzarnik.so 2.1")) << r.out;
  EXPECT_TRUE(contains(r.out, "libftd2xx.so: " + folderOf(ZRKMON) + "libftd2xx.so")) << r.out;
}

// ---- runs, which need the driver ----

bool haveDriver() { return exists(folderOf(ZRKMON) + "libzarnik.so"); }

#define SKIP_WITHOUT_DRIVER() \
  if (!haveDriver()) GTEST_SKIP() << "no libzarnik.so in bin/"

struct Row {
  unsigned long long count = 0;
  double rate = 0;
  std::string last, min, max;
};

struct Summary {
  bool found = false;
  double seconds = 0;
  std::string mode;
  int devices = -1;
  std::vector<std::string> calibrations;  // "calibration..." lines
  Row channel[9];
  unsigned long long total = 0;
};

// The summary as the Windows tests read it: its line, the calibration
// lines, then a row per channel and the total.
Summary parseSummary(const std::string &out) {
  Summary s;
  const std::vector<std::string> all = lines(out);
  size_t i = 0;
  while (i < all.size() && all[i].rfind("summary: ", 0) != 0) ++i;
  char mode[32];
  if (i >= all.size() ||
      std::sscanf(all[i].c_str(), "summary: %lf s, %31s delivery, devices %d", &s.seconds, mode, &s.devices) != 3)
    return s;
  s.mode = mode;
  while (++i < all.size() && all[i].rfind("calibration", 0) == 0) s.calibrations.push_back(all[i]);
  if (s.calibrations.empty() || i + 9 >= all.size()) return s;
  for (int ch = 1; ch <= 8; ++ch) {
    std::istringstream row(all[i + ch]);
    int n = 0;
    Row &r = s.channel[ch];
    if (!(row >> n >> r.count >> r.rate >> r.last >> r.min >> r.max) || n != ch) return s;
  }
  std::istringstream total(all[i + 9]);
  std::string word;
  s.found = static_cast<bool>(total >> word >> s.total) && word == "total";
  return s;
}

// A timed scenario step assumes zrkmon is done with its commands by then;
// a miss is named rather than taken for a fault.
#define ASSERT_READY_BEFORE(out, t)                                                                     \
  ASSERT_GE(readyAt(out), 0) << out;                                                                    \
  ASSERT_LT(readyAt(out), (t)-0.2) << "zrkmon's start-up ran into the scenario's timed steps: the " \
                                      "machine is too loaded for this test\n"                         \
                                   << out

struct Delivery {
  const char *option;  // empty: the default
  const char *name;    // in the summary and the CSV
};

// The default delivery is the cross-thread one on Linux: the driver's
// thread calls back, and the summary and the CSV say so.
const Delivery DELIVERIES[] = {{"", "cross-thread"}, {"--cross-thread", "cross-thread"}, {"--queue", "queue"}};

std::vector<std::string> withDelivery(std::vector<std::string> args, const Delivery &d) {
  if (*d.option) args.push_back(d.option);
  return args;
}

// The stream starts after zrkmon's commands (their purge would cut it)
// and sends a bounded sequence: frame k of a channel carries k, and with
// gain 1 and offset 0 zrkmon sees exactly that. Every delivery carries
// every frame, once, in order, into the summary and the CSV.
TEST(ZrkmonLinux, EachDeliveryCarriesEveryFrameIntoSummaryAndCsv) {
  SKIP_WITHOUT_DRIVER();
  const int frames = 800;
  const std::string scenario =
      "version 1\n"
      "device \"ZRK exact\"\n"
      "setting 1 GAIN 1\n"
      "setting 1 OFFS 0\n"
      "delivery 1 bridge jitter=3\n"
      "at 1 stream 1 rate=2000 channels=1-8 wave=sequence frames=800\n";
  for (const Delivery &d : DELIVERIES) {
    SCOPED_TRACE(d.name);
    const std::string csv = tempPath("exact.csv");
    // The stream takes 0.4 s from 1 s on; the rest is for its tail.
    const ChildRun r = runZrkmon(withDelivery({"--time", "2", "--csv", csv}, d), scenario);
    Csv file = parseCsv(readText(csv));
    std::remove(csv.c_str());
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    ASSERT_READY_BEFORE(r.out, 1.0);
    const Summary s = parseSummary(r.out);
    ASSERT_TRUE(s.found) << r.out;
    EXPECT_EQ(s.mode, d.name);
    EXPECT_EQ(s.devices, 1);
    EXPECT_EQ(s.calibrations, std::vector<std::string>{"calibration: gain 1, offset 0"});
    EXPECT_GE(s.seconds, 2.0);

    // The driver reads only when more than 50 bytes wait, so up to eight
    // frames (48 bytes) at the very end may stay queued: the last frame of
    // some channels. Everything else arrives, once.
    ASSERT_LE(frames - s.total, 8u) << r.out;
    for (int ch = 1; ch <= 8; ++ch) {
      SCOPED_TRACE(ch);
      const unsigned long long expected = frames / 8 - (ch > 8 - static_cast<int>(frames - s.total) ? 1 : 0);
      EXPECT_EQ(s.channel[ch].count, expected);
      EXPECT_EQ(s.channel[ch].min, "0");
      EXPECT_EQ(s.channel[ch].max, std::to_string(expected - 1));
      EXPECT_EQ(s.channel[ch].last, s.channel[ch].max);
    }
    if (std::string(d.name) == "queue")
      EXPECT_TRUE(hasLine(r.out, "lost 0 samples (dropped by a full queue)")) << r.out;
    EXPECT_TRUE(hasLine(r.out, "csv: " + csv + " (" + std::to_string(s.total) + " rows)")) << r.out;

    // The CSV of Windows: the run's facts, then every sample as
    // time_s,channel,index,value, each channel's index its own count.
    EXPECT_EQ(file.meta["zrkmon"], "2.1");
    EXPECT_EQ(file.meta["driver"].rfind("libzarnik.so 2.1", 0), 0u) << file.meta["driver"];
    EXPECT_EQ(file.meta["ftd2xx.dll"].rfind(folderOf(ZRKMON) + "libftd2xx.so", 0), 0u) << file.meta["ftd2xx.dll"];
    EXPECT_EQ(file.meta["delivery"], d.name);
    EXPECT_EQ(file.meta["devices"], "1");
    EXPECT_EQ(file.meta["device 1"], "ZRK exact, serial ZS000001");
    EXPECT_EQ(file.meta["calibration"], "gain 1, offset 0");
    EXPECT_EQ(file.meta["channels"], "1 2 3 4 5 6 7 8");
    // The queue mode's block reads add their columns after the four, and
    // number the frames of device 1 without a gap.
    const bool blocks = std::string(d.name) == "queue";
    EXPECT_EQ(file.columns, blocks ? BLOCK_COLUMNS : "time_s,channel,index,value");
    EXPECT_TRUE(file.events.empty());
    ASSERT_EQ(file.rows.size(), s.total);
    unsigned long long seen[9] = {};
    double previous = 0;
    long long count = -1;
    for (const std::string &row : file.rows) {
      double t = 0, v = 0;
      int ch = 0;
      unsigned long long index = 0;
      char extra;
      if (blocks) {
        BlockRow b;
        ASSERT_TRUE(parseBlockRow(row, b)) << row;
        ASSERT_EQ(b.device, 1) << row;
        ASSERT_TRUE(b.event.empty()) << row;
        if (count >= 0) ASSERT_EQ(b.count, count + 1) << row;
        count = b.count;
        t = b.t, v = b.value, ch = b.channel, index = b.index;
      } else {
        ASSERT_EQ(std::sscanf(row.c_str(), "%lf,%d,%llu,%lf%c", &t, &ch, &index, &v, &extra), 4) << row;
      }
      ASSERT_TRUE(ch >= 1 && ch <= 8) << row;
      ASSERT_GE(t, previous) << "rows in arrival order: " << row;
      ASSERT_GE(t, 0.9) << "no sample before the stream started: " << row;
      ASSERT_EQ(index, seen[ch]) << row;
      ASSERT_EQ(v, static_cast<double>(seen[ch])) << "frame k of a channel carries k: " << row;
      previous = t;
      ++seen[ch];
    }
  }
}

// --csv - writes the recording to standard output, and nothing else goes
// there: zrkmon's own lines (the live view, the summary, where the rows
// went) go to standard error, and no file named "-" appears.
TEST(ZrkmonLinux, CsvToStandardOutputKeepsItClean) {
  SKIP_WITHOUT_DRIVER();
  const struct {
    std::vector<std::string> options;
    const char *columns;
  } cases[] = {
      {{}, "time_s,channel,index,value"},
      {{"--wide"}, "time_s,index,ch1,ch2,ch3,ch4,ch5,ch6,ch7,ch8"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.columns);
    std::vector<std::string> args = {"--time", "1.2", "--csv", "-"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ChildRun r = runZrkmon(args, "device \"ZRK piped\"\nstream 1 rate=1000 channels=1-8 wave=sequence\n");
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_FALSE(exists("-"));
    const Summary s = parseSummary(r.err);
    ASSERT_TRUE(s.found) << r.err;
    EXPECT_EQ(pipedRecordingFaults(r.out, r.err, c.columns, s.total), "") << r.err;
    EXPECT_TRUE(contains(r.err, " s  devices 1  samples ")) << "the live view, on standard error\n" << r.err;
  }
}

// The plot covers the whole run, whatever --keep says (it once cut the
// plot to its first N samples while the title named the whole run): the
// line reaches the run's end and the title counts every sample.
TEST(ZrkmonLinux, PlotCoversTheWholeRun) {
  SKIP_WITHOUT_DRIVER();
  const std::string svg = tempPath("whole.svg");
  const ChildRun r = runZrkmon({"--time", "2", "--quiet", "--plot", svg, "--keep", "200"},
                               "device \"ZRK plot\"\nstream 1 rate=1000 channels=1 wave=demo\n");
  const std::string plot = readText(svg);
  std::remove(svg.c_str());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  const Summary s = parseSummary(r.out);
  ASSERT_TRUE(s.found) << r.out;
  EXPECT_TRUE(contains(plot, "ZRK device 1: " + std::to_string(s.total) + " samples over ")) << plot.substr(0, 600);
  const size_t path = plot.find("class=\"channel\"");
  ASSERT_NE(path, std::string::npos) << plot;
  const size_t d = plot.find("d=\"", path) + 3;
  const std::string steps = plot.substr(d, plot.find('"', d) - d);
  const size_t lastStep = steps.find_last_of("ML");
  ASSERT_NE(lastStep, std::string::npos) << steps;
  // The plot area runs from x 80 to 810 over a time axis to 2 or 2.2 s.
  EXPECT_GT(std::atof(steps.c_str() + lastStep + 1), 700.0) << steps.substr(steps.size() - 200);
}

// The commands run at the start, in order, with their results by name;
// a write reloads the calibration, and any failure gives exit status 4.
TEST(ZrkmonLinux, CommandsShowTheirResultByName) {
  SKIP_WITHOUT_DRIVER();
  const std::string scenario =
      "device \"ZRK commands\"\n"
      "setting 1 GAIN 10\n"
      "setting 1 OFFS 2\n"
      "reply 1 \"SLOW?\" \"1.5\\r\" delay=1500\n";
  const std::string refused = std::string(" ") + zrk_result_text(ZRK_CMD_REJECTED);
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> shown;
    const char *calibration;
  } cases[] = {
      {{"--read", "GAIN", "--write", "LEVEL=3.25", "--read", "LEVEL"},
       0,
       {"read GAIN: 0 success, value 10", "write LEVEL=3.25: 0 success", "read LEVEL: 0 success, value 3.25"},
       "calibration: gain 10, offset 2"},
      {{"--exec", "BOGUS", "--read", "NOSUCH", "--read", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "--read", "SLOW", "--write",
        "GAIN=4"},
       4,
       {"exec BOGUS: -400" + refused, "read NOSUCH: -400" + refused,
        "read ABCDEFGHIJKLMNOPQRSTUVWXYZ: -200 " + std::string(zrk_result_text(ZRK_CMD_DEVICE_ERROR)),
        "read SLOW: -100 " + std::string(zrk_result_text(ZRK_CMD_TIMEOUT)), "write GAIN=4: 0 success"},
       "calibration: gain 4, offset 2"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.shown[0]);
    std::vector<std::string> args = {"--time", "0.3", "--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ChildRun r = runZrkmon(args, scenario);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    for (const std::string &line : c.shown) EXPECT_TRUE(hasLine(r.out, line)) << line << "\n" << r.out;
    const Summary s = parseSummary(r.out);
    ASSERT_TRUE(s.found) << r.out;
    EXPECT_EQ(s.calibrations, std::vector<std::string>{c.calibration});
  }
}

TEST(ZrkmonLinux, OpenFailuresShowCodeAndMeaning) {
  SKIP_WITHOUT_DRIVER();
  const struct {
    const char *scenario;
    intptr_t code;
  } cases[] = {
      {"", ZRK_OPEN_CALIBRATION_FAILED},
      {"device \"FT232R USB UART\"\n", ZRK_OPEN_CALIBRATION_FAILED},
      {"device \"ZRK\"\nfail FT_GetDeviceInfoDetail\n", ZRK_OPEN_LIST_FAILED},
      {"device \"ZRK\"\nfail FT_SetBaudRate device=1\n", ZRK_OPEN_SETUP_FAILED},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.scenario);
    const std::string csv = tempPath("never.csv");
    const ChildRun r = runZrkmon({"--time", "0.2", "--csv", csv}, c.scenario);
    EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "zrkmon: OPENPORT: " + std::to_string(c.code) + " " + zrk_result_text(c.code) + ";"))
        << r.err;
    EXPECT_FALSE(exists(csv)) << "a run that never started leaves no file";
  }
}

// Not a terminal: the live view is one line per update, after the lines
// on the start.
TEST(ZrkmonLinux, LiveViewPrintsALinePerUpdateWhenNotATerminal) {
  SKIP_WITHOUT_DRIVER();
  const ChildRun r = runZrkmon({"--time", "1.6"}, "device \"ZRK view\"\nstream 1 rate=1000 channels=1,2\n");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(hasLine(r.out, "zrkmon: OPENPORT: 0 success; devices 1")) << r.out;
  EXPECT_TRUE(contains(r.out, "zrkmon: libzarnik.so 2.1, file version unknown, cross-thread delivery")) << r.out;
  size_t updates = 0;
  for (const std::string &l : lines(r.out)) {
    double t = 0;
    int devices = 0;
    unsigned long long samples = 0;
    if (std::sscanf(l.c_str(), "%lf s devices %d samples %llu", &t, &devices, &samples) == 3) {
      ++updates;
      EXPECT_EQ(devices, 1) << l;
      EXPECT_NE(l.find(" 1:"), std::string::npos) << l;
      EXPECT_EQ(l.find(" 3:"), std::string::npos) << "no channel 3 in the stream: " << l;
    }
  }
  // Updates fall on the half seconds (0.5, 1.0, 1.5 s), skipping any that
  // a loaded machine made late, never more.
  EXPECT_GE(updates, 1u) << r.out;
  EXPECT_LE(updates, 3u) << r.out;
  EXPECT_TRUE(parseSummary(r.out).found) << r.out;
}

// The recording is on disk while the run goes on; Ctrl+C (and a plain
// kill's SIGTERM) ends the run cleanly, with the summary and a complete
// file.
TEST(ZrkmonLinux, CtrlCEndsTheRunWithItsSummary) {
  SKIP_WITHOUT_DRIVER();
  const std::string scenario = tempPath("long.zrk");
  writeText(scenario, "device \"ZRK long run\"\nstream 1 rate=1000 channels=1-8 wave=sequence\n");
  for (const Delivery &d : DELIVERIES) {
    for (const int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(std::string(d.name) + (sig == SIGINT ? ", SIGINT" : ", SIGTERM"));
      const std::string csv = tempPath("long.csv");
      Child child = start(ZRKMON, withDelivery({"--quiet", "--csv", csv}, d), scenario);
      ASSERT_NE(child.pid, 0);
      // Rows reach the file within about a second of their arrival.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
      while (parseCsv(readText(csv)).rows.size() <= 300 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      kill(child.pid, sig);
      const ChildRun r = finish(child, 15);
      Csv file = parseCsv(readText(csv));
      std::remove(csv.c_str());
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      EXPECT_EQ(file.meta["device 1"], "ZRK long run, serial ZS000001");
      EXPECT_GT(file.rows.size(), 300u);
      const Summary s = parseSummary(r.out);
      ASSERT_TRUE(s.found) << r.out;
      EXPECT_EQ(s.mode, d.name);
      EXPECT_EQ(sampleRows(file).size(), s.total);
    }
  }
  std::remove(scenario.c_str());
}

// Samples of channel 1 from a CSV: arrival time and value.
struct Timed {
  double t, value;
};

std::vector<Timed> channelOne(const Csv &file) {
  std::vector<Timed> out;
  for (const std::string &row : file.rows) {
    double t = 0, v = 0;
    int ch = 0;
    unsigned long long index = 0;
    if (std::sscanf(row.c_str(), "%lf,%d,%llu,%lf", &t, &ch, &index, &v) == 4 && ch == 1) out.push_back({t, v});
  }
  return out;
}

// The driver notices the unplug of device 1 and the replug by itself and
// reopens; zrkmon sees its device count change and logs the events it
// logs on Windows, and the summary splits the calibration by time.
TEST(ZrkmonLinux, UnplugAndReplugAreFollowed) {
  SKIP_WITHOUT_DRIVER();
  const std::string scenario =
      "device \"ZRK hot-plug\"\n"
      "setting 1 GAIN 1\n"
      "setting 1 OFFS 0\n"
      "stream 1 rate=1000 channels=1 wave=sequence\n"
      "at 1.5 unplug 1\n"
      "at 2.7 replug 1\n";
  for (const Delivery &d : DELIVERIES) {
    SCOPED_TRACE(d.name);
    const std::string csv = tempPath("hotplug.csv");
    const ChildRun r = runZrkmon(withDelivery({"--time", "4.5", "--csv", csv}, d), scenario);
    Csv file = parseCsv(readText(csv));
    std::remove(csv.c_str());
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    ASSERT_READY_BEFORE(r.out, 1.5);
    const Summary s = parseSummary(r.out);
    ASSERT_TRUE(s.found) << r.out;
    EXPECT_EQ(s.devices, 1) << "device 1 is back at the end";

    EXPECT_EQ(countEvents(file, "device change"), 2u) << r.out;
    EXPECT_EQ(countEvents(file, "reopen: 0 devices"), 1u);
    EXPECT_EQ(countEvents(file, "reopen: 1 device; device 1: ZRK hot-plug, serial ZS000001"), 1u);
    EXPECT_EQ(countEvents(file, "calibration read again: gain 1, offset 0"), 1u);
    for (const CsvEvent &e : file.events) EXPECT_TRUE(e.t > 1.4 && e.t < 4.5) << e.t << " " << e.text;
    // The queue mode's stream tells of the removal and the reopen itself,
    // and the summary counts them for device 1.
    if (std::string(d.name) == "queue") {
      EXPECT_EQ(deviceSummaryFaults(r.out, file), "") << r.out;
      EXPECT_EQ(countStreamEvents(file, "removed", 1), 1u);
      EXPECT_EQ(countStreamEvents(file, "reopened", 1), 1u);
    }
    ASSERT_EQ(s.calibrations.size(), 3u) << r.out;
    EXPECT_EQ(s.calibrations[0].rfind("calibration 0.00-", 0), 0u) << r.out;
    EXPECT_TRUE(contains(s.calibrations[0], " s: gain 1, offset 0")) << r.out;
    EXPECT_TRUE(contains(s.calibrations[1], " s: no device 1")) << r.out;
    EXPECT_TRUE(contains(s.calibrations[2], " s: gain 1, offset 0")) << r.out;

    // No samples while unplugged; the sequence goes on after the replug.
    const std::vector<Timed> samples = channelOne(file);
    ASSERT_EQ(samples.size(), s.channel[1].count);
    ASSERT_GE(samples.size(), 2u);
    size_t gapAt = 1;
    for (size_t i = 2; i < samples.size(); ++i)
      if (samples[i].t - samples[i - 1].t > samples[gapAt].t - samples[gapAt - 1].t) gapAt = i;
    EXPECT_LT(samples[gapAt - 1].t, 1.7);
    EXPECT_GT(samples[gapAt].t, 2.6);
    EXPECT_GT(samples.back().t, 3.5) << "samples flow again after the replug";
    EXPECT_GT(samples[gapAt].value, samples[gapAt - 1].value);
  }
}

// With a second ZRK device, the driver makes it device 1 when device 1
// goes; its own calibration applies from then on.
TEST(ZrkmonLinux, DeviceTwoTakesOverWithItsOwnCalibration) {
  SKIP_WITHOUT_DRIVER();
  const std::string csv = tempPath("takeover.csv");
  const ChildRun r = runZrkmon({"--time", "3.5", "--csv", csv},
                               "device \"ZRK first\"\n"
                               "device \"FT232R USB UART\"\n"
                               "device \"ZRK second\"\n"
                               "setting 1 GAIN 1\n"
                               "setting 1 OFFS 0\n"
                               "setting 3 GAIN 3\n"
                               "setting 3 OFFS 0\n"
                               "stream 1 rate=1000 channels=1 wave=sequence\n"
                               "stream 3 rate=1000 channels=1 wave=sequence\n"
                               "at 1.5 unplug 1\n");
  Csv file = parseCsv(readText(csv));
  std::remove(csv.c_str());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  ASSERT_READY_BEFORE(r.out, 1.5);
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
  const std::vector<Timed> samples = channelOne(file);
  ASSERT_FALSE(samples.empty());
  EXPECT_EQ(std::fmod(samples.back().value, 3.0), 0.0) << "device 2's samples, times its gain of 3";
}

// zrkmon on a terminal of its own (a pseudo-terminal of 100 columns):
// its standard output, and with `input` its standard input too, there.
// `during` sees what it has shown so far and may type into it (write to
// the master); it runs until zrkmon exits.
struct TerminalRun {
  bool exited = false;
  int exitCode = -1;
  std::string shown, errors;
};

TerminalRun runOnTerminal(const std::vector<std::string> &args, const std::string &scenarioText, bool input,
                          const std::function<void(int master, const std::string &shown)> &during = {}) {
  TerminalRun t;
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return t;
  const std::string terminal = ptsname(master);
  winsize size{};
  size.ws_row = 40;
  size.ws_col = 100;
  ioctl(master, TIOCSWINSZ, &size);
  const std::string scenario = tempPath("view.zrk");
  writeText(scenario, scenarioText);
  const std::string err = tempPath("err");
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  if (input) posix_spawn_file_actions_addopen(&files, 0, terminal.c_str(), O_RDONLY | O_NOCTTY, 0);
  posix_spawn_file_actions_addopen(&files, 1, terminal.c_str(), O_WRONLY | O_NOCTTY, 0);
  posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string variable = "ZRKSIM_SCENARIO=" + scenario;
  std::vector<char *> envp;
  for (char **e = environ; *e; ++e)
    if (std::string(*e).rfind("ZRKSIM_SCENARIO=", 0) != 0) envp.push_back(*e);
  envp.push_back(const_cast<char *>(variable.c_str()));
  envp.push_back(nullptr);
  std::vector<char *> argv{const_cast<char *>(ZRKMON.c_str())};
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const bool started = posix_spawn(&pid, ZRKMON.c_str(), &files, nullptr, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&files);
  // The terminal's buffer is small: read it while zrkmon runs.
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (bool done = !started; !done && std::chrono::steady_clock::now() < deadline;) {
    done = waitpid(pid, &status, WNOHANG) == pid;
    pollfd p{master, POLLIN, 0};
    while (poll(&p, 1, done ? 0 : 10) > 0 && (p.revents & POLLIN)) {
      char buf[4096];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      t.shown.append(buf, static_cast<size_t>(n));
    }
    if (!done && during) during(master, t.shown);
  }
  close(master);
  std::remove(scenario.c_str());
  t.errors = readText(err);
  std::remove(err.c_str());
  t.exited = started && WIFEXITED(status);
  if (t.exited) t.exitCode = WEXITSTATUS(status);
  return t;
}

// On a terminal the live view is redrawn in place: each frame after the
// first starts by going back up over the previous one (ANSI cursor up by
// its line count), its lines cut to the terminal's width.
TEST(ZrkmonLinux, LiveViewRedrawsInPlaceOnATerminal) {
  SKIP_WITHOUT_DRIVER();
  const TerminalRun t =
      runOnTerminal({"--time", "1.7"}, "device \"ZRK view\"\nstream 1 rate=1000 channels=1,2\n", false);
  const std::string &shown = t.shown;
  ASSERT_TRUE(t.exited) << shown;
  EXPECT_EQ(t.exitCode, 0) << shown << t.errors;
  // The frame: a heading, the calibration, the table (column names, eight
  // channels, the total) and the last event: 13 lines.
  const std::string up = "\x1b[13A";
  EXPECT_TRUE(contains(shown, "zrkmon  cross-thread delivery  elapsed ")) << shown;
  EXPECT_TRUE(contains(shown, "(Ctrl+C stops)")) << shown;
  EXPECT_TRUE(contains(shown, up)) << "frames after the first go back up over it\n" << shown;
  EXPECT_LT(shown.find("zrkmon  cross-thread delivery"), shown.find(up)) << "no move before the first frame";
  for (const std::string &l : lines(shown)) {
    std::string text = l;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.rfind(up, 0) == 0) text.erase(0, up.size());
    if (text.rfind("\r" + up, 0) == 0) text.erase(0, up.size() + 1);
    EXPECT_LE(text.size(), 99u) << "a line wider than the terminal wraps: " << text;
  }
  EXPECT_TRUE(contains(shown, "summary: ")) << shown;
}

// ---- several devices, block reads and markers (the queue mode) ----

// Each device of --devices streams into the one recording, on its own
// counts and times; the others stay open and silent; the plot gives each
// streaming device a panel.
TEST(ZrkmonLinux, SeveralDevicesRecordEveryFrameOnTheirOwnCounts) {
  SKIP_WITHOUT_DRIVER();
  for (const DevicesCase &dc : DEVICES_CASES) {
    SCOPED_TRACE(dc.digits);
    const std::string csv = tempPath("devices.csv"), svg = tempPath("devices.svg");
    const ChildRun r = runZrkmon({"--time", "2.5", "--queue", "--devices", dc.digits, "--csv", csv, "--plot", svg},
                                 devicesScenario(1.0));
    Csv file = parseCsv(readText(csv));
    const std::string plot = readText(svg);
    std::remove(csv.c_str());
    std::remove(svg.c_str());
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    ASSERT_READY_BEFORE(r.out, 1.0);
    EXPECT_EQ(devicesRunFaults(r.out, file, dc, 1.0), "") << r.out;
    EXPECT_EQ(deviceSummaryFaults(r.out, file), "") << r.out;
    for (int dev = 1; dev <= 4; ++dev) {
      const bool streams = std::find(dc.streams.begin(), dc.streams.end(), dev) != dc.streams.end();
      EXPECT_EQ(contains(plot, "id=\"device-" + std::to_string(dev) + "\""), streams) << dev;
    }
  }
}

// With a driver of the time before block reads (its first fifteen
// exports), --queue reads device 1 with READSAMPLES into the four columns
// of old, and --devices asks for what it cannot do.
TEST(ZrkmonLinux, AnOlderDriverIsReadWithReadSamples) {
  SKIP_WITHOUT_DRIVER();
  Folder folder;
  writeText(folder.path + "libzarnik.so", readText(OLDER_DRIVER_PATH));
  writeText(folder.path + "libzarnik_real.so", readText(folderOf(ZRKMON) + "libzarnik.so"));
  writeText(folder.path + "libftd2xx.so", readText(folderOf(ZRKMON) + "libftd2xx.so"));
  const std::string scenario = tempPath("older.zrk"), csv = tempPath("older.csv");
  writeText(scenario, "device \"ZRK older\"\ndevice \"ZRK second\"\nstream 1 rate=1000 channels=1,2 wave=sequence\n");
  const ChildRun r = run(folder.path + "zrkmon", {"--time", "1.2", "--queue", "--csv", csv}, scenario);
  const ChildRun several = run(folder.path + "zrkmon", {"--time", "1", "--queue", "--devices", "12"}, scenario);
  Csv file = parseCsv(readText(csv));
  for (const std::string &f : {scenario, csv, folder.path + "libzarnik.so", folder.path + "libzarnik_real.so"})
    std::remove(f.c_str());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(hasLine(r.out, "zrkmon: the driver has no block reads: device 1's samples through READSAMPLES")) << r.out;
  EXPECT_EQ(file.columns, "time_s,channel,index,value");
  EXPECT_EQ(file.meta.count("streams"), 0u);
  const Summary s = parseSummary(r.out);
  ASSERT_TRUE(s.found) << r.out;
  EXPECT_GT(s.total, 300u);
  EXPECT_EQ(file.rows.size(), s.total);
  EXPECT_TRUE(hasLine(r.out, "lost 0 samples (dropped by a full queue)")) << r.out;
  EXPECT_FALSE(contains(r.out, "markers")) << r.out;
  EXPECT_EQ(several.exitCode, 3) << several.out << several.err;
  EXPECT_TRUE(contains(several.err, "zrkmon: this driver cannot stream several devices (--devices needs READBLOCK)"))
      << several.err;
}

// A --wide recording of several devices ends on a whole row of each:
// the capture goes on to each device's pass end.
TEST(ZrkmonLinux, WideRecordingOfSeveralDevicesEndsOnWholeRows) {
  SKIP_WITHOUT_DRIVER();
  const std::string csv = tempPath("wide.csv");
  const ChildRun r = runZrkmon({"--time", "1.5", "--queue", "--devices", "12", "--wide", "--csv", csv},
                               "device \"ZRK one\"\ndevice \"ZRK two\"\n"
                               "stream 1 rate=1000 channels=1-4 wave=sequence\n"
                               "stream 2 rate=700 channels=1-4 wave=sequence\n");
  Csv file = parseCsv(readText(csv));
  std::remove(csv.c_str());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  ASSERT_GT(summaryTotal(r.out), 0u) << r.out;
  EXPECT_EQ(wideBlockFaults(file, {1, 2}, summaryTotal(r.out)), "") << r.out;
}

// SIGUSR1 inserts a marker (INSERTMARKER with the next code) that lies in
// the recording between the samples sent before and after it; the plot
// draws it, the summary counts it.
TEST(ZrkmonLinux, SignalInsertsAMarkerBetweenItsSamples) {
  SKIP_WITHOUT_DRIVER();
  const std::string csv = tempPath("markers.csv"), svg = tempPath("markers.svg");
  const std::string scenario = tempPath("markers.zrk");
  writeText(scenario, "device \"ZRK markers\"\nstream 1 rate=2000 channels=1-4 wave=sequence\n");
  Child child = start(ZRKMON, {"--time", "4", "--queue", "--csv", csv, "--plot", svg}, scenario);
  ASSERT_NE(child.pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (sampleRows(parseCsv(readText(csv))).size() <= 300 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int i = 0; i < 3; ++i) {
    kill(child.pid, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  const ChildRun r = finish(child);
  Csv file = parseCsv(readText(csv));
  const std::string plot = readText(svg);
  for (const std::string &f : {csv, svg, scenario}) std::remove(f.c_str());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "zrkmon: markers: kill -USR1 " + std::to_string(child.pid))) << r.out;
  EXPECT_EQ(markerFaults(file, 3), "");
  EXPECT_EQ(deviceSummaryFaults(r.out, file), "") << r.out;
  for (int code = 1; code <= 3; ++code) {
    EXPECT_TRUE(contains(r.out, "marker " + std::to_string(code) + " (SIGUSR1) at ")) << r.out;
    EXPECT_TRUE(contains(plot, "marker " + std::to_string(code) + "</text>")) << "in the plot's list";
  }
}

// In the live view (a terminal) the key m inserts a marker; the view says
// so and shows the last one.
TEST(ZrkmonLinux, KeyMInsertsAMarkerInTheLiveView) {
  SKIP_WITHOUT_DRIVER();
  const std::string csv = tempPath("key.csv");
  bool typed = false;
  const TerminalRun t = runOnTerminal({"--time", "2.5", "--queue", "--csv", csv},
                                      "device \"ZRK keys\"\nstream 1 rate=1000 channels=1,2 wave=sequence\n", true,
                                      [&](int master, const std::string &shown) {
                                        if (typed || !contains(shown, "m inserts a marker")) return;
                                        typed = write(master, "m", 1) == 1;
                                      });
  Csv file = parseCsv(readText(csv));
  std::remove(csv.c_str());
  ASSERT_TRUE(t.exited) << t.shown;
  EXPECT_EQ(t.exitCode, 0) << t.shown << t.errors;
  ASSERT_TRUE(typed) << t.shown;
  EXPECT_TRUE(contains(t.shown, "last marker 1 (key m) at ")) << t.shown;
  EXPECT_EQ(markerFaults(file, 1), "");
}

}  // namespace
