#include "protocol/wire.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace zrk {

namespace {

constexpr std::uint8_t CR = 0x0D;
constexpr std::uint8_t FRAME_START = 0x80;
constexpr std::uint8_t REQUEST_PREFIX[] = {'!', '0', '0', '1', ':'};

bool isScanSpace(char16_t c) {
  // The "C" locale's isspace set; the reply scan must not follow the
  // process locale.
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

bool isAsciiDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

}  // namespace

std::size_t buildRequestFrame(std::string_view commandBytes, std::uint8_t (&out)[REQUEST_FIELD_BYTES]) {
  std::memset(out, 0, sizeof out);
  const std::size_t total = commandBytes.size() + FRAME_OVERHEAD;
  if (commandBytes.size() > REQUEST_FIELD_BYTES - FRAME_OVERHEAD) return 0;
  std::uint8_t *p = out;
  std::memcpy(p, REQUEST_PREFIX, sizeof REQUEST_PREFIX);
  p += sizeof REQUEST_PREFIX;
  if (!commandBytes.empty()) std::memcpy(p, commandBytes.data(), commandBytes.size());
  p += commandBytes.size();
  *p = CR;
  // The terminating zero byte is already there from the fill.
  return total;
}

std::size_t replyTextLength(const std::uint8_t *reply, std::size_t n) {
  if (reply == nullptr) return 0;
  std::size_t len = 0;
  while (len < n && reply[len] != 0) ++len;
  return len;
}

bool replyComplete(const std::uint8_t *reply, std::size_t n) {
  const std::size_t len = replyTextLength(reply, n);
  return len > 0 && reply[len - 1] == CR;
}

bool replyIsRefusal(const std::uint8_t *reply, std::size_t n) {
  return replyTextLength(reply, n) == 2 && reply[0] == '?' && reply[1] == CR;
}

ByteKind takeByte(std::uint8_t b, StreamPosition &at) {
  if ((b & FRAME_START) != 0 && at.frameLeft != 1) {
    at.frameLeft = static_cast<unsigned>(FRAME_BYTES) - 1;
    at.sinceStart = static_cast<unsigned>(FRAME_BYTES);
    return ByteKind::Frame;
  }
  if (at.frameLeft > 0) {
    --at.frameLeft;
    return ByteKind::Frame;
  }
  if (at.sinceStart >= FRAME_BYTES - 1) {
    at.sinceStart = static_cast<unsigned>(FRAME_BYTES);
    return ByteKind::Text;
  }
  ++at.sinceStart;
  return b == 0 ? ByteKind::CutFrame : ByteKind::Text;
}

StreamPosition followFrames(const std::uint8_t *bytes, std::size_t n, StreamPosition at) {
  for (std::size_t i = 0; i < n; ++i) takeByte(bytes[i], at);
  return at;
}

std::size_t keepStaleFrames(const std::uint8_t *bytes, std::size_t n, StreamPosition &at, std::uint8_t *stream) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (takeByte(bytes[i], at) == ByteKind::Frame) stream[kept++] = bytes[i];
  return kept;
}

