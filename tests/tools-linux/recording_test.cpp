// The CSV writer as zrkmon uses it on Linux: the same layouts as on
// Windows, written through a wide path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "host.h"
#include "recording.h"

namespace {

// A file that cannot be opened reads as empty text, so a missing recording shows up as a mismatch
// in the caller's comparison.
std::string readAll(const std::string &path) {
  std::string out;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// Two passes over channels 1 and 2, then an event and a lone channel 1.
std::string record(const zrktools::RecordingFormat &format) {
  const std::string path = "/tmp/zrk_recording_test_" + std::to_string(getpid()) + ".csv";
  zrktools::Recording r;
  std::string why;
  EXPECT_TRUE(r.open(zrktools::widen(path), format, why)) << why;
  r.writeHeader({{"zrkmon", "2.1"}});
  r.addSample(0.5, 1, 1.5f);
  // One microsecond after channel 1: the long layout keeps 0.500001 as a row of its own, while the
  // wide one puts both values in a single row stamped 0.500000.
  r.addSample(0.500001, 2, -2.0f);
  r.addSample(0.6, 1, 2.5f);
  r.addSample(0.600001, 2, -3.0f);
  r.addEvent(0.7, "device change");
  r.addSample(0.8, 1, 3.5f);
  // The text is compared only after the close, when everything written has to be in the file.
  EXPECT_TRUE(r.close());
  const std::string text = readAll(path);
  std::remove(path.c_str());
  return text;
}

TEST(RecordingLinux, WritesTheLayoutsOfWindows) {
  // With ';' as separator the decimal mark becomes a comma, in the event's time too (0,700 s), but
  // the metadata value 2.1 stays as given. Wide rows leave channels without a sample empty.
  const struct {
    zrktools::RecordingFormat format;
    const char *text;
  } cases[] = {
      {{false, ','},
       "# zrkmon: 2.1\ntime_s,channel,index,value\n0.500000,1,0,1.5\n0.500001,2,0,-2\n0.600000,1,1,2.5\n"
       "0.600001,2,1,-3\n# event at 0.700 s: device change\n0.800000,1,2,3.5\n"},
      {{true, ','},
       "# zrkmon: 2.1\ntime_s,index,ch1,ch2,ch3,ch4,ch5,ch6,ch7,ch8\n0.500000,0,1.5,-2,,,,,,\n0.600000,1,2.5,-3,,,,,,\n"
       "# event at 0.700 s: device change\n0.800000,2,3.5,,,,,,,\n"},
      {{false, ';'},
       "# zrkmon: 2.1\ntime_s;channel;index;value\n0,500000;1;0;1,5\n0,500001;2;0;-2\n0,600000;1;1;2,5\n"
       "0,600001;2;1;-3\n# event at 0,700 s: device change\n0,800000;1;2;3,5\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.format.wide ? "wide" : "long") + " " + c.format.separator);
    EXPECT_EQ(record(c.format), c.text);
  }
}

// Block reads of two devices, with a marker among them: every layout
// keeps its own columns first and adds the block's; the index counts each
// device's channels apart, a wide row holds one device's pass however the
// devices' samples interleave, and the marker is a row of its own.
std::string recordBlocks(const zrktools::RecordingFormat &format) {
  const std::string path = "/tmp/zrk_recording_blocks_" + std::to_string(getpid()) + ".csv";
  zrktools::Recording r;
  std::string why;
  EXPECT_TRUE(r.open(zrktools::widen(path), format, why)) << why;
  r.writeHeader({});
  r.addSample(0.5, 1, 1.5f, {1, 10, 0.498});
  r.addSample(0.5, 1, 7.0f, {2, 0, 0.4985});
  r.addSample(0.5, 2, -2.0f, {1, 11, 0.499});
  r.addStreamEvent(0.6, 1, "marker", {0, 3, 0.55});
  r.addSample(0.6, 2, 8.0f, {2, 1, 0.4995});
  r.addSample(0.7, 1, 2.5f, {1, 12, 0.65});
  EXPECT_TRUE(r.close());
  const std::string text = readAll(path);
  std::remove(path.c_str());
  return text;
}

TEST(RecordingLinux, BlockReadsAddTheirColumnsAfterTheLayouts) {
  const struct {
    zrktools::RecordingFormat format;
    const char *text;
  } cases[] = {
      {{false, ',', true},
       "time_s,channel,index,value,device,count,device_time_s,event\n"
       "0.500000,1,0,1.5,1,10,0.498000,\n"
       "0.500000,1,0,7,2,0,0.498500,\n"
       "0.500000,2,0,-2,1,11,0.499000,\n"
       "0.600000,0,0,1,0,3,0.550000,marker\n"
       "0.600000,2,0,8,2,1,0.499500,\n"
       "0.700000,1,1,2.5,1,12,0.650000,\n"},
      {{true, ',', true},
       "time_s,index,ch1,ch2,ch3,ch4,ch5,ch6,ch7,ch8,device,count,device_time_s,event\n"
       "0.500000,0,1.5,-2,,,,,,,1,10,0.498000,\n"
       "0.500000,0,7,,,,,,,,2,0,0.498500,\n"
       "0.600000,0,,,,,,,,,0,3,0.550000,marker\n"
       "0.600000,0,,8,,,,,,,2,1,0.499500,\n"
       "0.700000,1,2.5,,,,,,,,1,12,0.650000,\n"},
      {{false, ';', true},
       "time_s;channel;index;value;device;count;device_time_s;event\n"
       "0,500000;1;0;1,5;1;10;0,498000;\n"
       "0,500000;1;0;7;2;0;0,498500;\n"
       "0,500000;2;0;-2;1;11;0,499000;\n"
       "0,600000;0;0;1;0;3;0,550000;marker\n"
       "0,600000;2;0;8;2;1;0,499500;\n"
       "0,700000;1;1;2,5;1;12;0,650000;\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.format.wide ? "wide" : "long") + " " + c.format.separator);
    EXPECT_EQ(recordBlocks(c.format), c.text);
  }
}

TEST(RecordingLinux, AnUnwritablePathIsToldWithItsReason) {
  zrktools::Recording r;
  std::string why;
  EXPECT_FALSE(r.open(L"/nonexistent-folder/run.csv", {}, why));
  EXPECT_EQ(why, "No such file or directory");
}

// Paths are UTF-8 on Linux; the wide text in between keeps them.
TEST(RecordingLinux, NonAsciiPathsSurviveTheWideText) {
  const std::string utf8 = "/tmp/zrk_\xC3\xA4\xE2\x82\xAC\xF0\x9F\x93\x88.csv";
  EXPECT_EQ(zrktools::narrow(zrktools::widen(utf8)), utf8);
  // 9 characters before the three non-ASCII ones and 4 after make 16: wchar_t has 32 bits here, so
  // even the four-byte last one takes a single element. The UTF-8 text has 22 bytes.
  EXPECT_EQ(zrktools::widen(utf8).size(), 16u);
  zrktools::Recording r;
  std::string why;
  ASSERT_TRUE(r.open(zrktools::widen(utf8), {}, why)) << why;
  EXPECT_TRUE(r.close());
  // Removing by the original bytes succeeds only if open created exactly that name; it also cleans
  // up.
  EXPECT_EQ(std::remove(utf8.c_str()), 0) << "the file is at the UTF-8 path";
}

}  // namespace
