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
  recorder.start(&csv, {{"zrkmon", "2.1"}}, log, 100);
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
  ASSERT_EQ(recorder.kept().size(), 10u);

  FILE *svg = std::fopen(svgPath.c_str(), "wb");
  ASSERT_NE(svg, nullptr);
  EXPECT_TRUE(zrkmon::writeSvg(svg, recorder.kept(), log.events(), last.t, false));
  const std::string plot = readText(svgPath);
  std::remove(svgPath.c_str());
  EXPECT_TRUE(plot.rfind("<svg", 0) == 0 || plot.rfind("<?xml", 0) == 0) << plot.substr(0, 80);
  EXPECT_NE(plot.find("</svg>"), std::string::npos);
}

}  // namespace
