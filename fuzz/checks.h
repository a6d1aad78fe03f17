// Invariants of the portable core on arbitrary input, shared by the
// libFuzzer targets (clang) and the bounded random harness (GCC). Each
// check aborts with a message on the first violation, which libFuzzer
// records as a crash together with the input.
#pragma once

#include "protocol/wire.h"
#include "stream/decoder.h"
#include "stream/sample_queue.h"
#include "stream/time_fit.h"

#include <algorithm>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace zrk::fuzz {

inline std::string hex(const std::uint8_t *data, std::size_t size) {
  std::string s;
  char buf[4];
  for (std::size_t i = 0; i < size && i < 64; ++i) {
    std::snprintf(buf, sizeof buf, "%02X ", data[i]);
    s += buf;
  }
  return s;
}

[[noreturn]] inline void fail(const char *what, const std::string &detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %s %s\n", what, detail.c_str());
  std::abort();
}

// The input is only formatted on failure: these run millions of times.
inline void require(bool ok, const char *what, const std::uint8_t *data = nullptr, std::size_t size = 0) {
  if (!ok) fail(what, hex(data, size));
}

inline void require(bool ok, const char *what, const std::string &detail) {
  if (!ok) fail(what, detail);
}

inline std::uint32_t floatBits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// The device's framing of one value, written independently of the decoder.
inline void encodeFrame(std::uint8_t (&frame)[FRAME_BYTES], std::int32_t channel, std::uint32_t valueBits,
                        std::uint8_t pad) {
  frame[0] = static_cast<std::uint8_t>(0x80 | ((channel - 1) << 4));
  for (int k = 0; k < 4; ++k) {
    const std::uint8_t b = static_cast<std::uint8_t>(valueBits >> (8 * k));
    if (b & 0x80) frame[0] = static_cast<std::uint8_t>(frame[0] | (1u << (3 - k)));
    frame[1 + k] = b & 0x7F;
  }
  frame[5] = pad;
}

// Input read as records of (channel byte, four value bytes, little-endian).
inline std::uint32_t recordBits(const std::uint8_t *rec) {
  std::uint32_t bits = 0;
  for (int k = 0; k < 4; ++k) bits |= static_cast<std::uint32_t>(rec[1 + k]) << (8 * k);
  return bits;
}

// The records framed the way the device frames them; the padding byte is
// whatever the record's first byte is, sync bit included.
inline std::vector<std::uint8_t> frameRecords(const std::uint8_t *data, std::size_t records) {
  std::vector<std::uint8_t> stream(records * FRAME_BYTES);
  for (std::size_t r = 0; r < records; ++r) {
    const std::uint8_t *rec = data + 5 * r;
    std::uint8_t frame[FRAME_BYTES];
    encodeFrame(frame, rec[0] % 8 + 1, recordBits(rec), rec[0]);
    std::memcpy(stream.data() + FRAME_BYTES * r, frame, FRAME_BYTES);
  }
  return stream;
}

// ------------------------------------------------------------ decodeFrames

inline void checkDecode(const std::uint8_t *data, std::size_t size) {
  std::vector<RawSample> out(maxSamples(size));
  const std::size_t count = decodeFrames(data, size, out.data());
  require(count <= size / FRAME_BYTES, "decode: more samples than n/6", data, size);

  // Every sample is a well-formed frame of the input, in input order and
  // without overlap: its first five bytes re-encode to bytes found there.
  std::size_t from = 0;
  for (std::size_t i = 0; i < count; ++i) {
    require(out[i].channel >= 1 && out[i].channel <= 8, "decode: channel outside 1..8", data, size);
    std::uint8_t frame[FRAME_BYTES];
    encodeFrame(frame, out[i].channel, floatBits(out[i].raw), 0);
    std::size_t at = from;
    while (at + FRAME_BYTES <= size && std::memcmp(data + at, frame, 5) != 0) ++at;
    require(at + FRAME_BYTES <= size, "decode: sample not backed by a frame in order", data, size);
    from = at + FRAME_BYTES;
  }

  // Read as records of (channel byte, four value bytes), the input framed
  // the way the device frames it must decode back exactly.
  const std::size_t records = size / 5;
  std::vector<std::uint8_t> stream = frameRecords(data, records);
  std::vector<RawSample> back(records);
  const std::size_t decoded = decodeFrames(stream.data(), stream.size(), back.data());
  require(decoded == records, "decode: framed records not all found", data, size);
  for (std::size_t r = 0; r < records; ++r) {
    const std::uint8_t *rec = data + 5 * r;
    require(back[r].channel == rec[0] % 8 + 1 && floatBits(back[r].raw) == recordBits(rec),
            "decode: framed record changed", data, size);
  }
}

