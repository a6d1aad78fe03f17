// DeviceLink: one device slot (1..4) and what the driver knows of its
// bridge and its byte stream. The record is defined here, below every
// layer that uses it; each layer works on its own part of it through its
// own functions, which take the link:
//
//   ports/slots.h         the D2XX handle, its lease, the queue generation
//   protocol/queue_turn.h the exchange's turn on the queue, the stream
//                         bytes an exchange read and hands over, the
//                         stream's position
//   stream/reader.h       the carried bytes of a cut frame and the buffer
//                         they wait in, the poll pacing
//   protocol/commands.h   the device's calibration (configCal)
//
// Nothing below the exports and the run's threads picks a device: they
// pass the link of the device they mean (deviceLink).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

// An exchange of 800 ms takes about 74 KB of frames at the line rate of
// 92,160 bytes/s, and the reader normally delivers them while it runs. This
// holds over ten seconds of the stream for a reader that is held up (a host
// thread that does not dispatch its messages); bytes beyond it are lost, as
// they would be in a full D2XX queue.
constexpr std::size_t HAND_OVER_BYTES = 1u << 20;

// The link's part that protocol/queue_turn.cpp keeps: who takes from the
// queue, and what passes from one taker to the other. Every field is zero
// at load (a record this large stays out of the module's file), and the
// lock is set up by initLinks.
struct LinkTurn {
  RwLock lock;
  bool exchangeRunning;
  // Where everything taken from the queue has left the stream: the two
  // counts of the protocol's zrk::StreamPosition (protocol/wire.h). Zero is
  // a queue that has just started.
  unsigned frameLeft;
  unsigned sinceStart;
  // The queue generation the fields above follow.
  std::uint32_t takenGeneration;
  std::size_t handOverStart;
  std::size_t handOverBytes;
  std::uint8_t handOver[HAND_OVER_BYTES];
};

// The most bytes one read of the stream takes from the queue.
constexpr std::uint32_t STREAM_READ_BYTES = 65535;

// The link's part that stream/reader.cpp keeps, zero at load like the
// turn.
struct LinkReader {
  // Bytes of a frame that the last read did not finish, at the front of
  // the buffer, and the queue generation they were read in.
  std::uint32_t carried;
  std::uint32_t carriedGeneration;
  // When a look at the queue last found the device busy (stream/reader.h's
  // streamPollIntervalMs).
  std::atomic<std::uint64_t> lastActivityMs;
  std::uint8_t receiveBuffer[STREAM_READ_BYTES];
};

struct DeviceLink {
  // 1..4, the device's place in the order D2XX listed the ZRK devices.
  int device = 0;
  // A shared lease held for each use of the handle, taken exclusively to
  // store, purge or close it (ports/slots.h); set up by initLinks.
  RwLock lease;
  // The D2XX handle, 64 bits on both builds (the 32-bit handle fills the
  // low half); 0 when the slot is empty.
  std::atomic<std::uint64_t> handle{0};
  // The times the receive queue started afresh (slots.h's queueGeneration).
  std::atomic<std::uint32_t> queueGeneration{0};
  // The device's calibration, from its "GAIN?" and "OFFS?" replies: the
  // reader scales each raw value as raw * gain - offset.
  std::atomic<float> gain{0.0f};
  std::atomic<float> offset{0.0f};
  // Frames a purge of the receive queue dropped (what it held, in whole
  // frames), for the reader to count and report; taken by it.
  std::atomic<std::uint64_t> purgedFrames{0};
  // Bumped by each start-up's "RST": the device's frames count from 0
  // again.
  std::atomic<std::uint32_t> startups{0};
  // The bridge's serial number and description as D2XX listed them when
  // the slot was opened (NUL-terminated; written and read under the API
  // lock).
  char serial[16] = {};
  char description[64] = {};
  LinkTurn turn;
  LinkReader reader;
};

// The link of device 1..4.
DeviceLink &deviceLink(int device);
// The link the current run reads first: its first stream device's.
DeviceLink &streamedLink();
// Runs use(link) for each link the run streams, device 1 first.
template <class Use>
void forEachStreamedLink(Use &&use);
std::uint32_t streamedDevices();

template <class Use>
void forEachStreamedLink(Use &&use) {
  const std::uint32_t devices = streamedDevices();
  for (int device = 1; device <= 4; ++device)
    if (devices & (1u << (device - 1))) use(deviceLink(device));
}
