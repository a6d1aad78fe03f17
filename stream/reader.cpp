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
constexpr DWORD MAX_READ_BYTES = STREAM_READ_BYTES;
static_assert(zrk::maxSamples(MAX_READ_BYTES) == STREAM_POLL_MAX_SAMPLES);

// One poll at a time, of whichever link and on whichever thread: the
// decoded samples below belong to the poll under way.
std::atomic<bool> polling{false};

void noteQueueLook(DeviceLink &link, DWORD waiting, bool exchangeHolds) {
  if (waiting || exchangeHolds) noteStreamActivity(link);
}

// Bytes to ask for: no more than a single read may take, in whole frames
// so that an aligned stream stays aligned from read to read.
DWORD readSize(DWORD waiting) {
  const DWORD capped = std::min(waiting, MAX_READ_BYTES);
  return capped - capped % zrk::FRAME_BYTES;
}

// Decoded samples of one read, and the same scaled.
zrk::RawSample decoded[zrk::maxSamples(MAX_READ_BYTES)];
zrk::Sample scaled[zrk::maxSamples(MAX_READ_BYTES)];

// Decodes one read and hands its samples on, as read in the delivery
// session given. Samples of a read that a close overtook are dropped here.
void processRead(const DeviceLink &link, const std::uint8_t *bytes, std::size_t n, std::uint32_t session,
                 const SampleSink &sink) {
  const std::size_t found = zrk::decodeFrames(bytes, n, decoded);
  if (found && devicesOpen(g.run)) {
    const float gain = link.gain.load(), offset = link.offset.load();
    for (std::size_t i = 0; i < found; ++i)
      scaled[i] = {decoded[i].channel, zrk::scaleSample(decoded[i].raw, gain, offset)};
    sink.take(scaled, found, session, sink.context);
  }
}

// A read may return fewer bytes than asked (FT_Read does when its timeout
// runs out), and a read cut inside a frame would leave every later read
// cut inside a frame too, each losing the frame at its end. So the start
// of a frame that a read did not finish stays at the front of the link's
// buffer and the next read completes it. A frame that begins within the
// last five bytes is unfinished; the sync bit finds where it begins. The
// whole read is still decoded: the decoder leaves an unfinished frame
// alone, and a padding byte that happens to carry the sync bit belongs to
// a frame that is whole (carried on, it is skipped as a broken start). The
// carried bytes belong to the queue they were read from: after a purge, a
// close or a reopen they would join the next stream's first frame to a
// stale start.
//
// Behind the carried bytes come the frames a command exchange took from the
// queue, then, unless an exchange holds the queue now, what the reader reads
// itself: the order in which the device sent them.
//
// Returns false when the link's queue could not be asked or read.
bool pollOnce(DeviceLink &link, const SampleSink &sink) {
  LinkReader &reader = link.reader;
  // Taken before the read: bytes read from a handle that a close is about
  // to replace belong to the session before it.
  const std::uint32_t session = g.run.deliverySession.load();
  std::uint8_t *bytes = reader.receiveBuffer;
  DWORD handed = 0;
  DWORD got = 0;
  d2xx::FT_STATUS status = d2xx::FT_OK;
  bool asked = true;
  withLease(link, [&](d2xx::FT_HANDLE handle) {
    const std::uint32_t generation = queueGeneration(link);
    if (generation != reader.carriedGeneration) reader.carried = 0;
    reader.carriedGeneration = generation;
    const DWORD carried = reader.carried;
    ReaderTake take(link, generation);
    const DWORD room = readSize(MAX_READ_BYTES);
    handed = static_cast<DWORD>(take.takeHandedOver(bytes + carried, room - std::min(room, carried)));
    if (!take.mayRead()) {
      noteQueueLook(link, 0, true);
      return;
    }
    DWORD waiting = 0;
    asked = d2xx::FT_GetQueueStatus(handle, &waiting) == d2xx::FT_OK;
    noteQueueLook(link, waiting, false);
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
  const DWORD total = reader.carried + handed + got;
  if (total == reader.carried) return readable;
  const auto unfinished = static_cast<DWORD>(zrk::unfinishedFrameBytes(bytes, total));
  processRead(link, bytes, total, session, sink);
  std::memmove(bytes, bytes + total - unfinished, unfinished);
  reader.carried = unfinished;
  return readable;
}

}  // namespace

bool pollStream(DeviceLink &link, const SampleSink &sink, bool *readFailed) {
  if (polling.exchange(true, std::memory_order_acquire)) return false;
  const bool readable = pollOnce(link, sink);
  if (readFailed) *readFailed = !readable;
  polling.store(false, std::memory_order_release);
  return true;
}

// The same look at the queue as a poll's, under the same turn, without
// reading.
bool streamWaiting(DeviceLink &link) {
  bool waitingStream = false;
  withLease(link, [&](d2xx::FT_HANDLE handle) {
    ReaderTake take(link, queueGeneration(link));
    if (take.handedOverWaiting()) {
      waitingStream = true;
      return;
    }
    if (!take.mayRead()) {
      noteQueueLook(link, 0, true);
      return;
    }
    DWORD waiting = 0;
    d2xx::FT_GetQueueStatus(handle, &waiting);
    noteQueueLook(link, waiting, false);
    waitingStream = waiting >= MIN_STREAM_BYTES;
  });
  return waitingStream;
}

void noteStreamActivity(DeviceLink &link) {
  link.reader.lastActivityMs.store(monotonicMs(), std::memory_order_relaxed);
}

DWORD streamPollIntervalMs(const DeviceLink &link) {
  const std::uint64_t last = link.reader.lastActivityMs.load(std::memory_order_relaxed);
  const std::uint64_t now = monotonicMs();
  return now < last + STREAM_IDLE_AFTER_MS ? STREAM_POLL_MS : STREAM_IDLE_POLL_MS;
}