// ------------------------------------------------------- reads cut anywhere

// The stream reader's handling of reads that end inside a frame: the bytes
// of the unfinished frame (unfinishedFrameBytes) are kept in front of the
// next read. A device's stream cut into reads at any points must then give
// exactly the samples of the stream decoded in one piece. The first input
// byte seeds the cut lengths; the rest are records as in checkDecode.
inline void checkSplitReads(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return;
  std::uint32_t cutSeed = data[0] * 2654435761u + 1;
  ++data;
  --size;
  const std::size_t records = size / 5;
  std::vector<std::uint8_t> stream = frameRecords(data, records);
  std::vector<RawSample> whole(records);
  const std::size_t expected = decodeFrames(stream.data(), stream.size(), whole.data());
  require(expected == records, "split: the whole stream does not decode");

  std::vector<std::uint8_t> buffer(stream.size() + FRAME_BYTES);
  std::vector<RawSample> out(maxSamples(buffer.size()));
  std::vector<RawSample> got;
  std::size_t carried = 0, at = 0;
  while (at < stream.size()) {
    cutSeed = cutSeed * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + (cutSeed >> 16) % 23);
    std::memcpy(buffer.data() + carried, stream.data() + at, n);
    at += n;
    const std::size_t total = carried + n;
    const std::size_t unfinished = unfinishedFrameBytes(buffer.data(), total);
    require(unfinished < FRAME_BYTES && unfinished <= total, "split: carried too much", data, size);
    const std::size_t found = decodeFrames(buffer.data(), total, out.data());
    got.insert(got.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(found));
    std::memmove(buffer.data(), buffer.data() + total - unfinished, unfinished);
    carried = unfinished;
  }
  require(got.size() == records, "split: a frame lost or doubled at a cut", data, size);
  for (std::size_t i = 0; i < records; ++i)
    require(got[i].channel == whole[i].channel && floatBits(got[i].raw) == floatBits(whole[i].raw),
            "split: a frame changed at a cut", data, size);
}

// ------------------------------------------------------ an exchange's reads

