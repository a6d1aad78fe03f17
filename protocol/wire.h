// Portable pieces of the command protocol with device 1: request frames,
// reply tests, the number scan of replies and the number text of settings.
// No Windows here: everything works on plain bytes and UTF-16 units so it
// can be tested and fuzzed natively.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zrk {

// The device's request field holds 32 characters: "!001:" + command + CR.
constexpr std::size_t REQUEST_FIELD_CHARS = 32;
constexpr std::size_t MAX_COMMAND_CHARS = REQUEST_FIELD_CHARS - 6;  // 26
// The frame adds the prefix, the CR and one zero byte to the command bytes.
constexpr std::size_t FRAME_OVERHEAD = 7;
constexpr std::size_t REQUEST_FIELD_BYTES = 64;

// Builds "!001:" + commandBytes + CR + 0x00 into out (REQUEST_FIELD_BYTES,
// zero-filled behind the frame). Returns the number of bytes to write
// (commandBytes.size() + 7), or 0 when the frame does not fit the field.
std::size_t buildRequestFrame(std::string_view commandBytes, std::uint8_t (&out)[REQUEST_FIELD_BYTES]);

// The reply text is the gathered bytes up to the first zero byte.
std::size_t replyTextLength(const std::uint8_t *reply, std::size_t n);
// A reply is complete once its text ends in CR.
bool replyComplete(const std::uint8_t *reply, std::size_t n);
// "?" CR is the device's refusal marker.
bool replyIsRefusal(const std::uint8_t *reply, std::size_t n);

// Bytes off the wire become one UTF-16 unit each, up to the first zero byte.
std::u16string bytesToWide(const std::uint8_t *bytes, std::size_t n);

// Host strings are looked at through this many bytes at most: anything
// longer is far beyond what a request field holds.
constexpr std::size_t HOST_TEXT_LIMIT = 4096;

// Host command text is 8-bit or UTF-16: a zero first byte means empty, a
// non-zero second byte means 8-bit (each byte one character, no code page),
// otherwise UTF-16 up to the first zero unit. `readable` is how many bytes
// from `arg` can be read (HOST_TEXT_LIMIT or more: no end in sight).
// Returns no text for a null argument and for one that meets the end of
// readable memory before its terminator, with one exception: a character
// and a zero byte before that end are the one-character 8-bit text, the
// only reading that fits. A text without a terminator within the limit is
// cut there; it is too long for any request field.
std::optional<std::u16string> hostTextToWide(const void *arg, std::size_t readable);

// C's "%f" scan with '.' as the decimal point in every locale: leading
// white space, optional sign, digits with at most one '.', optional
// exponent. Rounded once to single precision; 0.0 when no number is found.
float parseReplyNumber(std::u16string_view text);

// The number text of a written setting: "%.10f" of the value widened to
// double, trailing zeros and a bare point removed; "+Infinity", "-Infinity",
// "NaN"; zero of either sign gives "0".
std::string formatSettingNumber(float value);

}  // namespace zrk
