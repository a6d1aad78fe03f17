// Portable pieces of the command protocol with a ZRK device: request frames,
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

// The device's request field holds 32 characters: "!001:" + command + CR,
// one byte each as they go on the wire.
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

// A device's receive queue carries stream frames and reply text mixed. A
// frame is a byte with bit 7 set and the five bytes after it; reply text is
// 7-bit, and the device never puts a frame inside a reply.
constexpr std::size_t FRAME_BYTES = 6;

// Where the bytes taken from the queue so far have left the stream: how
// many bytes the frame under way still lacks, and how many bytes the queue
// has given since its last fresh start (a purge or an open) with no frame
// start among them, counted up to FRAME_BYTES: from there on the rest of a
// cut frame is behind. Passed from read to read and from one taker of the
// queue to the other.
struct StreamPosition {
  unsigned frameLeft = 0;
  unsigned sinceStart = FRAME_BYTES;
};
// A purge or an open cuts the frame the device is sending: what follows
// may begin with up to five bytes of its rest.
constexpr StreamPosition QUEUE_STARTED{0, 0};
// Whether the bytes since the fresh start could all be the rest of a cut
// frame: no frame start yet and at most five of them.
inline bool inCutFrameRest(StreamPosition at) { return at.sinceStart < FRAME_BYTES; }

enum class ByteKind {
  Frame,
  Text,
  // A zero byte among the first bytes after a fresh start, before any frame
  // start: the data or padding of a frame the start cut (a reply holds no
  // zero byte, and would end at it).
  CutFrame,
};
// The kind of byte b, and the position after it. Bit 7 starts a frame
// anywhere but in a frame's last byte (padding, any value), so a start
// where data was due breaks off the frame before it.
ByteKind takeByte(std::uint8_t b, StreamPosition &at);
// The position after n more bytes of the stream.
StreamPosition followFrames(const std::uint8_t *bytes, std::size_t n, StreamPosition at);

// A read of 100 bytes of text or more is stream, not a reply.
constexpr std::size_t MAX_REPLY_TEXT = 99;

// Bytes that waited in the queue before a command was written: their text
// is the late reply of an earlier exchange and is dropped; their frames are
// copied to `stream` (room for n; it may be `bytes` itself). Returns the
// bytes copied.
std::size_t keepStaleFrames(const std::uint8_t *bytes, std::size_t n, StreamPosition &at, std::uint8_t *stream);

struct ReplyRead {
  std::size_t streamBytes;  // copied to stream
  bool complete;            // the reply ends in this read
  bool textDropped;         // text of this read did not join the reply
  bool replyCut;            // the dropped text stopped short of a CR
};
// One read of a command exchange. Its text joins the reply at
// reply[replyLength] when it holds 1 to MAX_REPLY_TEXT bytes. Otherwise it
// is dropped and textDropped says so. Dropped text that ends in CR held
// whole replies, the one under way included (its pieces before the drop
// belong to it): the reply starts afresh behind it, and a later reply
// counts. Dropped text that does not end in CR was cut, and its rest may
// follow: replyCut says so, and whatever completes the reply later is not
// the whole of it. The device
// sends a reply between frames, but the bridge's packets may split it and
// frames may come between its pieces, so every byte outside whole frames is
// reply text, whatever frames lie between, with one exception: the rest of
// the frame a purge cut (at most five bytes right after the fresh start,
// before the first frame start). The reply is complete once its text ends
// in CR at the end of a run of text (before a frame, or at the end of the
// read). Frames, and all that follows the reply's end in the read, are
// copied to `stream` (room for n; it may be `bytes` itself). The reply
// buffer holds replyCapacity bytes.
ReplyRead splitReplyRead(const std::uint8_t *bytes, std::size_t n, StreamPosition &at, std::uint8_t *reply,
                         std::size_t &replyLength, std::size_t replyCapacity, std::uint8_t *stream);

// Bytes off the wire become one UTF-16 unit each, up to the first zero byte.
std::u16string bytesToWide(const std::uint8_t *bytes, std::size_t n);

// Host strings are looked at through this many bytes at most: anything
// longer is far beyond what a request field holds.
constexpr std::size_t HOST_TEXT_LIMIT = 4096;

// Host command text is 8-bit or UTF-16: two zero bytes (or one at the end
// of readable memory) mean empty, a zero byte with a non-zero one behind it
// is UTF-16 whose first character is U+xx00 and gives no text, a non-zero
// second byte means 8-bit (each byte one character, no code page),
// otherwise UTF-16 up to the first zero unit. `readable` is how many bytes
// from `arg` can be read (HOST_TEXT_LIMIT or more: no end in sight).
// Returns no text for a null argument and for one that meets the end of
// readable memory before its terminator, with one exception: a character
// and a zero byte right before that end (at most one more byte behind them)
// are the one-character 8-bit text, the only reading that fits. A text
// without a terminator within the limit is cut there; it is too long for
// any request field.
std::optional<std::u16string> hostTextToWide(const void *arg, std::size_t readable);

// C's "%f" scan with '.' as the decimal point in every locale: leading
// white space, optional sign, digits with at most one '.', optional
// exponent. Rounded once to single precision; 0.0 when no number is found.
float parseReplyNumber(std::u16string_view text);
// The same scan; none when the text holds no number.
std::optional<float> scanReplyNumber(std::u16string_view text);

// The number text of a written setting: "%.10f" of the value widened to
// double, trailing zeros and a bare point removed; "+Infinity", "-Infinity",
// "NaN"; zero of either sign gives "0".
std::string formatSettingNumber(float value);

}  // namespace zrk
