#include <windows.h>

#include <algorithm>
#include <cstring>

#include "d2xx/d2xx.h"
#include "core/sysutil.h"
#include "core/trace.h"
#include "ports/slots.h"
#include "protocol/commands.h"
#include "protocol/wire.h"

namespace {

constexpr DWORD EXCHANGE_BUFFER_BYTES = 131072;
constexpr DWORD MAX_READ_BYTES = 65535;
// The stream reader takes data out only when more than 50 bytes wait, and a
// reply is short; a chunk of 100 bytes or more is stream data, not a reply.
constexpr DWORD MAX_REPLY_CHUNK = 99;

// The two buffers of one exchange, zero-filled, freed when it ends.
struct ExchangeBuffers {
  std::uint8_t *read = nullptr;
  std::uint8_t *reply = nullptr;
  ExchangeBuffers() {
    read = static_cast<std::uint8_t *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, EXCHANGE_BUFFER_BYTES));
    reply = static_cast<std::uint8_t *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, EXCHANGE_BUFFER_BYTES));
  }
  ~ExchangeBuffers() {
    if (read) HeapFree(GetProcessHeap(), 0, read);
    if (reply) HeapFree(GetProcessHeap(), 0, reply);
  }
  ExchangeBuffers(const ExchangeBuffers &) = delete;
  ExchangeBuffers &operator=(const ExchangeBuffers &) = delete;
};

enum class Pass { Read, NoDevice, ReadFailed };

// One polling pass: ask how much waits, read it, keep it if it is a reply
// chunk. The queue count of the previous pass stands when the query does
// not set it.
Pass pollOnce(d2xx::FT_HANDLE handle, DWORD &queued, ExchangeBuffers &buffers, DWORD &replyLength) {
  DWORD got = 0;
  d2xx::FT_STATUS status = d2xx::FT_OK;
  const bool present = withSlot(
      1,
      [&](d2xx::FT_HANDLE h) {
        d2xx::FT_GetQueueStatus(h, &queued);
        if (queued == 0) return;
        const DWORD ask = std::min(queued, MAX_READ_BYTES);
        status = d2xx::FT_Read(h, buffers.read, ask, &got);
        got = std::min(got, ask);
      },
      handle);
  if (!present) return Pass::NoDevice;
  if (status != d2xx::FT_OK && status != d2xx::FT_IO_ERROR) return Pass::ReadFailed;
  if (got >= 1 && got <= MAX_REPLY_CHUNK && replyLength + got <= EXCHANGE_BUFFER_BYTES) {
    std::memcpy(buffers.reply + replyLength, buffers.read, got);
    replyLength += got;
  }
  return Pass::Read;
}

std::int32_t exchange(std::u16string_view command, void *value) {
  const d2xx::FT_HANDLE handle = slotHandle(1);
  if (!handle) return CMD_DEVICE_ERROR;
  // A frame cut to the request field would reach the device without its CR:
  // a corrupted command. Such a command is not sent at all.
  if (command.size() > zrk::MAX_COMMAND_CHARS) return CMD_DEVICE_ERROR;

  std::uint8_t frame[zrk::REQUEST_FIELD_BYTES];
  const std::size_t frameBytes = zrk::buildRequestFrame(wideToAnsiBytes(command), frame);
  if (frameBytes == 0) return CMD_DEVICE_ERROR;

  ExchangeBuffers buffers;
  if (!buffers.read || !buffers.reply) return CMD_DEVICE_ERROR;

  d2xx::FT_STATUS written = d2xx::D2XX_MISSING;
  withSlot(
      1,
      [&](d2xx::FT_HANDLE h) {
        DWORD count = 0;
        written = d2xx::FT_Write(h, frame, static_cast<DWORD>(frameBytes), &count);
      },
      handle);
  if (written != d2xx::FT_OK) return CMD_DEVICE_ERROR;

  const std::uint64_t start = monotonicMs();
  DWORD queued = 0;
  DWORD replyLength = 0;
  for (;;) {
    const Pass pass = pollOnce(handle, queued, buffers, replyLength);
    if (pass != Pass::Read) return CMD_DEVICE_ERROR;
    if (monotonicMs() - start >= CMD_DEADLINE_MS) return CMD_TIMEOUT;
    sleepMs(1);
    if (zrk::replyComplete(buffers.reply, replyLength)) break;
  }
  if (zrk::replyIsRefusal(buffers.reply, replyLength)) return CMD_REJECTED;
  const float number = zrk::parseReplyNumber(zrk::bytesToWide(buffers.reply, replyLength));
  std::memcpy(value, &number, sizeof number);
  return CMD_OK;
}

}  // namespace

// The trace shows each exchange: the command as framed, the result and its
// time.
std::int32_t commandTransaction(std::u16string_view command, void *value) {
  if (!traceOn.load(std::memory_order_relaxed)) return exchange(command, value);
  const std::uint64_t start = monotonicMs();
  const std::int32_t result = exchange(command, value);
  std::string text = wideToAnsiBytes(command.substr(0, 64));
  for (char &c : text)
    if (c < 0x20 || c > 0x7E) c = '?';
  float number = 0.0f;
  if (result == CMD_OK) std::memcpy(&number, value, sizeof number);
  TRACE("exchange \"!001:%s\\r\" -> %d, value %g, %llu ms", text.c_str(), result, number,
        static_cast<unsigned long long>(monotonicMs() - start));
  return result;
}
