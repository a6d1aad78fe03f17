/*
 * Shares a link's receive queue between command exchanges and the reader, with one lock over a
 * flag, the stream position and a ring of bytes. An exchange takes the lock only briefly, and its
 * flag keeps the reader off the queue in between; a reader's poll keeps the lock for ReaderTake's
 * whole life. Both start by matching this state to the queue generation.
 */
#include "protocol/queue_turn.h"

#include <algorithm>
#include <cstring>

#include "platform/platform.h"
#include "ports/slots.h"
#include "protocol/wire.h"

namespace {

zrk::StreamPosition position(const LinkTurn &turn) { return {turn.frameLeft, turn.sinceStart}; }

void setPosition(LinkTurn &turn, zrk::StreamPosition at) {
  turn.frameLeft = at.frameLeft;
  turn.sinceStart = at.sinceStart;
}

// A purge, a close or a reopen starts the queue afresh: what the driver took
// from it before and has not delivered goes the way of what waited in the
// queue, and the next byte may be anywhere in a frame.
void followGeneration(LinkTurn &turn, std::uint32_t generation) {
  if (generation == turn.takenGeneration) return;
  turn.takenGeneration = generation;
  turn.handOverStart = turn.handOverBytes = 0;
  setPosition(turn, zrk::QUEUE_STARTED);
}

}  // namespace

zrk::StreamPosition beginExchangeTurn(DeviceLink &link) {
  const std::uint32_t generation = queueGeneration(link);
  LinkTurn &turn = link.turn;
  lockExclusive(turn.lock);
  followGeneration(turn, generation);
  turn.exchangeRunning = true;
  const zrk::StreamPosition at = position(turn);
  unlockExclusive(turn.lock);
  return at;
}

void handOverStreamBytes(DeviceLink &link, const std::uint8_t *bytes, std::size_t n) {
  LinkTurn &turn = link.turn;
  lockExclusive(turn.lock);
  // What exceeds the free room is cut from the batch's tail, so the loop cannot overwrite waiting
  // bytes: with 1,048,570 waiting, 6 of 12 are kept.
  n = std::min(n, HAND_OVER_BYTES - turn.handOverBytes);
  while (n > 0) {
    const std::size_t end = (turn.handOverStart + turn.handOverBytes) % HAND_OVER_BYTES;
    // A piece stops at the array's end: 10 bytes at index 1,048,574 go in as 2 there and 8 at
    // index 0.
    const std::size_t piece = std::min(n, HAND_OVER_BYTES - end);
    std::memcpy(turn.handOver + end, bytes, piece);
    turn.handOverBytes += piece;
    bytes += piece;
    n -= piece;
  }
  unlockExclusive(turn.lock);
}

void endExchangeTurn(DeviceLink &link, zrk::StreamPosition at) {
  LinkTurn &turn = link.turn;
  lockExclusive(turn.lock);
  setPosition(turn, at);
  turn.exchangeRunning = false;
  unlockExclusive(turn.lock);
}

ReaderTake::ReaderTake(DeviceLink &link, std::uint32_t generation) : turn(link.turn) {
  lockExclusive(turn.lock);
  followGeneration(turn, generation);
}

ReaderTake::~ReaderTake() { unlockExclusive(turn.lock); }

std::size_t ReaderTake::takeHandedOver(std::uint8_t *out, std::size_t room) {
  std::size_t taken = 0;
  while (taken < room && turn.handOverBytes > 0) {
    const std::size_t piece = std::min({room - taken, turn.handOverBytes, HAND_OVER_BYTES - turn.handOverStart});
    std::memcpy(out + taken, turn.handOver + turn.handOverStart, piece);
    turn.handOverStart = (turn.handOverStart + piece) % HAND_OVER_BYTES;
    turn.handOverBytes -= piece;
    taken += piece;
  }
  return taken;
}

// The answer holds for the object's life, since beginExchangeTurn needs the same lock to set the
// flag.
bool ReaderTake::mayRead() const { return !turn.exchangeRunning; }

bool ReaderTake::handedOverWaiting() const { return turn.handOverBytes > 0; }

// Not for handed-over bytes: the position stored by endExchangeTurn already covers them.
void ReaderTake::readFromQueue(const std::uint8_t *bytes, std::size_t n) {
  setPosition(turn, zrk::followFrames(bytes, n, position(turn)));
}