// A command exchange reads device 1's queue while the stream goes on: the
// reply arrives between whole frames, in pieces with frames between them
// (the device's own pacing, the bridge's packets), and the packets cut the
// bytes into reads anywhere. However it is cut, the reply must be found
// whole in the read that holds its CR, and the frames before, between and
// after its pieces must reach the stream exactly. Input: a seed for the
// piece and cut lengths, the reply's length, how many records come before
// it, the reply's bytes (made printable 7-bit text), then records as in
// checkDecode.
inline void checkExchangeReads(const std::uint8_t *data, std::size_t size) {
  if (size < 3) return;
  std::uint32_t cutSeed = data[0] * 2654435761u + 1;
  const auto nextCut = [&cutSeed] {
    cutSeed = cutSeed * 1103515245u + 12345u;
    return cutSeed >> 16;
  };
  const std::size_t textLength = std::min<std::size_t>(data[1] % MAX_REPLY_TEXT, size - 3);
  std::string text;
  for (std::size_t i = 0; i < textLength; ++i) text.push_back(static_cast<char>(0x20 + data[3 + i] % 95));
  text.push_back('\r');
  const std::uint8_t *recs = data + 3 + textLength;
  const std::size_t records = (size - 3 - textLength) / 5;
  const std::vector<std::uint8_t> frames = frameRecords(recs, records);
  // Up to four pieces; 0 to 2 frames between two of them.
  std::vector<std::uint8_t> wire;
  std::size_t frame = std::min<std::size_t>(data[2] % (records + 1), records);
  wire.insert(wire.begin(), frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(frame * FRAME_BYTES));
  const std::size_t pieces = 1 + nextCut() % 4;
  std::size_t sent = 0;
  for (std::size_t p = 0; p < pieces && sent < text.size(); ++p) {
    const std::size_t left = text.size() - sent;
    const std::size_t len = p + 1 == pieces ? left : std::min<std::size_t>(left, 1 + nextCut() % 8);
    wire.insert(wire.end(), text.begin() + static_cast<std::ptrdiff_t>(sent),
                text.begin() + static_cast<std::ptrdiff_t>(sent + len));
    sent += len;
    if (sent == text.size()) break;
    const std::size_t between = std::min<std::size_t>(nextCut() % 3, records - frame);
    wire.insert(wire.end(), frames.begin() + static_cast<std::ptrdiff_t>(frame * FRAME_BYTES),
                frames.begin() + static_cast<std::ptrdiff_t>((frame + between) * FRAME_BYTES));
    frame += between;
  }
  const std::size_t crAt = wire.size() - 1;
  wire.insert(wire.end(), frames.begin() + static_cast<std::ptrdiff_t>(frame * FRAME_BYTES), frames.end());

  std::vector<std::uint8_t> reply(wire.size() + 1), read, stream;
  std::size_t replyLength = 0, at = 0;
  StreamPosition position;
  bool complete = false;
  while (at < wire.size()) {
    const std::size_t n = std::min<std::size_t>(wire.size() - at, 1 + nextCut() % 80);
    const auto from = wire.begin() + static_cast<std::ptrdiff_t>(at);
    if (complete) {
      // The exchange is over: the reader takes the rest.
      stream.insert(stream.end(), from, from + static_cast<std::ptrdiff_t>(n));
    } else {
      read.assign(from, from + static_cast<std::ptrdiff_t>(n));
      const ReplyRead r =
          splitReplyRead(read.data(), n, position, reply.data(), replyLength, reply.size(), read.data());
      require(r.streamBytes <= n, "exchange: more stream than read", data, size);
      stream.insert(stream.end(), read.begin(), read.begin() + static_cast<std::ptrdiff_t>(r.streamBytes));
      require(r.complete == (at <= crAt && crAt < at + n), "exchange: the reply ends away from its CR", data, size);
      complete = r.complete;
    }
    at += n;
  }
  require(std::string(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(replyLength)) == text,
          "exchange: reply text changed", data, size);

  std::vector<RawSample> whole(records), got(maxSamples(stream.size()));
  decodeFrames(frames.data(), frames.size(), whole.data());
  const std::size_t found = decodeFrames(stream.data(), stream.size(), got.data());
  require(found == records, "exchange: a frame lost or doubled", data, size);
  for (std::size_t i = 0; i < records; ++i)
    require(got[i].channel == whole[i].channel && floatBits(got[i].raw) == floatBits(whole[i].raw),
            "exchange: a frame changed", data, size);
}

// ----------------------------------------------------- reply text, numbers

inline void checkNumberScan(std::u16string_view text) {
  const float v = parseReplyNumber(text);
  // Only the decimal form is read, so no text can produce a NaN, and a
  // text without an ASCII digit yields +0.
  require(!std::isnan(v), "parse: NaN");
  bool digit = false;
  for (char16_t c : text) digit = digit || (c >= u'0' && c <= u'9');
  if (!digit) require(floatBits(v) == 0, "parse: value without a digit");
}

inline void checkReplyText(const std::uint8_t *data, std::size_t size) {
  const std::size_t len = replyTextLength(data, size);
  require(len <= size && (len == size || data[len] == 0), "reply: text length");
  for (std::size_t i = 0; i < len; ++i) require(data[i] != 0, "reply: zero inside text");

  const bool complete = replyComplete(data, size);
  require(complete == (len > 0 && data[len - 1] == 0x0D), "reply: completion", data, size);
  const bool refusal = replyIsRefusal(data, size);
  require(refusal == (len == 2 && data[0] == '?' && data[1] == 0x0D), "reply: refusal", data, size);

  const std::u16string wide = bytesToWide(data, size);
  require(wide.size() == len, "reply: widened length");
  for (std::size_t i = 0; i < len; ++i) require(wide[i] == data[i], "reply: widened unit");
  checkNumberScan(wide);

  // strtof in the "C" locale reads the same decimal form. Texts with the
  // letters of its hexadecimal, infinity and NaN forms are left out, since
  // those are deliberately not numbers here.
  require(std::strcmp(std::localeconv()->decimal_point, ".") == 0, "reply: locale not C");
  const std::string narrow(reinterpret_cast<const char *>(data), len);
  if (narrow.find_first_of("xXiInN") == std::string::npos) {
    char *end = nullptr;
    float expected = std::strtof(narrow.c_str(), &end);
    // Without a conversion some C libraries (MinGW's) keep the sign of a
    // lone '-'; the reply scan gives +0 then.
    if (end == narrow.c_str()) expected = 0.0f;
    const float got = parseReplyNumber(wide);
    require(floatBits(got) == floatBits(expected), "parse: differs from C strtof", data, size);
  }
}

