// Request frames, reply tests and the two text widenings of protocol/wire.h.
#include "protocol/wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string show(const std::u16string &s) {
  std::string out;
  for (char16_t c : s) {
    char buf[8];
    std::snprintf(buf, sizeof buf, c >= 0x20 && c < 0x7F ? "%c" : "\\u%04X", c);
    out += buf;
  }
  return out;
}

// ---------------------------------------------------------------- requests

TEST(RequestFrame, WrapsCommandInPrefixCrAndZeroFill) {
  std::uint8_t out[zrk::REQUEST_FIELD_BYTES];
  std::memset(out, 0xAA, sizeof out);
  ASSERT_EQ(zrk::buildRequestFrame("GAIN?", out), 12u);
  const Bytes head = {0x21, 0x30, 0x30, 0x31, 0x3A, 0x47, 0x41, 0x49, 0x4E, 0x3F, 0x0D, 0x00};
  EXPECT_EQ(Bytes(out, out + head.size()), head);
  for (std::size_t i = head.size(); i < sizeof out; ++i) EXPECT_EQ(out[i], 0) << "at " << i;
}

TEST(RequestFrame, LengthLimitsAndVerbatimBytes) {
  struct Case {
    std::size_t commandLength;
    std::size_t expected;
  };
  // 26 is the longest command the device's field holds; 57 is the longest
  // whose frame still fits the 64-byte buffer, terminator included.
  const Case cases[] = {{0, 7}, {1, 8}, {26, 33}, {57, 64}, {58, 0}, {200, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.commandLength);
    std::string command(c.commandLength, '\0');
    // High bytes and zeros go out as they are: the frame is bytes, not text.
    for (std::size_t i = 0; i < command.size(); ++i) command[i] = static_cast<char>("A\xE9\x00\x7F\xFF"[i % 5]);
    std::uint8_t out[zrk::REQUEST_FIELD_BYTES];
    std::memset(out, 0xAA, sizeof out);
    ASSERT_EQ(zrk::buildRequestFrame(command, out), c.expected);

    Bytes expected(zrk::REQUEST_FIELD_BYTES, 0);
    if (c.expected != 0) {
      std::memcpy(expected.data(), "!001:", 5);
      std::memcpy(expected.data() + 5, command.data(), command.size());
      expected[5 + command.size()] = 0x0D;
    }
    EXPECT_EQ(Bytes(out, out + sizeof out), expected);
  }
}

// ----------------------------------------------------------------- replies

