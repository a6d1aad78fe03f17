// The command exchange with device 1 and the command exports, through the
// simulator's scripted replies and its record of written bytes.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/win/fixture.h"

namespace {

class Commands : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    sim().AddDevice("ZRK");
    sim().LogIdlePolls(0);
    ASSERT_EQ(driver().OPENPORT(), 0);
    sim().LogClear();
  }
  // The bytes of the last FT_Write.
  std::string lastWrite() {
    const auto writes = simCalls("FT_Write");
    return writes.empty() ? "<none>" : writtenHex(writes.back());
  }
  void reply(const char *command, const std::string &bytes, uint32_t delayMs = 0, uint32_t pieces = 1) {
    sim().SetReply(1, command, bytes.data(), static_cast<uint32_t>(bytes.size()), delayMs, pieces);
  }
};

// Device 1 answers in the given reads: each piece goes into the queue once
// the driver has read the one before it (the first once the command is
// written), so that each read takes exactly one piece.
class AnswerInReads {
 public:
  explicit AnswerInReads(std::vector<std::string> pieces)
      : thread_([pieces = std::move(pieces)] {
          for (size_t i = 0; i < pieces.size(); ++i) {
            if (!waitUntil([i] { return readsSinceWrite() >= static_cast<int>(i); }, 3000)) return;
            sim().Push(1, pieces[i].data(), static_cast<uint32_t>(pieces[i].size()));
          }
        }) {}
  ~AnswerInReads() { thread_.join(); }
  AnswerInReads(const AnswerInReads &) = delete;
  AnswerInReads &operator=(const AnswerInReads &) = delete;

 private:
  // Reads that took bytes since the first write, or -1 before it.
  static int readsSinceWrite() {
    int reads = -1;
    for (const SimCall &c : simLog()) {
      if (reads < 0 && std::strcmp(c.fn, "FT_Write") == 0) reads = 0;
      if (reads >= 0 && std::strcmp(c.fn, "FT_Read") == 0 && c.count > 0) ++reads;
    }
    return reads;
  }
  std::thread thread_;
};

