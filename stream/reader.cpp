#include "stream/reader.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "d2xx/d2xx.h"
#include "core/background.h"
#include "core/state.h"
#include "core/sysutil.h"
#include "ports/slots.h"
#include "protocol/queue_turn.h"
#include "stream/decoder.h"
#include "stream/queue_delivery.h"

namespace {

constexpr DWORD POLL_MS = 3;
// A reply to a command is shorter than this; the reader leaves such a
// queue to the command exchange.
constexpr DWORD MIN_STREAM_BYTES = 51;
constexpr DWORD MAX_READ_BYTES = 65535;
constexpr DWORD RECEIVE_BUFFER_BYTES = 65537;
// How long one send of a sample waits for the window's thread before the
// reader looks at the stop again and sends once more.
constexpr UINT SEND_SLICE_MS = 100;

BackgroundTask readerTask;
// Wakes the background thread from its rest while no device is open: each
// start-up sets it, and so does the unload.
HANDLE readerWake = nullptr;

// One poll at a time, whichever thread runs it: the carried bytes, the
// buffer and the decoded samples below belong to the poll under way.
std::atomic<bool> polling{false};
// The default mode's wake-up posted and not yet taken by the window.
std::atomic<bool> wakePending{false};

// Bytes to ask for: no more than a single read may take, in whole frames
// so that an aligned stream stays aligned from read to read.
DWORD readSize(DWORD waiting, DWORD offset) {
  const DWORD capped = std::min(waiting, MAX_READ_BYTES - offset);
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
std::uint8_t receiveBuffer[RECEIVE_BUFFER_BYTES];

void processRead(const std::uint8_t *bytes, std::size_t n, std::uint32_t session, HWND window);

void pollOnce(HWND window) {
  std::uint8_t *buffer = receiveBuffer;
  const DWORD offset = g.readOffsets[1].load();
  // Taken before the read: bytes read from a handle that a close is about
  // to replace belong to the session before it.
  const std::uint32_t session = g.deliverySession.load();
  std::uint8_t *bytes = buffer + offset;
  DWORD handed = 0;
  DWORD got = 0;
  d2xx::FT_STATUS status = d2xx::D2XX_MISSING;
  withSlot(1, [&](d2xx::FT_HANDLE handle) {
    const std::uint32_t generation = slotQueueGeneration(1);
    if (generation != carriedGeneration) carried = 0;
    carriedGeneration = generation;
    ReaderTake take(generation);
    const DWORD room = readSize(MAX_READ_BYTES, offset);
    handed = static_cast<DWORD>(take.takeHandedOver(bytes + carried, room - std::min(room, carried)));
    if (!take.mayRead()) return;
    DWORD waiting = 0;
    d2xx::FT_GetQueueStatus(handle, &waiting);
    if (waiting < MIN_STREAM_BYTES) return;
    // The bytes before the read and the read together end on a frame
    // boundary.
    const DWORD before = carried + handed;
    const DWORD whole = readSize(waiting + before, offset);
    if (whole <= before) return;
    const DWORD ask = whole - before;
    status = d2xx::FT_Read(handle, bytes + before, ask, &got);
    got = std::min(got, ask);
    take.readFromQueue(bytes + before, got);
    if (status != d2xx::FT_OK && status != d2xx::FT_IO_ERROR) got = 0;
  });
  const DWORD total = carried + handed + got;
  if (total == carried) return;
  const auto unfinished = static_cast<DWORD>(zrk::unfinishedFrameBytes(bytes, total));
  processRead(bytes, total, session, window);
  std::memmove(bytes, bytes + total - unfinished, unfinished);
  carried = unfinished;
}

// The default mode: one look at device 1's queue, under the turn as a
// poll would take it, and a wake-up for the window's thread when a poll
// there would find something to deliver.
void watchOnce() {
  if (wakePending.load()) return;
  const HWND window = eventWindowHandle();
  if (!window) return;
  bool wake = false;
  withSlot(1, [&](d2xx::FT_HANDLE handle) {
    ReaderTake take(slotQueueGeneration(1));
    if (take.handedOverWaiting()) {
      wake = true;
      return;
    }
    if (!take.mayRead()) return;
    DWORD waiting = 0;
    d2xx::FT_GetQueueStatus(handle, &waiting);
    wake = waiting >= MIN_STREAM_BYTES;
  });
  if (!wake || wakePending.exchange(true)) return;
  if (!PostMessageW(window, STREAM_WAKE_MESSAGE, 0, 0)) wakePending.store(false);
}

bool tryPoll(HWND window) {
  if (polling.exchange(true, std::memory_order_acquire)) return false;
  pollOnce(window);
  polling.store(false, std::memory_order_release);
  return true;
}

// The background thread wakes every POLL_MS: in the queue mode a poll
// that took longer (a large backlog) is followed by the next at once, so
// that the backlog shrinks instead of growing by a whole period each time.
// In the cross-thread mode the event thread polls itself.
// Without device 1 (after CLOSEPORT, or while a reopen found none) the
// thread rests until the next start-up or the unload wakes it, so that a
// closed driver costs no CPU.
void readerLoop() {
  while (!g.stopRequested.load()) {
    if (!slotHandle(1)) {
      WaitForSingleObject(readerWake, INFINITE);
      continue;
    }
    const std::uint64_t began = monotonicMicros();
    {
      const int mode = g.runMode.load();
      if (mode == DELIVER_QUEUE)
        tryPoll(nullptr);
      else if (mode == DELIVER_CALLER_THREAD)
        watchOnce();
    }
    const std::uint64_t spentMs = (monotonicMicros() - began) / 1000u;
    if (spentMs < POLL_MS) sleepMs(static_cast<DWORD>(POLL_MS - spentMs));
  }
}

// Decoded samples of one read, and in the queue mode the same scaled; the
// reader is the only user.
zrk::RawSample decoded[zrk::maxSamples(MAX_READ_BYTES)];
zrk::Sample scaled[zrk::maxSamples(MAX_READ_BYTES)];

void queueRead(std::size_t found) {
  if (!g.portsOpen.load()) return;
  const float gain = g.gain.load(), offset = g.offset.load();
  for (std::size_t i = 0; i < found; ++i)
    scaled[i] = {decoded[i].channel, zrk::scaleSample(decoded[i].raw, gain, offset)};
  queueSamples(scaled, found);
}

}  // namespace

bool startStreamReader() {
  if (!readerWake) readerWake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!readerWake) return false;
  SetEvent(readerWake);
  if (readerTask.running.load()) return true;
  return startBackground(readerTask, readerLoop, "stream reader");
}

