#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "d2xx/d2xx.h"
#include "platform/platform.h"
#include "platform/trace.h"
#include "ports/slots.h"
#include "protocol/commands.h"
#include "protocol/queue_turn.h"
#include "protocol/wire.h"

namespace {

constexpr DWORD EXCHANGE_BUFFER_BYTES = 131072;
constexpr DWORD MAX_READ_BYTES = 65535;
// A queue that a stalled reader let fill is emptied in a few reads at most;
// the cap keeps a device that never stops sending from holding the write.
constexpr int MAX_STALE_READS = 16;
// A frame's six bytes leave the device back to back, and the bridge passes
// them on within its latency timer. A frame begun in what an exchange read
// and still unfinished this long after the last byte came is no frame of a
// stream: a stray start byte inside a reply, say. Left standing, it would
// take the first bytes of the next command's reply for its own.
constexpr std::uint64_t HALF_FRAME_STALE_MS = 100;

// The two buffers of one exchange, zero-filled, freed when it ends.
struct ExchangeBuffers {
  std::uint8_t *read = nullptr;
  std::uint8_t *reply = nullptr;
  ExchangeBuffers() {
    read = static_cast<std::uint8_t *>(std::calloc(EXCHANGE_BUFFER_BYTES, 1));
    reply = static_cast<std::uint8_t *>(std::calloc(EXCHANGE_BUFFER_BYTES, 1));
  }
  ~ExchangeBuffers() {
    std::free(read);
    std::free(reply);
  }
  ExchangeBuffers(const ExchangeBuffers &) = delete;
  ExchangeBuffers &operator=(const ExchangeBuffers &) = delete;
};

// The exchange holds its link's queue from before its write until it ends,
// on every path; the frames it reads meanwhile go on to the stream reader.
struct ExchangeTurn {
  DeviceLink &link;
  zrk::StreamPosition at;
  explicit ExchangeTurn(DeviceLink &link) : link(link), at(beginExchangeTurn(link)) {}
  ~ExchangeTurn() { endExchangeTurn(link, at); }
  ExchangeTurn(const ExchangeTurn &) = delete;
  ExchangeTurn &operator=(const ExchangeTurn &) = delete;
};

enum class Pass { Read, NoDevice, ReadFailed };

// Asks how much waits and reads it. The queue count of the previous pass
// stands when the query does not set it.
Pass readQueue(DeviceLink &link, d2xx::FT_HANDLE handle, DWORD &queued, std::uint8_t *buffer, DWORD &got) {
  d2xx::FT_STATUS asked = d2xx::FT_OK, status = d2xx::FT_OK;
  got = 0;
  const bool present = withLease(
      link,
      [&](d2xx::FT_HANDLE h) {
        // A queue that cannot be asked belongs to a device that went away
        // (unplugged: every call fails); waiting out the deadline for it
        // would only hold up the reopen behind this exchange.
        asked = d2xx::FT_GetQueueStatus(h, &queued);
        if (asked != d2xx::FT_OK || queued == 0) return;
        const DWORD ask = std::min(queued, MAX_READ_BYTES);
        status = d2xx::FT_Read(h, buffer, ask, &got);
        got = std::min(got, ask);
      },
      handle);
  if (!present) return Pass::NoDevice;
  if (asked != d2xx::FT_OK) return Pass::ReadFailed;
  if (status != d2xx::FT_OK && status != d2xx::FT_IO_ERROR) return Pass::ReadFailed;
  return Pass::Read;
}

// Whatever waits before the write was sent before it: the late reply of an
// exchange that timed out, which must not pass for this one's, and frames.
void dropStaleReplies(d2xx::FT_HANDLE handle, ExchangeBuffers &buffers, ExchangeTurn &turn) {
  for (int i = 0; i < MAX_STALE_READS; ++i) {
    DWORD queued = 0, got = 0;
    if (readQueue(turn.link, handle, queued, buffers.read, got) != Pass::Read || got == 0) return;
    handOverStreamBytes(turn.link, buffers.read, zrk::keepStaleFrames(buffers.read, got, turn.at, buffers.read));
    if (got == queued) return;
  }
}

// The reply as the polling passes gather it.
struct Reply {
  std::size_t length = 0;
  // Text that could not join it (a read with too much of it) and stopped
  // short of a CR: whatever completes it later is not the whole reply.
  // Dropped text that ends in CR held whole replies, and the exchange goes
  // on to the next.
  bool cut = false;
  bool dropped = false;
  std::uint64_t lastByteMs = 0;
};

// One polling pass: a read's text joins the reply, its frames go on to the
// stream.
Pass pollOnce(d2xx::FT_HANDLE handle, DWORD &queued, ExchangeBuffers &buffers, Reply &reply, ExchangeTurn &turn) {
  DWORD got = 0;
  const Pass pass = readQueue(turn.link, handle, queued, buffers.read, got);
  if (pass != Pass::Read || got == 0) return pass;
  reply.lastByteMs = monotonicMs();
  const zrk::ReplyRead split =
      zrk::splitReplyRead(buffers.read, got, turn.at, buffers.reply, reply.length, EXCHANGE_BUFFER_BYTES, buffers.read);
  if (split.textDropped) reply.dropped = true;
  if (split.replyCut) reply.cut = true;
  handOverStreamBytes(turn.link, buffers.read, split.streamBytes);
  return Pass::Read;
}

void dropStaleHalfFrame(const Reply &reply, ExchangeTurn &turn) {
  if (turn.at.frameLeft > 0 && monotonicMs() - reply.lastByteMs >= HALF_FRAME_STALE_MS) turn.at.frameLeft = 0;
}

// Bytes as the trace shows them: 7-bit text as it is, CR as \r, anything
// else as '?', at most 64 of them.
std::string traceable(const std::uint8_t *bytes, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n && i < 64; ++i) {
    const char c = static_cast<char>(bytes[i]);
    if (c == '\r')
      out += "\\r";
    else
      out += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return out;
}

// `command` is the command's bytes as they go on the wire; `replyText`,
// when given, gets the reply text the exchange collected.
std::int32_t exchange(DeviceLink &link, std::string_view command, void *value, bool *numberFound,
                      std::string *replyText) {
  const d2xx::FT_HANDLE handle = linkHandle(link);
  if (!handle) return CMD_DEVICE_ERROR;
  // A frame cut to the request field would reach the device without its CR:
  // a corrupted command. Such a command is not sent at all. The field holds
  // bytes, so the limit counts them: in UTF-8 (Linux) every character
  // beyond ASCII takes two to four.
  if (command.size() > zrk::MAX_COMMAND_CHARS) return CMD_DEVICE_ERROR;

  std::uint8_t frame[zrk::REQUEST_FIELD_BYTES];
  const std::size_t frameBytes = zrk::buildRequestFrame(command, frame);
  if (frameBytes == 0) return CMD_DEVICE_ERROR;

  ExchangeBuffers buffers;
  if (!buffers.read || !buffers.reply) return CMD_DEVICE_ERROR;

  ExchangeTurn turn(link);
  dropStaleReplies(handle, buffers, turn);

  d2xx::FT_STATUS written = d2xx::D2XX_MISSING;
  withLease(
      link,
      [&](d2xx::FT_HANDLE h) {
        DWORD count = 0;
        written = d2xx::FT_Write(h, frame, static_cast<DWORD>(frameBytes), &count);
      },
      handle);
  if (written != d2xx::FT_OK) return CMD_DEVICE_ERROR;

  const std::uint64_t start = monotonicMs();
  DWORD queued = 0;
  Reply reply;
  reply.lastByteMs = start;
  std::int32_t result = CMD_OK;
  for (;;) {
    if (pollOnce(handle, queued, buffers, reply, turn) != Pass::Read) {
      result = CMD_DEVICE_ERROR;
      break;
    }
    if (monotonicMs() - start >= CMD_DEADLINE_MS) {
      result = CMD_TIMEOUT;
      break;
    }
    sleepMs(1);
    // A cut reply is not taken; the exchange polls on to its deadline, so
    // that what is left of it does not pass for the next command's reply.
    if (zrk::replyComplete(buffers.reply, reply.length) && !reply.cut) break;
  }
  dropStaleHalfFrame(reply, turn);
  if (replyText)
    *replyText = traceable(buffers.reply, reply.length) +
                 (reply.cut ? " (cut)" : reply.dropped ? " (after a dropped read)" : "");
  if (result != CMD_OK) return result;
  if (zrk::replyIsRefusal(buffers.reply, reply.length)) return CMD_REJECTED;
  const std::optional<float> number = zrk::scanReplyNumber(zrk::bytesToWide(buffers.reply, reply.length));
  const float stored = number.value_or(0.0f);
  std::memcpy(value, &stored, sizeof stored);
  if (numberFound) *numberFound = number.has_value();
  return CMD_OK;
}

}  // namespace