ReplyRead splitReplyRead(const std::uint8_t *bytes, std::size_t n, StreamPosition &at, std::uint8_t *reply,
                         std::size_t &replyLength, std::size_t replyCapacity, std::uint8_t *stream) {
  ReplyRead out{0, false, false, false};
  // The read's text goes behind the reply as it comes, and counts only if
  // the whole of it passes the size rule.
  std::size_t text = 0;
  std::uint8_t lastText = 0;
  bool inText = false;
  const auto replyEnds = [&] {
    return inText && text <= MAX_REPLY_TEXT && replyLength + text <= replyCapacity &&
           replyComplete(reply, replyLength + text);
  };
  std::size_t i = 0;
  for (; i < n; ++i) {
    StreamPosition next = at;
    const ByteKind kind = takeByte(bytes[i], next);
    if (kind == ByteKind::Frame && inText) {
      // A reply ends before a frame; "RST" answers right after a purge,
      // and the stream it starts follows its CR at once.
      if (replyEnds()) {
        out.complete = true;
        break;
      }
      if (inCutFrameRest(at)) {
        // A frame starts right behind the first bytes after a purge: they
        // were the rest of the frame the purge cut, and all the text so far.
        replyLength = 0;
        text = 0;
      }
    }
    at = next;
    if (kind == ByteKind::Frame) {
      stream[out.streamBytes++] = bytes[i];
      inText = false;
    } else if (kind == ByteKind::Text) {
      if (replyLength + text < replyCapacity) reply[replyLength + text] = bytes[i];
      ++text;
      lastText = bytes[i];
      inText = true;
    }
  }
  if (!out.complete) out.complete = replyEnds();
  if (text <= MAX_REPLY_TEXT && replyLength + text <= replyCapacity) {
    replyLength += text;
  } else {
    out.textDropped = true;
    if (lastText == CR)
      replyLength = 0;
    else
      out.replyCut = true;
  }
  for (; i < n; ++i) {
    takeByte(bytes[i], at);
    stream[out.streamBytes++] = bytes[i];
  }
  return out;
}

std::u16string bytesToWide(const std::uint8_t *bytes, std::size_t n) {
  const std::size_t len = replyTextLength(bytes, n);
  std::u16string text(len, u'\0');
  for (std::size_t i = 0; i < len; ++i) text[i] = bytes[i];
  return text;
}

std::optional<std::u16string> hostTextToWide(const void *arg, std::size_t readable) {
  if (arg == nullptr || readable == 0) return std::nullopt;
  const bool endInSight = readable < HOST_TEXT_LIMIT;
  const std::size_t n = endInSight ? readable : HOST_TEXT_LIMIT;
  const auto *bytes = static_cast<const std::uint8_t *>(arg);
  // An empty text is a zero byte with nothing readable behind it, or two
  // (the zero unit of UTF-16).
  if (bytes[0] == 0 && (n < 2 || bytes[1] == 0)) return std::u16string();
  // A zero byte with a non-zero one behind it is UTF-16 whose first
  // character has a zero low byte (U+0100, U+4E00, U+DC00): no 8-bit text
  // begins with its terminator. No command begins with such a character,
  // and the empty command it would pass for puts device 1 into command
  // mode, so it is refused.
  if (bytes[0] == 0) return std::nullopt;
  // A character whose second byte cannot be read ends in unreadable memory
  // whichever kind of text it starts.
  if (n < 2) return std::nullopt;

  if (bytes[1] != 0) {
    // 8-bit text: the byte value is the character (Latin-1 by accident of
    // numbering), not a conversion through the host's code page.
    const std::size_t len = replyTextLength(bytes, n);
    if (len == n && endInSight) return std::nullopt;
    return std::u16string(bytes, bytes + len);
  }

  // UTF-16 from a caller's buffer may sit at any address, so units are
  // copied out rather than read through a char16_t pointer.
  std::u16string text;
  for (std::size_t i = 0; i < n / 2; ++i) {
    std::uint16_t u;
    std::memcpy(&u, bytes + 2 * i, sizeof u);
    if (u == 0) return text;
    text.push_back(static_cast<char16_t>(u));
  }
  // No terminating unit before readable memory ends. Where it ends right
  // behind the first character and its zero byte, that can only be a
  // one-character 8-bit text; with more units before the end it is UTF-16
  // that runs into unreadable memory, and no text.
  if (endInSight) {
    if (n < 4) return std::u16string(1, bytes[0]);
    return std::nullopt;
  }
  return text;
}

float parseReplyNumber(std::u16string_view text) { return scanReplyNumber(text).value_or(0.0f); }