std::string hexOf(const std::string &text) {
  return bytesHex(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

std::string frameHex(const std::string &command) { return hexOf("!001:" + command + "\r" + std::string(1, '\0')); }

TEST_F(Commands, FramesOnTheWire) {
  EXPECT_EQ(driver().EXECUTECOMMAND("GAIN?"), 0);
  EXPECT_EQ(lastWrite(), "21 30 30 31 3A 47 41 49 4E 3F 0D 00");
  EXPECT_EQ(driver().EXECUTECOMMAND(u""), 0);
  EXPECT_EQ(lastWrite(), "21 30 30 31 3A 0D 00");
  EXPECT_EQ(driver().EXECUTECOMMAND(u"RST"), 0);
  EXPECT_EQ(lastWrite(), "21 30 30 31 3A 52 53 54 0D 00");
  EXPECT_EQ(driver().EXECUTECOMMAND("RST"), 0);
  EXPECT_EQ(lastWrite(), "21 30 30 31 3A 52 53 54 0D 00");
  float value = 0;
  EXPECT_EQ(driver().READCOMMAND(u"GAIN", &value), 0);
  EXPECT_EQ(lastWrite(), "21 30 30 31 3A 47 41 49 4E 3F 0D 00");
  EXPECT_EQ(driver().READCOMMAND("GAIN?", &value), -400) << "GAIN?? is unknown to the device";
  EXPECT_EQ(lastWrite(), frameHex("GAIN??"));
  EXPECT_EQ(driver().WRITECOMMAND(u"GAIN", 1.5f), 0);
  EXPECT_EQ(lastWrite(), "21 30 30 31 3A 47 41 49 4E 3D 31 2E 35 0D 00");
}

TEST_F(Commands, EightBitAndWideTextGiveTheSameFrame) {
  EXPECT_EQ(driver().EXECUTECOMMAND("GAIN?"), 0);
  const std::string narrow = lastWrite();
  EXPECT_EQ(driver().EXECUTECOMMAND(u"GAIN?"), 0);
  EXPECT_EQ(lastWrite(), narrow);
  // The 8-bit byte E9 is the character U+00E9, and the wire carries it in
  // the system's 8-bit text (E9 again in Windows-1252, C3 A9 in UTF-8).
  const std::string ansi = systemText(u"A\u00E9");
  driver().EXECUTECOMMAND("A\xE9");
  EXPECT_EQ(lastWrite(), frameHex(ansi.c_str()));
  driver().EXECUTECOMMAND(u"A\u00E9");
  EXPECT_EQ(lastWrite(), frameHex(ansi.c_str()));
}

TEST_F(Commands, WrittenNumbersUseFixedTextWithoutTrailingZeros) {
  struct Case {
    float value;
    const char *text;
  } cases[] = {{1.5f, "1.5"},
               {2.0f, "2"},
               {100.0f, "100"},
               {-3.75f, "-3.75"},
               {0.1f, "0.1000000015"},
               {12.345f, "12.345000267"},
               {0.001f, "0.001"},
               {0.0f, "0"},
               {-0.0f, "0"},
               {1e-11f, "0"},
               {-1e-12f, "-0"},
               {1e10f, "10000000000"},
               {INFINITY, "+Infinity"},
               {-INFINITY, "-Infinity"},
               {NAN, "NaN"}};
  for (const Case &c : cases) {
    const std::string command = std::string("S=") + c.text;
    if (command.size() > ZRK_MAX_COMMAND_CHARS) continue;
    driver().WRITECOMMAND(u"S", c.value);
    EXPECT_EQ(lastWrite(), frameHex(command)) << c.text;
  }
}

TEST_F(Commands, RepliesAreParsedLikeScanfInEveryLocale) {
  struct Case {
    const char *reply;
    float value;
  } cases[] = {{"1.2345\r", 1.2345f}, {"\r", 0.0f}, {"  -12.5e1xyz\r", -125.0f}, {"1,5\r", 1.0f}, {"2.0\r", 2.0f}};
  for (const Case &c : cases) {
    reply("GAIN?", c.reply);
    float value = 99.0f;
    EXPECT_EQ(driver().READCOMMAND(u"GAIN", &value), 0) << c.reply;
    EXPECT_EQ(floatBits(value), floatBits(c.value)) << c.reply;
  }
  reply("GAIN?", "1.2345\r");
  float value = 0;
  driver().READCOMMAND("GAIN", &value);
  uint8_t bytes[4];
  std::memcpy(bytes, &value, 4);
  EXPECT_EQ(bytesHex(bytes, 4), "19 04 9E 3F");
}

TEST_F(Commands, ReplySplitOverSeveralReadsIsJoined) {
  reply("GAIN?", "1.2345\r", 0, 3);
  float value = 0;
  EXPECT_EQ(driver().READCOMMAND(u"GAIN", &value), 0);
  EXPECT_EQ(value, 1.2345f);
  size_t reads = 0;
  for (const SimCall &r : simCalls("FT_Read"))
    if (r.count > 0) ++reads;
  EXPECT_GE(reads, 2u);
}

// The device's stream shares the receive queue with its replies: frames
// before a reply, behind its CR (as after "RST") and cut between reads.
TEST_F(Commands, RepliesAmongStreamFramesAreFoundAndTheFramesDelivered) {
  const auto f1 = frameBytes(1, 10.0f), f2 = frameBytes(2, 20.0f);
  const std::string one(f1.begin(), f1.end()), two(f2.begin(), f2.end());
  struct Case {
    const char *name;
    std::string bytes;
    uint32_t pieces;
  } cases[] = {{"frames before the reply", one + two + "2.5\r", 1},
               {"frames behind the CR", "2.5\r" + one + two, 1},
               {"frames on both sides, cut over reads", one + "2.5\r" + two, 4}};
  driver().INITIALISE(recordSample);
  for (const Case &c : cases) {
    clearReceived();
    reply("GAIN?", c.bytes, 0, c.pieces);
    float value = 0;
    EXPECT_EQ(driver().READCOMMAND(u"GAIN", &value), 0) << c.name;
    EXPECT_EQ(value, 2.5f) << c.name;
    // The reader leaves 50 bytes or fewer in the queue; nine more frames,
    // once the scripted bytes are all sent, bring out a frame the reply's
    // last read cut. The pieces leave the simulator a packet at a time;
    // under ThreadSanitizer its thread may take tens of milliseconds to
    // send the last.
    pauseMs(200);
    const auto filler = frameBytes(8, 0.0f);
    for (int i = 0; i < 9; ++i) sim().Push(1, filler.data(), 6);
    // Delivered with the device's calibration: gain 2, offset 0.5.
    EXPECT_TRUE(pumpUntil([] { return receivedCount() >= 11; }, 3000)) << c.name;
    const auto got = received();
    ASSERT_GE(got.size(), 2u) << c.name;
    EXPECT_EQ(got[0].channel, 1);
    EXPECT_EQ(got[0].value, 19.5f);
    EXPECT_EQ(got[1].channel, 2);
    EXPECT_EQ(got[1].value, 39.5f);
  }
}

// A reply the bridge hands over in pieces while device 1 streams at the
// line rate: stream frames come between the pieces, and the reply is the
// pieces joined, not its last one.
TEST_F(Commands, AReplyInPiecesAmongALineRateStreamIsJoined) {
  driver().INITIALISE(recordSample);
  ASSERT_EQ(sim().StreamStart(1, 15360, 0xFF, SIM_WAVE_SEQUENCE, 0), 0);
  for (uint32_t pieces : {2u, 5u, 8u}) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      reply("LEVEL?", "12.5\r", 0, pieces);
      float value = 0;
      EXPECT_EQ(driver().READCOMMAND(u"LEVEL", &value), 0) << pieces << " pieces";
      EXPECT_EQ(value, 12.5f) << pieces << " pieces, attempt " << attempt;
    }
  }
  sim().StreamStop(1);
}

