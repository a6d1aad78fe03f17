// A device's receive queue carries command replies and stream frames mixed,
// often in the same USB packet. It has one taker at a time: a poll of the
// stream reader, or a command exchange for the whole of its run, so that a
// reply is never read by the reader and a frame never lost to a reply. The
// frames an exchange takes are handed over here; the reader decodes them in
// order, before anything it reads from the queue itself.
//
// Both sides also pass on the stream's position (zrk::StreamPosition), so
// that a frame cut between two takers' reads is told from reply text. The
// hand-over and the position are the link's, and belong to one run of its
// queue (queueGeneration, ports/slots.h): a purge, a close or a reopen
// drops what was handed over and not yet taken, as it drops the queue's
// bytes, and the next byte may start anywhere in a frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ports/device_link.h"
#include "protocol/wire.h"

// Takes the link's queue for an exchange, once a reader's read under way
// has finished; the reader leaves the queue alone until endExchangeTurn.
// Returns the stream's position.
zrk::StreamPosition beginExchangeTurn(DeviceLink &link);
// Passes stream bytes the exchange took on to the reader, in order.
void handOverStreamBytes(DeviceLink &link, const std::uint8_t *bytes, std::size_t n);
void endExchangeTurn(DeviceLink &link, zrk::StreamPosition at);

// One poll of the reader: holds the turn from construction to destruction,
// around the poll's D2XX calls only (never around a delivery).
struct ReaderTake {
  // `generation`: the link's queue generation, read in the same lease.
  ReaderTake(DeviceLink &link, std::uint32_t generation);
  ~ReaderTake();
  ReaderTake(const ReaderTake &) = delete;
  ReaderTake &operator=(const ReaderTake &) = delete;

  // Moves up to `room` handed-over bytes to `out`; returns how many.
  std::size_t takeHandedOver(std::uint8_t *out, std::size_t room);
  // False while an exchange holds the queue.
  bool mayRead() const;
  // Whether handed-over bytes wait to be taken.
  bool handedOverWaiting() const;
  // Records n bytes the reader read from the queue itself.
  void readFromQueue(const std::uint8_t *bytes, std::size_t n);

 private:
  LinkTurn &turn;
};
