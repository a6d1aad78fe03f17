// The stream reader: polls device 1 every 3 ms and hands whole frames to
// the decoder, which delivers each sample to the event window.
#pragma once

#include <cstddef>
#include <cstdint>

// Starts the one reader of the process; later calls do nothing while it
// runs. Returns whether a reader runs.
bool startStreamReader();
// Waits (up to timeoutMs) for the reader to leave after stopRequested.
bool waitStreamReader(unsigned timeoutMs);
void closeStreamReader();

// Decodes one read and delivers its samples, as read in the delivery
// session given; resets the slot's offset.
void processRead(const std::uint8_t *bytes, std::size_t n, int slot, std::uint32_t session);
// Hands one sample to the event window and waits until it was handled,
// or until the stop.
void deliverSample(std::uint32_t session, std::int32_t channel, float value);