// ------------------------------------------------------------- host text

inline void checkHostText(const std::uint8_t *data, std::size_t size) {
  const std::optional<std::u16string> text = hostTextToWide(data, size);
  const std::size_t n = std::min(size, HOST_TEXT_LIMIT);
  const bool endInSight = size < HOST_TEXT_LIMIT;
  if (text) {
    for (char16_t c : *text) require(c != 0, "host text: zero unit inside", data, size);
    checkNumberScan(*text);
  }

  if (n == 0) {
    require(!text, "host text: nothing readable gave a text", data, size);
  } else if (data[0] == 0 && (n == 1 || data[1] == 0)) {
    require(text && text->empty(), "host text: not empty", data, size);
  } else if (data[0] == 0) {
    require(!text, "host text: U+xx00 first gave a text", data, size);
  } else if (n == 1) {
    require(!text, "host text: half a character gave a text", data, size);
  } else if (data[1] != 0) {
    const void *zero = std::memchr(data, 0, n);
    if (!zero && endInSight) {
      require(!text, "host text: 8-bit past the readable end", data, size);
      return;
    }
    const std::size_t len = zero ? static_cast<std::size_t>(static_cast<const std::uint8_t *>(zero) - data) : n;
    require(text && text->size() == len, "host text: 8-bit length", data, size);
    for (std::size_t i = 0; i < len; ++i) require((*text)[i] == data[i], "host text: 8-bit unit", data, size);
  } else {
    std::size_t len = 0;
    std::uint16_t u = 1;
    for (; len < n / 2; ++len) {
      std::memcpy(&u, data + 2 * len, sizeof u);
      if (u == 0) break;
    }
    if (u != 0 && endInSight) {
      if (n < 4)
        require(text && *text == std::u16string(1, data[0]), "host text: one 8-bit character", data, size);
      else
        require(!text, "host text: UTF-16 past the readable end", data, size);
      return;
    }
    require(text && text->size() == len, "host text: UTF-16 length", data, size);
    for (std::size_t i = 0; i < len; ++i) {
      std::memcpy(&u, data + 2 * i, sizeof u);
      require((*text)[i] == u, "host text: UTF-16 unit", data, size);
    }
  }
}

// -------------------------------------------------------- setting numbers

inline void checkSettingNumber(const std::uint8_t *data, std::size_t size) {
  std::uint8_t raw[4] = {0, 0, 0, 0};
  if (size > 0) std::memcpy(raw, data, size < 4 ? size : 4);
  float v;
  std::memcpy(&v, raw, sizeof v);
  const std::string text = formatSettingNumber(v);
  const std::string where = hex(raw, 4) + "-> \"" + text + "\"";

  if (std::isnan(v)) {
    require(text == "NaN", "format: NaN", where);
    return;
  }
  if (std::isinf(v)) {
    require(text == (v > 0 ? "+Infinity" : "-Infinity"), "format: infinity", where);
    return;
  }

  // -?digits, then optionally '.' and decimals not ending in '0'; at most
  // ten decimals and the 39 integer digits of FLT_MAX.
  std::size_t i = text.size() > 0 && text[0] == '-' ? 1 : 0;
  const std::size_t intStart = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  require(i > intStart && i - intStart <= 39, "format: integer part", where);
  if (i < text.size()) {
    require(text[i] == '.', "format: point", where);
    const std::size_t fracStart = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    require(i == text.size() && i > fracStart && i - fracStart <= 10 && text.back() != '0', "format: decimals", where);
  }
  if (v == 0.0f) {
    require(text == "0", "format: zero", where);
  } else {
    // "%.10f" of the C library in the "C" locale, trimmed the same way.
    char ref[80];
    int len = std::snprintf(ref, sizeof ref, "%.10f", static_cast<double>(v));
    while (len > 0 && ref[len - 1] == '0') --len;
    if (len > 0 && ref[len - 1] == '.') --len;
    const std::string reference(ref, static_cast<std::size_t>(len));
    require(text == reference, "format: differs from C printf", where + " vs " + reference);
  }

  const float back = parseReplyNumber(std::u16string(text.begin(), text.end()));
  const double d = v;
  const double err = std::fabs(static_cast<double>(back) - d);
  require(err <= 1e-10 || err <= 1e-9 * std::fabs(d), "format: does not read back", where);
  // From 2^-9 up the ten decimals identify the float.
  if (std::fabs(v) >= 0x1p-9f) require(floatBits(back) == floatBits(v), "format: does not read back exactly", where);
}

