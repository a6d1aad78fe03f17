/* minimal_host.c - the least a host program does with the ZRK driver:
 * initialise, open, read the gain, take samples for two seconds, close.
 *
 * Plain C against zarnik.h and the driver's import library, from the top
 * of the SDK:
 *   x86_64-w64-mingw32-gcc examples/minimal_host.c -I include -L x64 -lZarnik64
 *   i686-w64-mingw32-gcc   examples/minimal_host.c -I include -L x86 -lZarnik32
 * Run it with the DLL in its folder, and ftd2xx.dll there or in System32.
 */
#include <stdio.h>
#include <windows.h>

#include "zarnik.h"

static volatile LONG samples;

/* Runs on a driver thread (cross-thread mode); the next sample waits for
   it to return, so it only counts. */
static void ZRK_CALL onSample(int32_t channel, float value) {
  (void)channel;
  (void)value;
  InterlockedIncrement(&samples);
}

static int failed(const char *what, intptr_t rc) {
  fprintf(stderr, "%s: %lld %s\n", what, (long long)rc, zrk_result_text(rc));
  return 1;
}

int main(void) {
  intptr_t rc;
  float gain = 0.0f;

  printf("driver version %.1f\n", VERSION());
  INITIALISE(onSample);
  /* Samples on a driver thread, so this program needs no message loop. */
  SETCROSSTHREADCALLBACK();
  rc = OPENPORT();
  if (rc != ZRK_OK) return failed("OPENPORT", rc);
  printf("devices: %lld\n", (long long)DEVICECOUNT());

  /* Replies share the line with the stream: pause the stream for the
     command (COMMANDMODE), then start it again (RST). */
  COMMANDMODE();
  rc = READCOMMAND(L"GAIN", &gain);
  EXECUTECOMMAND(L"RST");
  if (rc != ZRK_OK) {
    CLOSEPORT();
    return failed("READCOMMAND GAIN", rc);
  }
  printf("gain: %g\n", gain);

  Sleep(2000);
  printf("samples in 2 s: %ld\n", (long)samples);
  CLOSEPORT();
  return samples > 0 ? 0 : 1;
}
