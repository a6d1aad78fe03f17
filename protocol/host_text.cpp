/*
 * Checks host pointers through the platform before text is read or results written.
 */
#include "platform/platform.h"
#include "protocol/commands.h"
#include "protocol/wire.h"

std::optional<std::u16string> hostTextToWide(const void *argument) {
  return zrk::hostTextToWide(argument, readableHostBytes(argument, zrk::HOST_TEXT_LIMIT));
}

// Four bytes, as many as commandTransaction copies to its value.
bool hostValueWritable(void *value) { return hostBytesWritable(value, sizeof(float)); }

bool hostBytesWritable(void *p, std::size_t n) { return writableHostBytes(p, n); }
