// zrkmon on Linux as a child process, over the simulator's libftd2xx.so
// in bin/ (next to zrkmon), which a scenario file written by each test
// scripts through ZRKSIM_SCENARIO. What needs the driver (libzarnik.so in
// bin/) is skipped until the driver's Linux build puts it there.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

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

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

struct ChildRun {
  int exitCode = -1;  // -1: did not exit normally
  std::string out, err;
};

// Runs `program` with `args`, ZRKSIM_SCENARIO set to `scenario` (empty:
// set but empty, no scenario), its output caught in files.
ChildRun run(const std::string &program, const std::vector<std::string> &args, const std::string &scenario) {
  const std::string out = tempPath("out"), err = tempPath("err");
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
  pid_t pid = 0;
  ChildRun r;
  if (posix_spawn(&pid, program.c_str(), &files, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&files);
  r.out = readText(out);
  r.err = readText(err);
  std::remove(out.c_str());
  std::remove(err.c_str());
  return r;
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
  const struct {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"--time", "soon"}, "--time needs a positive number of seconds"},
      {{"--write", "GAIN"}, "--write needs NAME=VALUE"},
      {{"--read"}, "--read needs a value"},
      {{"--frobnicate"}, "unknown option '--frobnicate'"},
      {{"--quiet=yes"}, "--quiet takes no value"},
      {{"--csv", "x.csv", "--separator", ":"}, "--separator is ',', ';' or tab"},
      {{"--wide"}, "--wide and --separator need --csv"},
      {{"--plot-panels"}, "--plot-panels needs --plot"},
  };
  for (const auto &c : cases) {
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
// better.
TEST(ZrkmonLinux, MissingD2xxIsToldBeforeTheDriverLoads) {
  Folder folder;
  {
    const ChildRun probe = run(folder.path + "zrkmon", {"--scan"}, "");
    if (probe.exitCode == 0 || contains(probe.out, "libftd2xx.so: /"))
      GTEST_SKIP() << "a libftd2xx.so is installed on this machine's search path";
  }
  const std::string fix = "copy the simulator's libftd2xx.so (build/native/bin) next to zrkmon";
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{"--time", "1"}, {"--scan"}, {"--version"}}) {
    SCOPED_TRACE(args[0]);
    const ChildRun r = run(folder.path + "zrkmon", args, "");
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_TRUE(contains(r.err, "zrkmon: libftd2xx.so is neither next to zrkmon nor on the library search path; " + fix))
        << r.err;
  }

  std::string library = readText(folderOf(ZRKMON) + "libftd2xx.so");
  ASSERT_GT(library.size(), 64u);
  library[18] = 3;  // e_machine: EM_386
  library[19] = 0;
  writeText(folder.path + "libftd2xx.so", library);
  const ChildRun r = run(folder.path + "zrkmon", {"--time", "1"}, "");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(contains(r.err, "libftd2xx.so is 32-bit x86, zrkmon is ")) << r.err;
  EXPECT_TRUE(contains(r.err, fix)) << r.err;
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

}  // namespace
