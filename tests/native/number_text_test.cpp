// The number scan of replies and the number text of settings. Both must
// give the same results whatever locale the host process runs in.
#include "protocol/wire.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
float fromBits(std::uint32_t b) { return std::bit_cast<float>(b); }

std::u16string widen(const std::string &s) {
  std::u16string w(s.size(), u'\0');
  for (std::size_t i = 0; i < s.size(); ++i) w[i] = static_cast<unsigned char>(s[i]);
  return w;
}

std::string show(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    char buf[8];
    std::snprintf(buf, sizeof buf, c >= 0x20 && c < 0x7F ? "%c" : "\\u%04X", c);
    out += buf;
  }
  return out.size() > 80 ? out.substr(0, 80) + "..." : out;
}

bool decimalPointIsDot() { return std::strcmp(std::localeconv()->decimal_point, ".") == 0; }

// ---------------------------------------------------------- reply numbers

struct ParseCase {
  std::u16string text;
  std::uint32_t expected;  // compared bitwise, so -0 and +0 differ
  bool number = true;      // the text holds a number (its 0.0 is a value)
};

void expectParses(const ParseCase &c) {
  const float got = zrk::parseReplyNumber(c.text);
  EXPECT_EQ(bits(got), c.expected) << "text \"" << show(c.text) << "\" gave " << got << ", expected "
                                   << fromBits(c.expected);
  EXPECT_EQ(zrk::scanReplyNumber(c.text).has_value(), c.number) << "text \"" << show(c.text) << "\"";
}

TEST(ReplyNumber, ScanForms) {
  const ParseCase cases[] = {
      {u"1.2345\r", 0x3F9E0419},
      {u"\r", bits(0.0f), false},
      {u"", bits(0.0f), false},
      {u"  -12.5e1xyz\r", bits(-125.0f)},
      {u"\t\n\v\f\r 7", bits(7.0f)},
      {u"1,5\r", bits(1.0f)},
      {u"2.0\r", bits(2.0f)},
      {u".5", bits(0.5f)},
      {u"5.", bits(5.0f)},
      {u"-.25", bits(-0.25f)},
      {u"+3", bits(3.0f)},
      {u"-0", bits(-0.0f)},
      {u"007", bits(7.0f)},
      {u"1 2", bits(1.0f)},
      {u"1.2.3", bits(1.2f)},
      {u"12abc", bits(12.0f)},
      {u"1e5", bits(100000.0f)},
      {u"1E5", bits(100000.0f)},
      {u"2.5E-1", bits(0.25f)},
      {u"5e+1", bits(50.0f)},
      {u"1e5.5", bits(100000.0f)},
      {u"1e2e3", bits(100.0f)},
      // No number at all.
      {u".", bits(0.0f), false},
      {u"-", bits(0.0f), false},
      {u"+", bits(0.0f), false},
      {u"-.", bits(0.0f), false},
      {u".e5", bits(0.0f), false},
      {u"- 1", bits(0.0f), false},
      {u"+-1", bits(0.0f), false},
      {u"e5", bits(0.0f), false},
      {u"?\r", bits(0.0f), false},
      // An 'e' without digits is left behind.
      {u"1e", bits(1.0f)},
      {u"1e+", bits(1.0f)},
      {u"1e-", bits(1.0f)},
      {u"1e-x", bits(1.0f)},
      {u"1e 5", bits(1.0f)},
      // The decimal form only: scanf would take these, the device never
      // sends them.
      {u"inf", bits(0.0f), false},
      {u"-infinity", bits(0.0f), false},
      {u"nan", bits(0.0f), false},
      {u"NAN(1)", bits(0.0f), false},
      {u"0x10", bits(0.0f)},
      {u"0x1p3", bits(0.0f)},
  };
  for (const ParseCase &c : cases) expectParses(c);
}