// The trace shows each exchange: the command as framed, the reply text, the
// result and its time.
std::int32_t commandTransaction(DeviceLink &link, std::u16string_view command, void *value, bool *numberFound) {
  // A character the wire's 8-bit text cannot carry exactly would reach the
  // device as another one: another command, or none it knows. Such a
  // command is not sent.
  const std::optional<std::string> bytes = wideToSystemText(command);
  if (!bytes) {
    TRACE("exchange of %u characters -> %d: not carried exactly by the system's 8-bit text, nothing sent",
          static_cast<unsigned>(command.size()), CMD_DEVICE_ERROR);
    return CMD_DEVICE_ERROR;
  }
  if (!traceOn.load(std::memory_order_relaxed)) return exchange(link, *bytes, value, numberFound, nullptr);
  const std::uint64_t start = monotonicMs();
  std::string reply;
  const std::int32_t result = exchange(link, *bytes, value, numberFound, &reply);
  const std::string text = traceable(reinterpret_cast<const std::uint8_t *>(bytes->data()), bytes->size());
  float number = 0.0f;
  if (result == CMD_OK) std::memcpy(&number, value, sizeof number);
  TRACE("exchange \"!001:%s\\r\" -> %d, reply \"%s\", value %g, %llu ms", text.c_str(), result, reply.c_str(), number,
        static_cast<unsigned long long>(monotonicMs() - start));
  return result;
}