void wakeStreamReader() {
  if (readerWake) SetEvent(readerWake);
}

bool waitStreamReader(unsigned timeoutMs) { return waitBackground(readerTask, timeoutMs); }

void closeStreamReader() {
  closeBackground(readerTask);
  if (readerWake && !readerTask.running.load()) {
    CloseHandle(readerWake);
    readerWake = nullptr;
  }
}

void pollStream(HWND window) {
  wakePending.store(false);
  if (window && window == eventWindowHandle() && slotHandle(1)) tryPoll(window);
}

namespace {

// The send waits only a slice at a time, so that a window's thread that
// does not take it holds the poll no longer than the stop allows. A
// message the window's thread had not received when the slice ran out is
// taken off its queue unhandled, and sent again; one it is handling has
// claimed the sample. The window is the polling thread's own, so the send
// is a direct call of its procedure.
// The sample a send carries, by address: it lives as long as the driver,
// so even a copy of a message handled late reads a sample (and the guard
// lets only the claiming call read it). One poll at a time fills it.
SampleMail mailbox;

void sendUntilClaimed(HWND window, const SampleMail &mail) {
  const auto callback = reinterpret_cast<WPARAM>(g.hostCallback.load());
  const auto address = reinterpret_cast<LPARAM>(&mail);
  for (;;) {
    DWORD_PTR result = 0;
    if (SendMessageTimeoutW(window, SAMPLE_MESSAGE, callback, address, SMTO_NORMAL, SEND_SLICE_MS, &result)) return;
    if (g.stopRequested.load() || !guardPublished(g.deliveryGuard) || !IsWindow(window)) return;
  }
}

void deliverSample(std::uint32_t session, std::int32_t channel, float value, HWND window) {
  if (!takeGuard(g.deliveryGuard, g.stopRequested)) return;
  mailbox = SampleMail{session, channel, value};
  publishGuard(g.deliveryGuard);
  sendUntilClaimed(window, mailbox);
  // Unclaimed still: no procedure will handle this sample; take it back,
  // or the next one would wait for it.
  withdrawGuard(g.deliveryGuard);
}

// Decodes one read and delivers its samples, as read in the delivery
// session given; resets device 1's offset.
void processRead(const std::uint8_t *bytes, std::size_t n, std::uint32_t session, HWND window) {
  const std::size_t found = zrk::decodeFrames(bytes, n, decoded);
  if (!window) {
    queueRead(found);
  } else {
    for (std::size_t i = 0; i < found; ++i) {
      if (g.hostCallback.load() == nullptr || !g.portsOpen.load()) continue;
      deliverSample(session, decoded[i].channel, zrk::scaleSample(decoded[i].raw, g.gain.load(), g.offset.load()),
                    window);
    }
  }
  g.readOffsets[1].store(1);
}

}  // namespace