// ------------------------------------------------------------ sample queue

// The queue against a plain model, one operation per input byte after the
// first, which sets the capacity (1..64): bit 0 set pushes (b >> 1) samples,
// bits 1..0 = 00 pops up to (b >> 2), 10 takes the dropped count. The
// model keeps the oldest samples and drops what does not fit.
inline void checkSampleQueue(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return;
  const std::uint32_t capacity = data[0] % 64 + 1;
  std::vector<QueueEntry> slots(queueSlots(capacity));
  SampleQueue queue;
  const double epoch = 1000.0;
  initQueue(queue, slots.data(), capacity, epoch);
  std::deque<std::uint32_t> model;
  std::uint64_t modelDropped = 0;
  std::uint32_t next = 0;
  std::vector<StreamEntry> batch;
  for (std::size_t i = 1; i < size; ++i) {
    const std::uint8_t op = data[i];
    if (op & 1) {
      batch.clear();
      for (unsigned k = 0; k < (op >> 1); ++k, ++next)
        batch.push_back({static_cast<std::int32_t>(next % 5), static_cast<std::int32_t>(next % 9),
                         static_cast<float>(next), next, epoch + next * 1e-3});
      const std::size_t fits = std::min<std::size_t>(batch.size(), capacity - model.size());
      for (std::size_t k = 0; k < fits; ++k) model.push_back(static_cast<std::uint32_t>(batch[k].value));
      modelDropped += batch.size() - fits;
      require(pushEntries(queue, batch.data(), batch.size()) == fits, "queue: pushed count", data, size);
    } else if ((op & 2) == 0) {
      const std::size_t max = op >> 2;
      bool intact = true;
      const std::size_t got = popEntries(queue, max, [&](const StreamEntry &e) {
        if (model.empty()) return intact = false;
        const std::uint32_t expected = model.front();
        model.pop_front();
        intact = intact && e.value == static_cast<float>(expected) && e.count == expected &&
                 e.channel == static_cast<std::int32_t>(expected % 9) &&
                 e.device == static_cast<std::int32_t>(expected % 5) &&
                 std::abs(e.time - (epoch + expected * 1e-3)) < 1e-7;
        return true;
      });
      require(intact, "queue: entry out of order or changed", data, size);
      require(got == std::min(max, got + model.size()) && (got == max || model.empty()), "queue: popped count",
              data, size);
    } else {
      require(takeDropped(queue) == modelDropped, "queue: dropped count", data, size);
      modelDropped = 0;
    }
    require(queuedEntries(queue) == model.size(), "queue: queued count", data, size);
  }
}

// Reads for the send-time fit, three bytes each: the count's step (bit 7
// set: a jump of a thousand frames per unit, or with the step 0 a reset,
// or with all bits set a count back to the start), then the arrival's step
// in 2 us units, signed, so that reads may also come back in time. Whatever
// comes, the line stays finite with a positive period, and once the fit
// holds two reads the line lies under the read it took.
inline void checkTimeFit(const std::uint8_t *data, std::size_t size) {
  TimeFit fit{};
  std::uint64_t count = 0;
  double arrival = 1000.0;
  for (std::size_t i = 0; i + 3 <= size; i += 3) {
    const std::uint8_t step = data[i];
    const std::int16_t ticks = static_cast<std::int16_t>(data[i + 1] | (data[i + 2] << 8));
    arrival += ticks * 2e-6;
    if (step == 0x80) {
      resetTimeFit(fit);
      require(fit.used == 0 && currentLine(fit).period == LINE_FRAME_SECONDS, "time fit: reset", data, size);
      continue;
    }
    if (step == 0xFF) count = step & 1;
    else count += (step & 0x80) ? static_cast<std::uint64_t>(step & 0x7F) * 1000 : step;
    const bool known = fit.used > 0;
    const std::uint64_t before = fit.lastCount;
    addReadArrival(fit, count, arrival);
    const TimeLine line = currentLine(fit);
    require(std::isfinite(line.at) && std::isfinite(line.period) && line.period > 0, "time fit: line not finite",
            data, size);
    if (!known || count < before) {
      require(fit.used == 1 && line.count0 == count && line.at == arrival, "time fit: a fresh start", data, size);
    } else if (count > before && fit.offCount == 0 && fit.used >= 2) {
      require(frameTime(line, count) <= arrival - LINE_FRAME_SECONDS + 1e-6, "time fit: line above a read it took",
              data, size);
    }
  }
}

}  // namespace zrk::fuzz
