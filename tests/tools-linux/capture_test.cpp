// zrkmon's capture, recorder and plot on Linux, in process: samples as the
// driver's callback hands them over become the same CSV as on Windows
// (metadata, the channels line once the stream has shown them, rows in
// arrival order with per-channel indexes, events among the rows) and an SVG.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "host.h"
#include "plot.h"
#include "recorder.h"
#include "recording.h"
#include "runlog.h"

namespace {

std::string readText(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The capture is the process's one (the driver's callback has no context),
// so one test drives it from start to close.
TEST(CaptureLinux, SamplesBecomeTheCsvAndPlotOfWindows) {
  const std::string csvPath = "/tmp/zrk_capture_test_" + std::to_string(getpid()) + ".csv";
  const std::string svgPath = "/tmp/zrk_capture_test_" + std::to_string(getpid()) + ".svg";
  zrkmon::startCapture(true);
  zrkmon::RunLog log;
  zrktools::Recording csv;
  std::string why;
  ASSERT_TRUE(csv.open(zrktools::widen(csvPath), {}, why)) << why;
  zrkmon::Recorder recorder;
  recorder.start(&csv, {{"zrkmon", "2.1"}}, log, true);
  for (int pass = 0; pass < 3; ++pass)
    for (int ch = 1; ch <= 3; ++ch) zrkmon::onSample(ch, static_cast<float>(10 * pass + ch));
  // An event is noticed between the driver's reads, apart from the samples.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  log.addEvent(zrkmon::secondsNow(), "change", "device change");
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  zrkmon::onSample(1, 99.0f);
  zrkmon::closeCapture();
  zrkmon::onSample(2, -1.0f);  // after the close: not counted
  recorder.stop();
  ASSERT_TRUE(csv.close());

  const std::string written = readText(csvPath);
  std::remove(csvPath.c_str());
  const std::vector<std::string> text = lines(written);
  ASSERT_GE(text.size(), 14u) << written;
  EXPECT_EQ(text[0], "# zrkmon: 2.1");
  EXPECT_EQ(text[1], "# channels: 1 2 3");
  EXPECT_EQ(text[2], "time_s,channel,index,value");
  std::vector<std::string> rows;  // channel,index,value without the time
  for (size_t i = 3; i < text.size(); ++i) {
    if (text[i].rfind("# event at ", 0) == 0) {
      EXPECT_NE(text[i].find(" s: device change"), std::string::npos) << text[i];
      rows.push_back("event");
      continue;
    }
    rows.push_back(text[i].substr(text[i].find(',') + 1));
  }
  const std::vector<std::string> expected = {"1,0,1",  "2,0,2",  "3,0,3",  "1,1,11", "2,1,12", "3,1,13",
                                             "1,2,21", "2,2,22", "3,2,23", "event",  "1,3,99"};
  EXPECT_EQ(rows, expected);

  const zrkmon::Snapshot last = zrkmon::snapshot();
  EXPECT_EQ(last.total, 10u);
  EXPECT_EQ(last.channel[1].count, 4u);
  EXPECT_EQ(last.channel[1].max, 99.0f);
  ASSERT_EQ(recorder.plot().samples(), 10u);

  FILE *svg = std::fopen(svgPath.c_str(), "wb");
  ASSERT_NE(svg, nullptr);
  EXPECT_TRUE(zrkmon::writeSvg(svg, recorder.plot(), log.events(), last.t, false));
  const std::string plot = readText(svgPath);
  std::remove(svgPath.c_str());
  EXPECT_TRUE(plot.rfind("<svg", 0) == 0 || plot.rfind("<?xml", 0) == 0) << plot.substr(0, 80);
  EXPECT_NE(plot.find("</svg>"), std::string::npos);
}

// A device's frame counts tell its gaps: a jump of the count misses the
// frames between, wherever they were lost; after a reopen the counts
// start again at 0, which is no gap; events are counted apart.
TEST(CaptureLinux, GapsComeFromTheFrameCounts) {
  const auto sample = [](int64_t count) { return zrkmon::Sample{0, 1.0f, 1, 1, count}; };
  const auto event = [](int kind) { return zrkmon::Sample{0, static_cast<float>(kind), 0, 1, 0}; };
  const struct {
    const char *name;
    std::vector<zrkmon::Sample> entries;
    uint64_t frames, gaps, missing, events;
  } cases[] = {
      {"steady", {sample(0), sample(1), sample(2)}, 3, 0, 0, 0},
      {"a start past 0 (a purge before the first read)", {sample(5), sample(6)}, 2, 0, 0, 0},
      {"two gaps", {sample(0), sample(3), sample(4), sample(10)}, 4, 2, 7, 0},
      {"a reopen", {sample(7), sample(8), event(ZRK_EVENT_REMOVED), event(ZRK_EVENT_REOPENED), sample(0), sample(1)}, 4,
       0, 0, 2},
      {"a reopen whose counts start past the last", {sample(1), event(ZRK_EVENT_REOPENED), sample(4), sample(5)}, 3, 0,
       0, 1},
      {"a gap after a reopen", {sample(7), event(ZRK_EVENT_REOPENED), sample(0), sample(2)}, 3, 1, 1, 1},
      {"no counts (READSAMPLES)", {sample(-1), sample(-1)}, 2, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    zrkmon::DeviceStats d;
    for (const zrkmon::Sample &s : c.entries) zrkmon::countEntry(d, s);
    EXPECT_EQ(d.total, c.frames);
    EXPECT_EQ(d.channel[1].count, c.frames);
    EXPECT_EQ(d.gaps, c.gaps);
    EXPECT_EQ(d.missing, c.missing);
    EXPECT_EQ(d.events, c.events);
  }
}

// The plot of a long run covers all of it in a store of fixed size: its
// line reaches the run's end, keeps the one spike, and breaks only where
// the stream paused. Runs of one channel at 1,000 samples/s.
struct Line {
  size_t subpaths = 0;
  double lastX = 0, minY = 1e9, maxY = -1e9;
};

Line drawnLine(const zrkmon::PlotData &data, double duration) {
  const std::string path = "/tmp/zrk_plot_test_" + std::to_string(getpid()) + ".svg";
  FILE *svg = std::fopen(path.c_str(), "wb");
  EXPECT_TRUE(svg && zrkmon::writeSvg(svg, data, {}, duration, false));
  const std::string text = readText(path);
  std::remove(path.c_str());
  Line line;
  const size_t d = text.find("class=\"channel\"");
  if (d == std::string::npos) return line;
  std::istringstream points(text.substr(text.find("d=\"", d) + 3, text.find('"', text.find("d=\"", d) + 3) -
                                                                        text.find("d=\"", d) - 3));
  for (std::string step; points >> step;) {
    const bool move = step[0] == 'M';
    double x = std::stod(step.substr(1)), y = 0;
    points >> y;
    line.subpaths += move;
    line.lastX = x;
    line.minY = std::min(line.minY, y);
    line.maxY = std::max(line.maxY, y);
  }
  return line;
}

TEST(PlotLinux, LongRunsAreThinnedOverTheWholeRun) {
  const struct {
    const char *name;
    double seconds, pauseFrom, pauseTo;  // no samples from pauseFrom to pauseTo
    bool spike;                          // one sample of 100 in the middle
    size_t subpaths;
  } cases[] = {
      {"steady 50 minutes", 3000, 0, 0, false, 1},
      {"a spike", 2000, 0, 0, true, 1},
      {"unplugged for 20 s", 2000, 1200, 1220, false, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    zrkmon::PlotData data;
    const long n = static_cast<long>(c.seconds * 1000);
    for (long k = 0; k < n; ++k) {
      const double t = k / 1000.0;
      if (t >= c.pauseFrom && t < c.pauseTo) continue;
      const float value = c.spike && k == n / 2 ? 100.0f : static_cast<float>(k % 7);
      data.add({t, value, 1});
    }
    EXPECT_LE(data.series(1, 1).size(), zrkmon::PlotData::SLICES);
    const Line line = drawnLine(data, c.seconds);
    // The plot area is x 80 to 810, its time axis ends with these runs:
    // the line reaches the end.
    EXPECT_GT(line.lastX, 805.0);
    EXPECT_EQ(line.subpaths, c.subpaths);
    // Without the spike the values 0..6 fill the value axis; the spike of
    // 100 sits at its top, far above the rest.
    if (c.spike) EXPECT_LT(line.minY, 60.0);
  }
}

}  // namespace
