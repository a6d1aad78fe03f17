/* minimal_host_linux.c - the least a host program does with the ZRK driver
 * on Linux: initialise, open, read the gain, take samples for two seconds,
 * close.
 *
 * Plain C against zarnik.h and libzarnik.so, from the top of the SDK:
 *   cc examples/minimal_host_linux.c $(pkg-config --cflags --libs zarnik) -o host
 * (with PKG_CONFIG_PATH=lib/pkgconfig), or through CMake's
 * find_package(Zarnik). Run it with libzarnik.so on the library search
 * path (LD_LIBRARY_PATH=lib) and FTDI's libftd2xx.so beside libzarnik.so
 * or on that path too; for the simulator add sim/ to LD_LIBRARY_PATH.
 */
#define _POSIX_C_SOURCE 200809L /* nanosleep under -std=c11 */
#include <stdatomic.h>
#include <stdio.h>
#include <time.h>

#include "zarnik.h"

static atomic_long samples;

/* Runs on a thread of the driver (on Linux in both callback modes); the
   next sample waits for it to return, so it only counts. */
static void onSample(int32_t channel, float value) {
  (void)channel;
  (void)value;
  atomic_fetch_add(&samples, 1);
}

static int failed(const char *what, intptr_t rc) {
  fprintf(stderr, "%s: %lld %s\n", what, (long long)rc, zrk_result_text(rc));
  return 1;
}

int main(void) {
  intptr_t rc;
  float gain = 0.0f;
  const struct timespec twoSeconds = {2, 0};

  printf("driver version %.1f\n", VERSION());
  INITIALISE(onSample);
  SETCROSSTHREADCALLBACK();
  rc = OPENPORT();
  if (rc != ZRK_OK) return failed("OPENPORT", rc);
  printf("devices: %lld\n", (long long)DEVICECOUNT());

  /* Replies share the line with the stream: pause the stream for the
     command (COMMANDMODE), then start it again (RST). Command texts are
     UTF-16 (u"..."): a wchar_t is 32 bits wide on Linux, and L"GAIN"
     would read as "G". */
  COMMANDMODE();
  rc = READCOMMAND(u"GAIN", &gain);
  EXECUTECOMMAND(u"RST");
  if (rc != ZRK_OK) {
    CLOSEPORT();
    return failed("READCOMMAND GAIN", rc);
  }
  printf("gain: %g\n", gain);

  nanosleep(&twoSeconds, NULL);
  printf("samples in 2 s: %ld\n", (long)atomic_load(&samples));
  CLOSEPORT();
  return atomic_load(&samples) > 0 ? 0 : 1;
}
