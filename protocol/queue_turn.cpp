#include "protocol/queue_turn.h"

#include <algorithm>
#include <cstring>

#include "platform/platform.h"
#include "protocol/wire.h"

namespace {

// An exchange of 800 ms takes about 74 KB of frames at the line rate of
// 92,160 bytes/s, and the reader normally delivers them while it runs. This
// holds over ten seconds of the stream for a reader that is held up (a host
// thread that does not dispatch its messages); bytes beyond it are lost, as
// they would be in a full D2XX queue.
constexpr std::size_t HAND_OVER_BYTES = 1u << 20;

RwLock turnLock = RW_LOCK_INIT;
bool exchangeRunning = false;
// After everything taken from the queue.
zrk::StreamPosition position;
std::uint32_t takenGeneration = 0;
std::uint8_t handOver[HAND_OVER_BYTES];
std::size_t handOverStart = 0;
std::size_t handOverBytes = 0;

// A purge, a close or a reopen starts the queue afresh: what the driver took
// from it before and has not delivered goes the way of what waited in the
// queue, and the next byte may be anywhere in a frame.
void followGeneration(std::uint32_t generation) {
  if (generation == takenGeneration) return;
  takenGeneration = generation;
  handOverStart = handOverBytes = 0;
  position = zrk::QUEUE_STARTED;
}

}  // namespace

zrk::StreamPosition beginExchangeTurn(std::uint32_t generation) {
  lockExclusive(turnLock);
  followGeneration(generation);
  exchangeRunning = true;
  const zrk::StreamPosition at = position;
  unlockExclusive(turnLock);
  return at;
}

void handOverStreamBytes(const std::uint8_t *bytes, std::size_t n) {
  lockExclusive(turnLock);
  n = std::min(n, HAND_OVER_BYTES - handOverBytes);
  while (n > 0) {
    const std::size_t end = (handOverStart + handOverBytes) % HAND_OVER_BYTES;
    const std::size_t piece = std::min(n, HAND_OVER_BYTES - end);
    std::memcpy(handOver + end, bytes, piece);
    handOverBytes += piece;
    bytes += piece;
    n -= piece;
  }
  unlockExclusive(turnLock);
}

void endExchangeTurn(zrk::StreamPosition at) {
  lockExclusive(turnLock);
  position = at;
  exchangeRunning = false;
  unlockExclusive(turnLock);
}

ReaderTake::ReaderTake(std::uint32_t generation) {
  lockExclusive(turnLock);
  followGeneration(generation);
}

ReaderTake::~ReaderTake() { unlockExclusive(turnLock); }

std::size_t ReaderTake::takeHandedOver(std::uint8_t *out, std::size_t room) {
  std::size_t taken = 0;
  while (taken < room && handOverBytes > 0) {
    const std::size_t piece = std::min({room - taken, handOverBytes, HAND_OVER_BYTES - handOverStart});
    std::memcpy(out + taken, handOver + handOverStart, piece);
    handOverStart = (handOverStart + piece) % HAND_OVER_BYTES;
    handOverBytes -= piece;
    taken += piece;
  }
  return taken;
}

bool ReaderTake::mayRead() const { return !exchangeRunning; }

bool ReaderTake::handedOverWaiting() const { return handOverBytes > 0; }

void ReaderTake::readFromQueue(const std::uint8_t *bytes, std::size_t n) {
  position = zrk::followFrames(bytes, n, position);
}