// A byte with bit 7 inside a reply starts a frame that swallows the rest of
// it: that reply is spoiled, but the half frame ends with its exchange
// when no stream completes it.
TEST_F(Commands, AStrayStartByteSpoilsItsReplyOnly) {
  reply("A?", std::string("1\x85"
                          "5\r"));
  float value = 7.0f;
  EXPECT_EQ(driver().READCOMMAND(u"A", &value), -100);
  EXPECT_EQ(value, 7.0f);
  EXPECT_EQ(driver().READCOMMAND(u"GAIN", &value), 0);
  EXPECT_EQ(value, 2.0f) << "the next reply was taken for the rest of a frame";
}

// The calibration scales every sample: a reply without a number is no
// gain of 0, and one beyond a float's range no gain of infinity (every
// sample would be infinite or NaN). READCOMMAND's own answer to such a
// reply stays what the scan gives.
TEST_F(Commands, CalibrationRepliesWithoutAFiniteNumberAreFailedReads) {
  struct Case {
    const char *reply;
    float read;
  } cases[] = {{"abc\r", 0.0f}, {"1e39\r", INFINITY}, {"-1e39\r", -INFINITY}};
  for (const char *command : {"GAIN?", "OFFS?"}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(command) + " " + c.reply);
      driver().CLOSEPORT();
      sim().Reset();
      sim().AddDevice("ZRK");
      reply(command, c.reply);
      EXPECT_EQ(driver().OPENPORT(), -600);
      EXPECT_EQ(driver().CONFIGCAL(), -1);
      float value = 7.0f;
      const std::u16string name(command, command + 4);
      EXPECT_EQ(driver().READCOMMAND(name.c_str(), &value), 0);
      EXPECT_EQ(value, c.read);
      driver().CLOSEPORT();
    }
  }
}

TEST_F(Commands, ALateReplyOfATimedOutCommandIsNotTheNextOnes) {
  reply("TEMP?", "21.5\r", 900);
  float value = 7.0f;
  EXPECT_EQ(driver().READCOMMAND(u"TEMP", &value), -100);
  EXPECT_EQ(value, 7.0f);
  // The late reply waits in the queue, a stream frame behind it.
  ASSERT_TRUE(waitUntil([] { return sim().QueueBytes(1) >= 5; }, 2000));
  const auto frame = frameBytes(3, 1.0f);
  sim().Push(1, frame.data(), static_cast<uint32_t>(frame.size()));
  driver().INITIALISE(recordSample);
  EXPECT_EQ(driver().READCOMMAND(u"GAIN", &value), 0);
  EXPECT_EQ(value, 2.0f) << "GAIN? answered with TEMP?'s value";
  ASSERT_TRUE(pumpUntil([] { return receivedCount() >= 1; }, 3000)) << "the frame behind the late reply";
  EXPECT_EQ(received()[0].channel, 3);
}

