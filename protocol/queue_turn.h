// Device 1's receive queue carries command replies and stream frames mixed,
// often in the same USB packet. It has one taker at a time: a poll of the
// stream reader, or a command exchange for the whole of its run, so that a
// reply is never read by the reader and a frame never lost to a reply. The
// frames an exchange takes are handed over here; the reader decodes them in
// order, before anything it reads from the queue itself.
//
// Both sides also pass on how many bytes the frame under way still lacks
// (see zrk::takeFrameByte), so that a frame cut between two takers' reads
// is told from reply text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "d2xx/d2xx.h"

// Takes the queue for an exchange on `handle`, once a reader's read under
// way has finished; the reader leaves the queue alone until
// endExchangeTurn. Returns what the frame under way lacks.
unsigned beginExchangeTurn(d2xx::FT_HANDLE handle);
// Passes stream bytes the exchange took on to the reader, in order.
void handOverStreamBytes(const std::uint8_t *bytes, std::size_t n);
void endExchangeTurn(unsigned frameLeft);
// After an RX purge what comes next may start anywhere in a frame. (The
// stream bytes the driver had already taken are kept: a purge discards
// what waits in the queue.)
void queuePurged();

// One poll of the reader: holds the turn from construction to destruction,
// around the poll's D2XX calls only (never around a delivery).
struct ReaderTake {
  explicit ReaderTake(d2xx::FT_HANDLE handle);
  ~ReaderTake();
  ReaderTake(const ReaderTake &) = delete;
  ReaderTake &operator=(const ReaderTake &) = delete;

  // Moves up to `room` handed-over bytes to `out`; returns how many.
  std::size_t takeHandedOver(std::uint8_t *out, std::size_t room);
  // False while an exchange holds the queue.
  bool mayRead() const;
  // Records n bytes the reader read from the queue itself.
  void readFromQueue(const std::uint8_t *bytes, std::size_t n);
};