TEST(ReplyNumber, OnlyAsciiCounts) {
  // Units above 0x7F whose low byte is a digit, sign, point, 'e' or space
  // must not be narrowed into one.
  const ParseCase cases[] = {
      {u"1\u0661", bits(1.0f)},                                         // Arabic-Indic one
      {u"\u0661", bits(0.0f), false},  {u"\uFF11", bits(0.0f), false},  // full-width one
      {u"\u0131", bits(0.0f), false},                                   // low byte '1'
      {u"2\u0135", bits(2.0f)},                                         // low byte '5'
      {u"\u01205", bits(0.0f), false},                                  // low byte ' '
      {u"\u00A05", bits(0.0f), false},                                  // no-break space is not white space
      {u"\u012D5", bits(0.0f), false},                                  // low byte '-'
      {u"1\u012E5", bits(1.0f)},                                        // low byte '.'
      {u"1\u01655", bits(1.0f)},                                        // low byte 'e'
      {u"1e\u0135", bits(1.0f)},
  };
  for (const ParseCase &c : cases) expectParses(c);
}

TEST(ReplyNumber, RangeAndRounding) {
  const std::uint32_t inf = bits(std::numeric_limits<float>::infinity());
  const ParseCase cases[] = {
      {u"1e99", inf},
      {u"-1e99", inf | 0x80000000u},
      {u"1e-99", bits(0.0f)},
      {u"-1e-99", bits(-0.0f)},
      {u"1e1000000000000000000000000", inf},
      {u"1e-1000000000000000000000000", bits(0.0f)},
      {u"0e1000000000000000000000000", bits(0.0f)},
      {u"0.000e99999", bits(0.0f)},
      {u"0.00000000000000000000000000000000000000000000000001e88", bits(1e38f)},
      {u"100000000000000000000000000000000000000000000000000e-88", bits(1e-38f)},
      // Subnormals come out as such, not flushed.
      {u"1e-40", bits(1e-40f)},
      {u"1.4e-45", 0x00000001},
      {u"7.1e-46", 0x00000001},
      {u"7e-46", bits(0.0f)},
      // FLT_MAX and the midpoint to the next binade, where it overflows.
      {u"3.4028234663852886e38", bits(FLT_MAX)},
      {u"3.4028235677973366e38", bits(FLT_MAX)},
      {u"3.4028235677973367e38", inf},
      // Just above the midpoint between 1 and the next float. Through
      // double this would round to the midpoint and then to even (1.0).
      {u"1.0000000596046447753906251", 0x3F800001},
      {u"1.000000059604644775390625", 0x3F800000},
  };
  for (const ParseCase &c : cases) expectParses(c);
}

TEST(ReplyNumber, LongDigitStrings) {
  const std::string midpoint = "1.000000059604644775390625";
  const std::string zeros(3000, '0');
  const ParseCase cases[] = {
      // The last digit, thousands of places in, decides the rounding.
      {widen(midpoint + zeros + "\r"), 0x3F800000},
      {widen(midpoint + zeros + "1\r"), 0x3F800001},
      {widen("1" + zeros + "e-3000\r"), bits(1.0f)},
      {widen("0." + zeros + "25e3001"), bits(2.5f)},
      {widen(std::string(5000, '9') + "e-5000"), bits(1.0f)},
      {widen("-" + std::string(4000, '7')), bits(-std::numeric_limits<float>::infinity())},
  };
  for (const ParseCase &c : cases) expectParses(c);
}

// strtof in the "C" locale is the reference for the decimal form: the same
// subject sequence as "%f" and a single correct rounding to float. The
// alphabet has no 'x', 'i' or 'n', so the hexadecimal, infinity and NaN
// forms strtof would also take cannot arise.
TEST(ReplyNumber, AgreesWithCLocaleStrtofOnRandomText) {
  ASSERT_TRUE(decimalPointIsDot());
  static const char alphabet[] = "0123456789012345678900000.....eeE++--  \t\r,y";
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<std::size_t> length(0, 28);
  std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
  int failures = 0;
  for (int i = 0; i < 200000 && failures < 10; ++i) {
    std::string s(length(rng), ' ');
    for (char &ch : s) ch = alphabet[pick(rng)];
    char *end = nullptr;
    float expected = std::strtof(s.c_str(), &end);
    if (end == s.c_str()) expected = 0.0f;  // no conversion: +0 whatever the C library says
    const float got = zrk::parseReplyNumber(widen(s));
    if (bits(got) != bits(expected)) {
      ++failures;
      ADD_FAILURE() << "\"" << s << "\": got " << got << ", strtof " << expected;
    }
  }
}

// -------------------------------------------------------- setting numbers