TEST_F(Commands, RefusalLeavesTheValueAlone) {
  reply("GAIN?", "?\r");
  float value = 42.0f;
  EXPECT_EQ(driver().READCOMMAND(u"GAIN", &value), -400);
  EXPECT_EQ(value, 42.0f);
  EXPECT_EQ(driver().EXECUTECOMMAND(u"GAIN?"), -400);
}

TEST_F(Commands, AnyOtherCompleteReplyIsSuccess) {
  reply("X", "garbage\r");
  EXPECT_EQ(driver().EXECUTECOMMAND(u"X"), 0);
  reply("Y=1", "??\r");
  EXPECT_EQ(driver().WRITECOMMAND(u"Y", 1.0f), 0);
}

TEST_F(Commands, ReplyWithoutCarriageReturnTimesOutAfter800ms) {
  reply("GAIN?", "1.0\n");
  float value = 7.0f;
  // The tick count moves in steps of up to 16 ms; the deadline is timed
  // against the performance counter, as the driver times it.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(driver().READCOMMAND(u"GAIN", &value), -100);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, 790);
  EXPECT_LT(took, 2000);
  EXPECT_EQ(value, 7.0f);
}

TEST_F(Commands, ChunksOfHundredBytesAreNotPartOfAReply) {
  // 99 bytes in one read are a reply; 100 bytes are stream data. (The
  // bridge would hand them over in packets of 62.)
  sim().SetDelivery(1, SIM_DELIVERY_IMMEDIATE, 0);
  reply("A?", "5" + std::string(97, ' ') + "\r");
  float value = 0;
  EXPECT_EQ(driver().READCOMMAND(u"A", &value), 0);
  EXPECT_EQ(value, 5.0f);
  reply("B?", "6" + std::string(98, ' ') + "\r");
  value = 0;
  EXPECT_EQ(driver().READCOMMAND(u"B", &value), -100);
  EXPECT_EQ(value, 0.0f);
}

// Text of 100 bytes or more in one read is no part of a reply. Ending in CR
// it held whole replies (the one under way too, whose pieces came before
// it), and the next reply counts; cut before its CR, its rest may follow,
// and no reply is taken.
TEST_F(Commands, AfterADroppedReadTheNextReplyCountsUnlessTheDropWasCut) {
  const std::string whole = "6" + std::string(98, ' ') + "\r", cut(100, '6');
  struct Case {
    const char *name;
    std::vector<std::string> reads;
    intptr_t result;
    float value;
  } cases[] = {
      {"a whole reply dropped, then the reply", {whole, "5\r"}, 0, 5.0f},
      {"a reply split over the drop, then the reply", {"1.", whole, "5\r"}, 0, 5.0f},
      {"a cut text dropped, then its rest", {cut, "5\r"}, -100, 7.0f},
      {"a reply's piece, then a cut drop", {"1.", cut, "5\r"}, -100, 7.0f},
  };
  reply("B?", "", SIM_SILENT);
  for (const Case &c : cases) {
    sim().LogClear();
    float value = 7.0f;
    {
      AnswerInReads device(c.reads);
      EXPECT_EQ(driver().READCOMMAND(u"B", &value), c.result) << c.name;
    }
    EXPECT_EQ(value, c.value) << c.name;
    size_t reads = 0;
    for (const SimCall &r : simCalls("FT_Read"))
      if (r.count > 0) ++reads;
    EXPECT_EQ(reads, c.reads.size()) << c.name << ": a read took more than one piece";
  }
}

