// The queue sink: the run's reader thread puts device 1's samples into a
// driver-side queue that the host drains with READSAMPLES, a whole read at
// a time, and calls no callback. An event thread of the run follows device
// changes.
//
// The reader is the queue's one producer and the READSAMPLES caller its
// one consumer. They share no lock: a waiting READSAMPLES sleeps on an
// address that the reader bumps after a read that found it waiting.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stream/sample_queue.h"

// SETQUEUEMODE: sets up a queue that holds exactly `capacity` samples (0:
// the default of more than a minute at the line rate) and selects the
// queue mode for later start-ups. A queue set up earlier is replaced, with
// what it held. 0, or -200 for a negative capacity or when the memory
// cannot be had.
std::int32_t selectSampleQueue(std::int32_t capacity);

// The run's side (see sinks.h).
bool startQueueSink();
void endQueueSink();
void wakeQueueSink();

// READSAMPLES: moves up to max of the oldest samples into the two arrays,
// waiting up to timeoutMs (0 or less: no wait) for the first. The count, or
// -200 for null arrays, max < 1 or no queue. A call while another one runs
// takes nothing and returns 0 at once.
std::int32_t readQueuedSamples(std::int32_t *channels, float *values, std::int32_t max, std::int32_t timeoutMs);

// READBLOCK: the same read with every field of the entries; devices,
// counts and times may be null.
std::int32_t readQueuedBlock(std::int32_t *devices, std::int32_t *channels, float *values, std::int64_t *counts,
                             double *times, std::int32_t max, std::int32_t timeoutMs);

// An event of the stream (a device change), queued after everything queued
// so far; kept, in order, while the queue is full. Nothing without a queue.
void queueStreamEvent(const zrk::StreamEntry &event);

// INSERTMARKER: 0, or -200 without a queue.
std::int32_t insertMarker(std::int32_t code);

// LOSTSAMPLES: samples dropped by a full queue since the previous call.
std::uint64_t takeLostSamples();

// CLOSEPORT: a READSAMPLES waiting now returns with what it has.
void endQueueWaits();

// Unload: every wait ends and later calls do not wait; then, once no
// thread is inside (true when that happened in time), the queue's memory
// is released. A queue still in use stays for a later call.
void stopQueueDelivery();
bool releaseSampleQueue(unsigned timeoutMs);