TEST(SettingNumber, Texts) {
  struct Case {
    float value;
    const char *expected;
  };
  const Case cases[] = {
      {1.5f, "1.5"},
      {2.0f, "2"},
      {100.0f, "100"},
      {-3.75f, "-3.75"},
      {0.5f, "0.5"},
      {0.1f, "0.1000000015"},
      {0.3f, "0.3000000119"},
      {12.345f, "12.345000267"},
      {0.001f, "0.001"},
      {1e-5f, "0.00001"},
      {1234567.875f, "1234567.875"},
      {16777216.0f, "16777216"},
      {1e10f, "10000000000"},
      {0.0f, "0"},
      {-0.0f, "0"},
      // Below the tenth decimal: "%.10f" leaves a zero, signed as the value.
      {1e-11f, "0"},
      {-1e-12f, "-0"},
      {std::numeric_limits<float>::denorm_min(), "0"},
      {-std::numeric_limits<float>::denorm_min(), "-0"},
      {1e-10f, "0.0000000001"},
      // Exact ties at the tenth decimal round to even, as printf does.
      {std::ldexp(1.0f, -11), "0.0004882812"},
      {std::ldexp(3.0f, -11), "0.0014648438"},
      {FLT_MAX, "340282346638528859811704183484516925440"},
      {-FLT_MAX, "-340282346638528859811704183484516925440"},
      {std::numeric_limits<float>::infinity(), "+Infinity"},
      {-std::numeric_limits<float>::infinity(), "-Infinity"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {fromBits(0xFFC00000), "NaN"},  // negative NaN
      {fromBits(0x7F800001), "NaN"},  // signalling NaN
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(zrk::formatSettingNumber(c.value), c.expected);
  }
}

std::string referenceSettingText(float value) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%.10f", static_cast<double>(value));
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s == "-0" && value == 0.0f ? "0" : s;
}

// Random bit patterns cover every binade. "%.10f" through snprintf in the
// "C" locale is the reference text; the text must also read back as the
// same float wherever ten decimals can hold it.
TEST(SettingNumber, MatchesPrintfAndReadsBackOnRandomFloats) {
  ASSERT_TRUE(decimalPointIsDot());
  std::mt19937 rng(77);
  int failures = 0;
  for (int i = 0; i < 200000 && failures < 10; ++i) {
    const float v = fromBits(static_cast<std::uint32_t>(rng()));
    if (!std::isfinite(v)) continue;
    const std::string text = zrk::formatSettingNumber(v);
    const std::string expected = referenceSettingText(v);
    const float back = zrk::parseReplyNumber(widen(text));
    // From 2^-9 up a float's neighbours lie further than twice the
    // rounding step of ten decimals, so the text identifies it; below, the
    // text is within its 5e-11 rounding plus half a float step.
    const bool exact = std::fabs(v) >= std::ldexp(1.0f, -9);
    const bool backOk = exact ? bits(back) == bits(v) : std::fabs(static_cast<double>(back) - v) <= 1e-10;
    if (text != expected || !backOk) {
      ++failures;
      ADD_FAILURE() << "bits " << std::hex << bits(v) << ": \"" << text << "\", printf \"" << expected
                    << "\", read back " << back;
    }
  }
}

// ----------------------------------------------------------------- locale

TEST(NumberText, IgnoresACommaDecimalLocale) {
  const char *names[] = {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8", "German_Germany.1252"};
  const char *active = nullptr;
  for (const char *name : names) {
    if (std::setlocale(LC_ALL, name) != nullptr && !decimalPointIsDot()) {
      active = name;
      break;
    }
  }
  if (active == nullptr) {
    std::setlocale(LC_ALL, "C");
    GTEST_SKIP() << "no comma-decimal locale available";
  }
  // The locale's own conversions really do use the comma here.
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  const bool commaActive = std::string(probe) == "1,5";

  const float parsedDot = zrk::parseReplyNumber(u"1.5\r");
  const float parsedComma = zrk::parseReplyNumber(u"1,5\r");
  const std::string text = zrk::formatSettingNumber(12.345f);
  const std::string half = zrk::formatSettingNumber(-1.5f);
  std::setlocale(LC_ALL, "C");

  EXPECT_TRUE(commaActive) << active;
  EXPECT_EQ(parsedDot, 1.5f);
  EXPECT_EQ(parsedComma, 1.0f);
  EXPECT_EQ(text, "12.345000267");
  EXPECT_EQ(half, "-1.5");
}

}  // namespace