TEST_F(Commands, CommandsLongerThanTheRequestFieldAreNotSent) {
  const std::u16string fits(26, u'A');
  driver().EXECUTECOMMAND(fits.c_str());
  const auto writes = simCalls("FT_Write");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].args[0], 33u);
  EXPECT_EQ(writes[0].data[31], 0x0D);
  EXPECT_EQ(writes[0].data[32], 0x00);
  sim().LogClear();
  const std::u16string tooLong(27, u'A');
  EXPECT_EQ(driver().EXECUTECOMMAND(tooLong.c_str()), -200);
  float value = 3.0f;
  EXPECT_EQ(driver().READCOMMAND(std::u16string(26, u'A').c_str(), &value), -200) << "the '?' makes 27";
  EXPECT_EQ(value, 3.0f);
  EXPECT_EQ(simCalls("FT_Write").size(), 0u);
  EXPECT_NE(std::string(zrk_result_text(-200)).find("longer than 26 characters"), std::string::npos)
      << "a host's message names the over-long command";
}

// A character the wire's 8-bit text cannot carry exactly is not replaced
// by a look-alike or '?' (another command): the command gives -200 and
// nothing is sent. The request field's 26 characters are bytes on the
// wire. Windows-1252 (the code page of the test's Wine prefix) carries
// U+00E9 and U+00C4 in one byte each, and no omega, CJK or emoji; UTF-8
// (Linux) carries all of them in two to four bytes; neither carries a lone
// surrogate. (Each text begins with an ASCII letter: UTF-16 whose first
// character lies above U+00FF with a non-zero low byte reads as 8-bit.)
TEST_F(Commands, CommandsTheWireCannotCarryExactlyAreNotSent) {
#ifdef _WIN32
  ASSERT_EQ(GetACP(), 1252u) << "the cases are written for Windows-1252";
#endif
  const char16_t loneSurrogate[] = {u'A', 0xD800, u'B', 0};
  const auto times = [](int n, const std::string &s) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::optional<std::string> notSent;
  struct Case {
    const char *name;
    std::u16string command;
    std::optional<std::string> ansi, utf8;  // the command's bytes on the wire
  } cases[] = {
      {"e acute", u"A\u00E9", "A\xE9", "A\xC3\xA9"},
      {"omega", u"A\u03A9", notSent, "A\xCE\xA9"},
      {"CJK", u"A\u4E2D", notSent, "A\xE4\xB8\xAD"},
      {"emoji", u"A\U0001F600", notSent, "A\xF0\x9F\x98\x80"},
      {"lone surrogate", loneSurrogate, notSent, notSent},
      {"13 A umlauts", std::u16string(13, u'\u00C4'), times(13, "\xC4"), times(13, "\xC3\x84")},
      {"14 A umlauts", std::u16string(14, u'\u00C4'), times(14, "\xC4"), notSent},
      {"26 A umlauts", std::u16string(26, u'\u00C4'), times(26, "\xC4"), notSent},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    const std::optional<std::string> &wire = c.ansi;
#else
    const std::optional<std::string> &wire = c.utf8;
#endif
    sim().LogClear();
    const intptr_t result = driver().EXECUTECOMMAND(c.command.c_str());
    if (wire) {
      EXPECT_EQ(result, -400) << "the device knows no such command";
      EXPECT_EQ(lastWrite(), frameHex(*wire));
    } else {
      EXPECT_EQ(result, -200);
      EXPECT_EQ(simCalls("FT_Write").size(), 0u);
    }
  }
}

TEST_F(Commands, DeviceFailuresGiveMinus200) {
  sim().FailCall("FT_Write", 1, 1, SIM_FT_IO_ERROR);
  EXPECT_EQ(driver().EXECUTECOMMAND(u"RST"), -200);
  sim().FailCall("FT_Read", 1, 1, SIM_FT_INVALID_PARAMETER);
  float value = 5.0f;
  EXPECT_EQ(driver().READCOMMAND(u"GAIN", &value), -200);
  EXPECT_EQ(value, 5.0f);
  // A queue that cannot be asked (device 1 pulled during the command) ends
  // the exchange at once instead of at its deadline.
  sim().FailCall("FT_GetQueueStatus", 1, 0, SIM_FT_IO_ERROR);
  EXPECT_EQ(driver().READCOMMAND(u"GAIN", &value), -200);
  sim().ClearFaults();
  // The failed exchanges left their replies (or, when a read failed while
  // it took them, pieces of them) in the queue: command mode clears it, as
  // a host would.
  EXPECT_EQ(driver().COMMANDMODE(), 0);
  // FT_IO_ERROR on a read that returned bytes counts as a good read.
  sim().ReadStatus(1, 1, SIM_FT_IO_ERROR);
  EXPECT_EQ(driver().READCOMMAND(u"GAIN", &value), 0);
  EXPECT_EQ(value, 2.0f);
}