std::optional<float> scanReplyNumber(std::u16string_view text) {
  // Only the decimal form is taken. The "%f" scan would also take "inf",
  // "nan" and hexadecimal floats, but the device only ever sends decimal
  // numbers, so such a reply is treated as carrying no number.
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n && isScanSpace(text[i])) ++i;

  bool negative = false;
  if (i < n && (text[i] == u'+' || text[i] == u'-')) {
    negative = text[i] == u'-';
    ++i;
  }
  // from_chars takes no sign, so the match handed to it starts behind it;
  // negating afterwards is exact.
  const std::size_t bodyStart = i;

  std::size_t digits = 0;
  // Where the leading non-zero digit sits, to tell an overflow from an
  // underflow when from_chars reports the value out of range.
  bool seenNonZero = false;
  long long leadIntDigits = 0;  // integer digits from the first non-zero one
  long long fracLeadingZeros = 0;
  while (i < n && isAsciiDigit(text[i])) {
    if (seenNonZero || text[i] != u'0') {
      seenNonZero = true;
      if (leadIntDigits < (1LL << 40)) ++leadIntDigits;
    }
    ++digits;
    ++i;
  }
  if (i < n && text[i] == u'.') {
    ++i;
    while (i < n && isAsciiDigit(text[i])) {
      if (!seenNonZero) {
        if (text[i] != u'0') {
          seenNonZero = true;
        } else if (fracLeadingZeros < (1LL << 40)) {
          ++fracLeadingZeros;
        }
      }
      ++digits;
      ++i;
    }
  }
  if (digits == 0) return std::nullopt;
  const long long leadExp = leadIntDigits > 0 ? leadIntDigits - 1 : -(fracLeadingZeros + 1);

  long long exponent = 0;
  if (i < n && (text[i] == u'e' || text[i] == u'E')) {
    std::size_t j = i + 1;
    bool expNegative = false;
    if (j < n && (text[j] == u'+' || text[j] == u'-')) {
      expNegative = text[j] == u'-';
      ++j;
    }
    if (j < n && isAsciiDigit(text[j])) {
      while (j < n && isAsciiDigit(text[j])) {
        // Saturate: any exponent this large is far outside float range.
        if (exponent < (1LL << 40)) exponent = exponent * 10 + (text[j] - u'0');
        ++j;
      }
      if (expNegative) exponent = -exponent;
      i = j;
    }
    // An 'e' without digits behind it is not part of the number.
  }

  // Every matched unit is ASCII, so narrowing is exact. The copy is as long
  // as the match: the device's numbers are short, but a long digit string
  // must still round correctly rather than be cut at a fixed buffer.
  std::string ascii(i - bodyStart, '\0');
  for (std::size_t k = bodyStart; k < i; ++k) ascii[k - bodyStart] = static_cast<char>(text[k]);

  float value = 0.0f;
  const auto res = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars leaves value untouched here, unlike strtof, which gives
    // infinity on overflow and zero on underflow. The two cases lie about
    // eighty decades apart, so the sign of the leading digit's decimal
    // exponent is enough to tell them apart.
    const bool overflow = seenNonZero && leadExp + exponent >= 0;
    value = overflow ? std::numeric_limits<float>::infinity() : 0.0f;
  } else if (res.ec != std::errc{}) {
    value = 0.0f;
  }
  return negative ? -value : value;
}

std::string formatSettingNumber(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Infinity" : "-Infinity";
  if (value == 0.0f) return "0";

  // FLT_MAX in fixed notation is 39 digits; with sign, point and ten
  // decimals the longest text is 51 characters, so to_chars cannot run out
  // of room here.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, static_cast<double>(value), std::chars_format::fixed, 10);
  if (res.ec != std::errc{}) return {};
  std::size_t len = static_cast<std::size_t>(res.ptr - buf);
  if (std::memchr(buf, '.', len) != nullptr) {
    while (len > 0 && buf[len - 1] == '0') --len;
    if (len > 0 && buf[len - 1] == '.') --len;
  }
  return std::string(buf, len);
}

}  // namespace zrk
