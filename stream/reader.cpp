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

// A reply to a command is shorter than this; the callback modes' reader
// leaves such a queue to the command exchange.
constexpr DWORD MIN_STREAM_BYTES = 51;
constexpr DWORD MAX_READ_BYTES = STREAM_READ_BYTES;
static_assert(zrk::maxSamples(MAX_READ_BYTES) == STREAM_POLL_MAX_SAMPLES);

void noteQueueLook(DeviceLink &link, DWORD waiting, bool exchangeHolds) {
  if (waiting || exchangeHolds) noteStreamActivity(link);
}

// Bytes to ask for: no more than a single read may take, in whole frames
// so that an aligned stream stays aligned from read to read.
DWORD readSize(DWORD waiting) {
  const DWORD capped = std::min(waiting, MAX_READ_BYTES);
  return capped - capped % zrk::FRAME_BYTES;
}

// What the reader keeps of each link's stream between polls: the poll
// under way, the decoded samples of one read, the frame count and the fit
// of its send times.
struct LinkStream {
  std::atomic<bool> polling{false};
  // The start-up and the queue generation the count and the fit follow.
  std::uint32_t startups = 0;
  std::uint32_t generation = 0;
  std::uint64_t frameCount = 0;
  zrk::TimeFit fit{};
  zrk::RawSample decoded[zrk::maxSamples(MAX_READ_BYTES)];
  zrk::Sample scaled[zrk::maxSamples(MAX_READ_BYTES)];
};
LinkStream streams[MAX_DEVICES];

LinkStream &streamOf(const DeviceLink &link) { return streams[link.device - 1]; }

// A start-up counts the device's frames from 0 again; a purge drops what
// waited (counted, so that the count shows the gap, and reported); either
// breaks the line the times lie on. A reopen stores a new handle, which
// starts the queue afresh too, and its start-up follows.
void followQueueRestart(DeviceLink &link, LinkStream &stream, std::uint32_t generation, const SampleSink &sink) {
  const std::uint32_t startups = link.startups.load();
  if (startups != stream.startups) {
    stream.startups = startups;
    stream.frameCount = 0;
    link.purgedFrames.store(0);
    zrk::resetTimeFit(stream.fit);
  }
  if (generation == stream.generation) return;
  stream.generation = generation;
  zrk::resetTimeFit(stream.fit);
  const std::uint64_t purged = link.purgedFrames.exchange(0);
  if (!purged) return;
  stream.frameCount += purged;
  if (sink.note)
    sink.note({link.device, 0, static_cast<float>(ZRK_EVENT_PURGE), purged, monotonicSeconds()}, sink.context);
}

// Decodes one read and hands its samples on, as read in the delivery
// session given, with their counts and times. Samples of a read that a
// close overtook are dropped here. `arrival`: when the reader's own read
// of the queue returned, 0 when the poll read nothing itself (the frames
// an exchange handed over came earlier).
void processRead(DeviceLink &link, LinkStream &stream, const std::uint8_t *bytes, std::size_t n,
                 std::uint32_t session, double arrival, const SampleSink &sink) {
  const std::size_t found = zrk::decodeFrames(bytes, n, stream.decoded);
  if (!found) return;
  const std::uint64_t first = stream.frameCount;
  stream.frameCount += found;
  if (arrival > 0.0) zrk::addReadArrival(stream.fit, first + found - 1, arrival);
  if (!devicesOpen(g.run)) return;
  const float gain = link.gain.load(), offset = link.offset.load();
  for (std::size_t i = 0; i < found; ++i)
    stream.scaled[i] = {stream.decoded[i].channel, zrk::scaleSample(stream.decoded[i].raw, gain, offset)};
  sink.take({link.device, stream.scaled, found, first, zrk::currentLine(stream.fit), session}, sink.context);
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
bool pollOnce(DeviceLink &link, LinkStream &stream, const SampleSink &sink) {
  LinkReader &reader = link.reader;
  // Taken before the read: bytes read from a handle that a close is about
  // to replace belong to the session before it.
  const std::uint32_t session = g.run.deliverySession.load();
  std::uint8_t *bytes = reader.receiveBuffer;
  DWORD handed = 0;
  DWORD got = 0;
  double arrival = 0.0;
  d2xx::FT_STATUS status = d2xx::FT_OK;
  bool asked = true;
  withLease(link, [&](d2xx::FT_HANDLE handle) {
    const std::uint32_t generation = queueGeneration(link);
    followQueueRestart(link, stream, generation, sink);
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
    if (waiting < sink.minimumBytes) return;
    // The bytes before the read and the read together end on a frame
    // boundary.
    const DWORD before = carried + handed;
    const DWORD whole = readSize(waiting + before);
    if (whole <= before) return;
    const DWORD ask = whole - before;
    status = d2xx::FT_Read(handle, bytes + before, ask, &got);
    got = std::min(got, ask);
    arrival = monotonicSeconds();
    take.readFromQueue(bytes + before, got);
    if (status != d2xx::FT_OK && status != d2xx::FT_IO_ERROR) got = 0;
  });
  const bool readable = asked && (status == d2xx::FT_OK || status == d2xx::FT_IO_ERROR);
  const DWORD total = reader.carried + handed + got;
  if (total == reader.carried) return readable;
  const auto unfinished = static_cast<DWORD>(zrk::unfinishedFrameBytes(bytes, total));
  processRead(link, stream, bytes, total, session, got ? arrival : 0.0, sink);
  std::memmove(bytes, bytes + total - unfinished, unfinished);
  reader.carried = unfinished;
  return readable;
}

}  // namespace

bool pollStream(DeviceLink &link, const SampleSink &sink, bool *readFailed) {
  LinkStream &stream = streamOf(link);
  if (stream.polling.exchange(true, std::memory_order_acquire)) return false;
  const bool readable = pollOnce(link, stream, sink);
  if (readFailed) *readFailed = !readable;
  stream.polling.store(false, std::memory_order_release);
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