TEST_F(Commands, UnreadableArgumentsGiveMinus200AndSendNothing) {
  HostPages pages;
  // A pointer as it is, or bytes placed to end before the no-access page.
  struct Case {
    const char *name;
    const void *pointer;
    const char *edgeBytes;
    size_t edgeLength;
  } cases[] = {
      {"null", nullptr, nullptr, 0},
      {"small integer", reinterpret_cast<const void *>(1), nullptr, 0},
      {"no-access page", pages.base + pages.page, nullptr, 0},
      {"guard page", pages.base + 2 * pages.page, nullptr, 0},
      {"freed page", pages.freed, nullptr, 0},
      {"8-bit text running into a no-access page", nullptr, "GAIN", 4},
      {"one 8-bit character running into a no-access page", nullptr, "A", 1},
      // UTF-16 without its terminator: only a lone character and its zero
      // byte can be read as 8-bit text.
      {"UTF-16 running into a no-access page", nullptr, reinterpret_cast<const char *>(u"GAIN"), 8},
      {"UTF-16 with one zero byte before a no-access page", nullptr, reinterpret_cast<const char *>(u"GAIN"), 9},
      {"short UTF-16 running into a no-access page", nullptr, reinterpret_cast<const char *>(u"RST"), 6},
  };
  for (const Case &c : cases) {
    const void *command = c.edgeBytes ? pages.beforeNoAccess(c.edgeBytes, c.edgeLength) : c.pointer;
    float value = 7.0f;
    EXPECT_EQ(driver().EXECUTECOMMAND(command), -200) << c.name;
    EXPECT_EQ(driver().READCOMMAND(command, &value), -200) << c.name;
    EXPECT_EQ(driver().WRITECOMMAND(command, 1.0f), -200) << c.name;
    EXPECT_EQ(value, 7.0f) << c.name;
  }
  EXPECT_EQ(driver().READCOMMAND(u"GAIN", nullptr), -200);
  EXPECT_EQ(driver().READCOMMAND(u"GAIN", reinterpret_cast<float *>(pages.base + 3 * pages.page)), -200)
      << "a read-only value address";
  EXPECT_EQ(simCalls("FT_Write").size(), 0u);
  EXPECT_TRUE(pages.guardIntact()) << "the guard page was touched";
}

// A zero first byte with a non-zero one behind it is UTF-16 whose first
// character has a zero low byte. Taken for the empty command it would put
// device 1 into command mode and pass for success; it is refused, and the
// empty command proper still goes out.
TEST_F(Commands, Utf16CommandsBeginningWithAZeroLowByteAreRefused) {
  const char16_t cjk[] = {0x4E00, u'A', u'B', u'C', 0}, latin[] = {0x0100, 0}, surrogate[] = {0xDC00, u'X', 0},
                 fullWidth[] = {0xFF00, u'1', 0};
  for (const char16_t *command : {cjk, latin, surrogate, fullWidth}) {
    SCOPED_TRACE(static_cast<unsigned>(command[0]));
    float value = 7.0f;
    EXPECT_EQ(driver().EXECUTECOMMAND(command), -200);
    EXPECT_EQ(driver().READCOMMAND(command, &value), -200);
    EXPECT_EQ(driver().WRITECOMMAND(command, 1.0f), -200);
    EXPECT_EQ(value, 7.0f);
  }
  EXPECT_EQ(simCalls("FT_Write").size(), 0u);
  EXPECT_EQ(driver().EXECUTECOMMAND(u""), 0);
  EXPECT_EQ(lastWrite(), "21 30 30 31 3A 0D 00");
  const char empty8[] = {0, 0};
  EXPECT_EQ(driver().EXECUTECOMMAND(empty8), 0);
  EXPECT_EQ(lastWrite(), "21 30 30 31 3A 0D 00");
}

