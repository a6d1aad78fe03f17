#include "stream/reader.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "d2xx/d2xx.h"
#include "core/state.h"
#include "ports/slots.h"
#include "protocol/queue_turn.h"
#include "stream/decoder.h"

namespace {

// A reply to a command is shorter than this; the reader leaves such a
// queue to the command exchange.
constexpr DWORD MIN_STREAM_BYTES = 51;
constexpr DWORD MAX_READ_BYTES = 65535;

// One poll at a time, whichever thread runs it: the carried bytes, the
// buffer and the decoded samples below belong to the poll under way.
std::atomic<bool> polling{false};

// When a look at device 1 last found it busy: bytes in its queue, or a
// command exchange holding it.
std::atomic<std::uint64_t> lastActivityMs{0};

void noteQueueLook(DWORD waiting, bool exchangeHolds) {
  if (waiting || exchangeHolds) noteStreamActivity();
}

// Bytes to ask for: no more than a single read may take, in whole frames
// so that an aligned stream stays aligned from read to read.
DWORD readSize(DWORD waiting) {
  const DWORD capped = std::min(waiting, MAX_READ_BYTES);
  return capped - capped % zrk::FRAME_BYTES;
}

// A read may return fewer bytes than asked (FT_Read does when its timeout
// runs out), and a read cut inside a frame would leave every later read
// cut inside a frame too, each losing the frame at its end. So the start
// of a frame that a read did not finish stays at the front of the buffer
// and the next read completes it. A frame that begins within the last five
// bytes is unfinished; the sync bit finds where it begins. The whole read
// is still decoded: the decoder leaves an unfinished frame alone, and a
// padding byte that happens to carry the sync bit belongs to a frame that
// is whole (carried on, it is skipped as a broken start). The carried bytes
// belong to the queue they were read from: after a purge, a close or a
// reopen they would join the next stream's first frame to a stale start.
DWORD carried = 0;
std::uint32_t carriedGeneration = 0;

// Behind the carried bytes come the frames a command exchange took from the
// queue, then, unless an exchange holds the queue now, what the reader reads
// itself: the order in which the device sent them.
std::uint8_t receiveBuffer[MAX_READ_BYTES];

// Decoded samples of one read, and the same scaled.
zrk::RawSample decoded[zrk::maxSamples(MAX_READ_BYTES)];
zrk::Sample scaled[zrk::maxSamples(MAX_READ_BYTES)];

// Decodes one read and hands its samples on, as read in the delivery
// session given. Samples of a read that a close overtook are dropped here.
void processRead(const std::uint8_t *bytes, std::size_t n, std::uint32_t session, const SampleSink &sink) {
  const std::size_t found = zrk::decodeFrames(bytes, n, decoded);
  if (found && g.run.portsOpen.load()) {
    const float gain = g.run.gain.load(), offset = g.run.offset.load();
    for (std::size_t i = 0; i < found; ++i)
      scaled[i] = {decoded[i].channel, zrk::scaleSample(decoded[i].raw, gain, offset)};
    sink.take(scaled, found, session, sink.context);
  }
}

// Returns false when device 1's queue could not be asked or read.
bool pollOnce(const SampleSink &sink) {
  // Taken before the read: bytes read from a handle that a close is about
  // to replace belong to the session before it.
  const std::uint32_t session = g.run.deliverySession.load();
  std::uint8_t *bytes = receiveBuffer;
  DWORD handed = 0;
  DWORD got = 0;
  d2xx::FT_STATUS status = d2xx::FT_OK;
  bool asked = true;
  withLease(deviceLink(1), [&](d2xx::FT_HANDLE handle) {
    const std::uint32_t generation = queueGeneration(deviceLink(1));
    if (generation != carriedGeneration) carried = 0;
    carriedGeneration = generation;
    ReaderTake take(deviceLink(1), generation);
    const DWORD room = readSize(MAX_READ_BYTES);
    handed = static_cast<DWORD>(take.takeHandedOver(bytes + carried, room - std::min(room, carried)));
    if (!take.mayRead()) {
      noteQueueLook(0, true);
      return;
    }
    DWORD waiting = 0;
    asked = d2xx::FT_GetQueueStatus(handle, &waiting) == d2xx::FT_OK;
    noteQueueLook(waiting, false);
    if (waiting < MIN_STREAM_BYTES) return;
    // The bytes before the read and the read together end on a frame
    // boundary.
    const DWORD before = carried + handed;
    const DWORD whole = readSize(waiting + before);
    if (whole <= before) return;
    const DWORD ask = whole - before;
    status = d2xx::FT_Read(handle, bytes + before, ask, &got);
    got = std::min(got, ask);
    take.readFromQueue(bytes + before, got);
    if (status != d2xx::FT_OK && status != d2xx::FT_IO_ERROR) got = 0;
  });
  const bool readable = asked && (status == d2xx::FT_OK || status == d2xx::FT_IO_ERROR);
  const DWORD total = carried + handed + got;
  if (total == carried) return readable;
  const auto unfinished = static_cast<DWORD>(zrk::unfinishedFrameBytes(bytes, total));
  processRead(bytes, total, session, sink);
  std::memmove(bytes, bytes + total - unfinished, unfinished);
  carried = unfinished;
  return readable;
}

}  // namespace

bool pollStream(const SampleSink &sink, bool *readFailed) {
  if (polling.exchange(true, std::memory_order_acquire)) return false;
  const bool readable = pollOnce(sink);
  if (readFailed) *readFailed = !readable;
  polling.store(false, std::memory_order_release);
  return true;
}

// The same look at the queue as a poll's, under the same turn, without
// reading.
bool streamWaiting() {
  bool waitingStream = false;
  withLease(deviceLink(1), [&](d2xx::FT_HANDLE handle) {
    ReaderTake take(deviceLink(1), queueGeneration(deviceLink(1)));
    if (take.handedOverWaiting()) {
      waitingStream = true;
      return;
    }
    if (!take.mayRead()) {
      noteQueueLook(0, true);
      return;
    }
    DWORD waiting = 0;
    d2xx::FT_GetQueueStatus(handle, &waiting);
    noteQueueLook(waiting, false);
    waitingStream = waiting >= MIN_STREAM_BYTES;
  });
  return waitingStream;
}

void noteStreamActivity() { lastActivityMs.store(monotonicMs(), std::memory_order_relaxed); }

DWORD streamPollIntervalMs() {
  const std::uint64_t last = lastActivityMs.load(std::memory_order_relaxed);
  const std::uint64_t now = monotonicMs();
  return now < last + STREAM_IDLE_AFTER_MS ? STREAM_POLL_MS : STREAM_IDLE_POLL_MS;
}