TEST(Reply, TextLengthCompletionAndRefusal) {
  struct Case {
    const char *name;
    Bytes bytes;
    std::size_t n;  // bytes gathered so far; may be fewer than the buffer
    std::size_t length;
    bool complete;
    bool refusal;
  };
  const Case cases[] = {
      {"nothing", {}, 0, 0, false, false},
      {"refusal", {'?', 0x0D}, 2, 2, true, true},
      {"refusal, zero behind", {'?', 0x0D, 0, 'x', 0x0D}, 5, 2, true, true},
      {"refusal not yet whole", {'?', 0x0D}, 1, 1, false, false},
      {"question mark alone", {'?', 0}, 2, 1, false, false},
      {"CR CR", {'?', 0x0D, 0x0D}, 3, 3, true, false},
      {"space before", {' ', '?', 0x0D}, 3, 3, true, false},
      {"LF is not CR", {'?', 0x0A}, 2, 2, false, false},
      {"number", {'1', '.', '5', 0x0D}, 4, 4, true, false},
      {"number cut before CR", {'1', '.', '5', 0x0D}, 3, 3, false, false},
      {"bare CR", {0x0D}, 1, 1, true, false},
      {"zero first hides the rest", {0, '?', 0x0D}, 3, 0, false, false},
      {"CR then zero then junk", {'7', 0x0D, 0, '8'}, 4, 2, true, false},
      {"CR before the end", {'7', 0x0D, '8'}, 3, 3, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly n bytes on the heap, so a read past n is caught by ASan.
    Bytes gathered(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(c.n));
    const std::uint8_t *p = gathered.empty() ? nullptr : gathered.data();
    EXPECT_EQ(zrk::replyTextLength(p, c.n), c.length);
    EXPECT_EQ(zrk::replyComplete(p, c.n), c.complete);
    EXPECT_EQ(zrk::replyIsRefusal(p, c.n), c.refusal);
  }
}

TEST(Reply, BytesWidenByValueUpToZeroOrEnd) {
  const Bytes bytes = {'A', 0xE9, 0xFF, 0x80, 0x0D, 0x00, 'B'};
  EXPECT_EQ(zrk::bytesToWide(bytes.data(), bytes.size()), u"A\u00E9\u00FF\u0080\r");
  EXPECT_EQ(zrk::bytesToWide(bytes.data(), 2), u"A\u00E9");
  EXPECT_EQ(zrk::bytesToWide(bytes.data(), 0), u"");
  EXPECT_EQ(zrk::bytesToWide(nullptr, 0), u"");
}

// ------------------------------------------------- replies among frames

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

const Bytes F = {0x83, 0x00, 0x00, 0x00, 0x3F, 0x00};  // channel 1, -1.0
const Bytes G = {0xA2, 0x00, 0x00, 0x40, 0x3F, 0x00};  // channel 3, 1.5

TEST(QueueSplit, AnExchangeReadKeepsTheTextAndPassesFramesOn) {
  const zrk::StreamPosition going{}, started = zrk::QUEUE_STARTED;
  const auto inFrame = [](unsigned left) { return zrk::StreamPosition{left, zrk::FRAME_BYTES}; };
  const auto afterStart = [](unsigned bytes) { return zrk::StreamPosition{0, bytes}; };
  struct Case {
    const char *name;
    zrk::StreamPosition at;
    std::string replyBefore;
    Bytes read;
    std::string reply;
    Bytes stream;
    bool complete;
    unsigned frameLeftAfter;
    bool textDropped = false;
    bool replyCut = false;
  };
  const Case cases[] = {
      {"a reply alone, as without a stream", going, "", text("1.5\r"), "1.5\r", {}, true, 0},
      {"a reply joined over reads", going, "1.2", text("34\r"), "1.234\r", {}, true, 0},
      {"a CR inside text waits for more, as without a stream", going, "", text("7\r8"), "7\r8", {}, false, 0},
      {"a zero byte ends the text, as without a stream",
       going,
       "",
       text(std::string("7\0\r", 3)),
       std::string("7\0\r", 3),
       {},
       false,
       0},
      {"frames before the reply", going, "", cat({F, G, text("2.0\r")}), "2.0\r", cat({F, G}), true, 0},
      {"frames right behind the CR", going, "", cat({text("\r"), F, G}), "\r", cat({F, G}), true, 0},
      {"a frame cut at the end of the read", going, "", cat({text("\r"), F, Bytes(G.begin(), G.begin() + 2)}), "\r",
       cat({F, Bytes(G.begin(), G.begin() + 2)}), true, 4},
      {"a carried frame start completed first", inFrame(3), "", cat({Bytes(F.begin() + 3, F.end()), text("1\r")}),
       "1\r", Bytes(F.begin() + 3, F.end()), true, 0},
      // The bridge's packets split a reply, and the stream goes on between
      // its pieces.
      {"a reply's pieces join across a frame", going, "1.", cat({text("2"), F, text("5\r")}), "1.25\r", F, true, 0},
      {"pieces with frames between, in one read", going, "", cat({text("1"), F, text("2."), G, F, text("5\r"), G}),
       "12.5\r", cat({F, G, F, G}), true, 0},
      {"a piece that a frame follows waits for the rest", going, "", cat({text("12"), F}), "12", F, false, 0},
      {"what follows the CR goes to the stream", going, "", cat({text("7\r"), F, text("xy")}), "7\r",
       cat({F, text("xy")}), true, 0},
      // Text of 100 bytes or more is dropped. Ending in CR it held whole
      // replies, the one under way too: the next reply starts afresh. Cut
      // before its CR, its rest may follow, and must not pass for a reply.
      {"100 bytes of text add nothing", going, "", cat({F, text(std::string(99, ' ') + "\r")}), "", F, false, 0, true},
      {"100 bytes of text ending in CR end the reply under way", going, "5",
       cat({text(std::string(50, ' ')), F, text(std::string(49, ' ') + "\r")}), "", F, false, 0, true},
      {"100 bytes of text cut before their CR", going, "5", cat({F, text(std::string(100, '9'))}), "5", F, false, 0,
       true, true},
      {"the read's last text decides, frames between", going, "",
       cat({text(std::string(99, ' ') + "\r"), F, text("1.")}), "", F, false, 0, true, true},
      {"99 bytes of text are a reply", going, "", cat({F, text("5" + std::string(97, ' ') + "\r")}),
       "5" + std::string(97, ' ') + "\r", F, true, 0},
      {"an early start breaks a frame off", going, "", cat({Bytes(F.begin(), F.begin() + 2), G, text("\r")}), "\r",
       cat({Bytes(F.begin(), F.begin() + 2), G}), true, 0},
      {"padding with bit 7 is still padding", going, "", cat({Bytes(F.begin(), F.end() - 1), {0x85}, text("1\r")}),
       "1\r", cat({Bytes(F.begin(), F.end() - 1), {0x85}}), true, 0},
      {"frames only", inFrame(2), "", cat({Bytes(G.begin() + 4, G.end()), F}), "",
       cat({Bytes(G.begin() + 4, G.end()), F}), false, 0},
      // After a purge the rest of the frame the device was sending comes
      // first: its zeros are not text, and a frame start behind it shows
      // the rest of it was no text either.
      {"a purge's cut frame, then the reply",
       started,
       "",
       cat({{0x12, 0x00, 0x00}, text("\r")}),
       "\x12\r",
       {},
       true,
       0},
      {"a purge's cut frame, then frames", started, "", cat({{0x12, 0x34, 0x00}, F, text("2.0\r")}), "2.0\r", F, true,
       0},
      {"a purge's cut frame of five bytes", started, "", cat({{0x12, 0x34, 0x56, 0x78, 0x00}, F, text("2\r")}), "2\r",
       F, true, 0},
      // "RST" answers right after a purge, and its stream follows the CR.
      {"a reply right after a purge, frames behind it", started, "", cat({text("\r"), F}), "\r", F, true, 0},
      {"a purge's cut frame over two reads", afterStart(2), "\x12\x34", cat({{0x56}, F, text("1\r")}), "1\r", F, true,
       0},
      {"six bytes after a purge are more than a cut frame", started, "", cat({text("123456"), F, text("\r")}),
       "123456\r", F, true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes reply(256, 0);
    std::memcpy(reply.data(), c.replyBefore.data(), c.replyBefore.size());
    std::size_t replyLength = c.replyBefore.size();
    zrk::StreamPosition at = c.at;
    Bytes read = c.read;  // split in place, as the exchange does
    const zrk::ReplyRead r =
        zrk::splitReplyRead(read.data(), read.size(), at, reply.data(), replyLength, reply.size(), read.data());
    EXPECT_EQ(std::string(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(replyLength)), c.reply);
    EXPECT_EQ(Bytes(read.begin(), read.begin() + static_cast<std::ptrdiff_t>(r.streamBytes)), c.stream);
    EXPECT_EQ(r.complete, c.complete);
    EXPECT_EQ(r.complete, zrk::replyComplete(reply.data(), replyLength));
    EXPECT_EQ(at.frameLeft, c.frameLeftAfter);
    EXPECT_EQ(r.textDropped, c.textDropped);
    EXPECT_EQ(r.replyCut, c.replyCut);
  }
}

TEST(QueueSplit, TextBeforeTheWriteIsDroppedItsFramesKept) {
  zrk::StreamPosition at{2, zrk::FRAME_BYTES};
  Bytes read = cat({Bytes(G.begin() + 4, G.end()), text("21.5\r"), F, text("x"), Bytes(G.begin(), G.begin() + 3)});
  const std::size_t kept = zrk::keepStaleFrames(read.data(), read.size(), at, read.data());
  EXPECT_EQ(Bytes(read.begin(), read.begin() + static_cast<std::ptrdiff_t>(kept)),
            cat({Bytes(G.begin() + 4, G.end()), F, Bytes(G.begin(), G.begin() + 3)}));
  EXPECT_EQ(at.frameLeft, 3u);
  EXPECT_EQ(zrk::followFrames(G.data(), 4, zrk::StreamPosition{}).frameLeft, 2u);
}

// --------------------------------------------------------------- host text

TEST(HostText, EightBitAndUtf16AreToldApartByTheSecondByte) {
  const std::optional<std::u16string> none;
  struct Case {
    const char *name;
    Bytes bytes;
    std::size_t readable;
    std::optional<std::u16string> expected;
  };
  const Bytes gain8 = {'G', 'A', 'I', 'N', '?', 0};
  const Bytes gain16 = {'G', 0, 'A', 0, 'I', 0, 'N', 0, '?', 0, 0, 0};
  const Bytes endless(zrk::HOST_TEXT_LIMIT + 8, 'A');
  const Case cases[] = {
      {"8-bit", gain8, gain8.size(), u"GAIN?"},
      {"UTF-16", gain16, gain16.size(), u"GAIN?"},
      {"8-bit, no code page", {'C', 0xE9, 0}, 3, u"C\u00E9"},
      {"8-bit, high first byte", {0xE9, 'A', 0}, 3, u"\u00E9A"},
      {"UTF-16 beyond Latin-1 after the first unit", {'A', 0, 0xAC, 0x20, 0, 0}, 6, u"A\u20AC"},
      // U+0141 has a non-zero high byte, so its text looks 8-bit.
      {"UTF-16 starting with U+0141", {0x41, 0x01, 'B', 0, 0, 0}, 6, u"A\u0001B"},
      // A zero low byte first is UTF-16 beginning with U+xx00, never the
      // empty text: refused.
      {"UTF-16 starting with U+0100", {0x00, 0x01, 'B', 0, 0, 0}, 6, none},
      {"UTF-16 starting with U+4E00", {0x00, 0x4E, 'A', 0, 'B', 0, 'C', 0, 0, 0}, 10, none},
      {"UTF-16 starting with U+DC00", {0x00, 0xDC, 0, 0}, 4, none},
      {"U+FF00 at the end of readable memory", {0x00, 0xFF}, 2, none},
      {"zero first byte, a non-zero one behind", {0, 'A', 0}, 3, none},
      {"empty UTF-16", {0, 0}, 2, u""},
      {"empty UTF-16, more behind", {0, 0, 'A', 0}, 4, u""},
      {"zero first byte, nothing behind", {0}, 1, u""},
      // A one-character 8-bit command looks like UTF-16; it picks up the
      // units behind it up to a zero unit...
      {"one 8-bit character, more behind", {'A', 0, 'Z', 0, 0, 0}, 6, u"AZ"},
      // ...and where readable memory ends first, only the 8-bit reading
      // fits.
      {"one 8-bit character at the end", {'A', 0}, 2, u"A"},
      {"one 8-bit character, half a unit behind", {'A', 0, 'Z'}, 3, u"A"},
      // UTF-16 that runs into unreadable memory, with or without one zero
      // byte of its terminator, is no text: only a lone character fits the
      // 8-bit exception.
      {"UTF-16 without its end", gain16, 6, none},
      {"UTF-16 with half its terminator", gain16, 9, none},
      {"two UTF-16 units without their end", {'R', 0, 'S', 0}, 4, none},
      // Texts that run into unreadable memory.
      {"nothing readable", {'A', 'B', 0}, 0, none},
      {"one readable byte", {'A'}, 1, none},
      {"8-bit without its end", gain8, 3, none},
      {"8-bit ending just short of the limit", endless, zrk::HOST_TEXT_LIMIT - 1, none},
      // Without an end within the limit the text is cut there: far too long
      // for a request field either way.
      {"8-bit without an end within the limit", endless, endless.size(), std::u16string(zrk::HOST_TEXT_LIMIT, u'A')},
      {"8-bit readable just up to the limit", endless, zrk::HOST_TEXT_LIMIT,
       std::u16string(zrk::HOST_TEXT_LIMIT, u'A')},
  };
  for (const Case &c : cases) {
    // At an odd address too: callers' buffers carry no alignment promise,
    // and UBSan reports a misaligned char16_t read.
    for (std::size_t shift : {0u, 1u}) {
      SCOPED_TRACE(std::string(c.name) + (shift ? ", odd address" : ""));
      ASSERT_LE(c.readable, c.bytes.size());
      // Exactly `readable` bytes after the shift, so ASan catches any read
      // past the readable range.
      Bytes buffer(shift + c.readable);
      std::copy(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(c.readable),
                buffer.begin() + static_cast<std::ptrdiff_t>(shift));
      const auto got = zrk::hostTextToWide(buffer.data() + shift, c.readable);
      EXPECT_EQ(got, c.expected) << (got ? show(*got) : "no text");
    }
  }
  EXPECT_EQ(zrk::hostTextToWide(nullptr, 100), none);
}

}  // namespace