TEST_F(Commands, TextsEndingAtTheEdgeOfReadableMemoryAreSentWhole) {
  HostPages pages;
  struct Case {
    const char *name;
    const void *bytes;
    size_t length;
    const char *sent;
  } cases[] = {
      {"8-bit", "GAIN?", 6, "GAIN?"},
      {"UTF-16", u"GAIN?", 12, "GAIN?"},
      // Read as UTF-16 it would lack its terminator; 8-bit is the only fit.
      {"one 8-bit character", "A", 2, "A"},
  };
  for (const Case &c : cases) {
    sim().LogClear();
    driver().EXECUTECOMMAND(pages.beforeNoAccess(c.bytes, c.length));
    EXPECT_EQ(lastWrite(), frameHex(c.sent)) << c.name;
  }
}

TEST_F(Commands, WithoutDevice1NothingIsSent) {
  driver().CLOSEPORT();
  sim().LogClear();
  float value = 1.0f;
  EXPECT_EQ(driver().EXECUTECOMMAND(u"RST"), -200);
  EXPECT_EQ(driver().READCOMMAND(u"GAIN", &value), -200);
  EXPECT_EQ(driver().WRITECOMMAND(u"GAIN", 2.0f), -200);
  EXPECT_EQ(driver().CONFIGCAL(), -1);
  EXPECT_EQ(driver().COMMANDMODE(), -200);
  EXPECT_EQ(sim().LogCount(), 0u);
  EXPECT_EQ(value, 1.0f);
}

TEST_F(Commands, CommandModePurgesAroundTheEmptyCommand) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(driver().COMMANDMODE(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(95));
  std::vector<std::string> traffic;
  for (const SimCall &c : simLog()) {
    if (!std::strcmp(c.fn, "FT_Purge")) traffic.push_back("purge " + std::to_string(c.args[0]));
    if (!std::strcmp(c.fn, "FT_Write")) traffic.push_back("write " + writtenHex(c));
  }
  const std::vector<std::string> expected = {"purge 3", "write 21 30 30 31 3A 0D 00", "purge 3"};
  EXPECT_EQ(traffic, expected);
}

TEST_F(Commands, SettingsRoundTripThroughTheDevice) {
  EXPECT_EQ(driver().WRITECOMMAND(u"RATE", 250.0f), 0);
  float value = 0;
  EXPECT_EQ(driver().READCOMMAND(u"RATE", &value), 0);
  EXPECT_EQ(value, 250.0f);
}

// Host threads that send commands back to back, while device 1 streams,
// take turns: each gets a fair share of the exchanges instead of one
// thread taking the line again and again while the others wait the whole
// run for their first. A fair share is a third; a sixth leaves room for a
// loaded machine.
TEST_F(Commands, ThreadsSendingBackToBackTakeTurns) {
  driver().INITIALISE(recordSample);
  ASSERT_EQ(sim().StreamStart(1, 15360, 0xFF, SIM_WAVE_SEQUENCE, 0), 0);
  constexpr int THREADS = 3;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<int> done(THREADS, 0);
  std::vector<std::thread> senders;
  for (int t = 0; t < THREADS; ++t) {
    senders.emplace_back([&, t] {
      while (!stop.load()) {
        float value = 0;
        if (driver().READCOMMAND(u"GAIN", &value) != 0 || value != 2.0f) failures.fetch_add(1);
        ++done[t];
      }
    });
  }
  pumpMessages(2000);
  stop.store(true);
  for (std::thread &sender : senders) sender.join();
  sim().StreamStop(1);
  int total = 0;
  for (int n : done) total += n;
  EXPECT_GE(total, 30) << "hardly any exchange completed";
  for (int t = 0; t < THREADS; ++t) EXPECT_GE(done[t] * 6, total) << "thread " << t << " of " << ::testing::PrintToString(done);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(receivedCount(), 0u) << "the stream stopped";
}

}  // namespace
