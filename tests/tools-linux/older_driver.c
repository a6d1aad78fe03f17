/* A driver of the time before block reads, for zrkmon's tests: the
   eleven first exports, the sample queue and RESULTTEXT, each handed on
   to the real driver (libzarnik_real.so in this library's folder, where
   it in turn finds libftd2xx.so). A host sees none of the later exports. */
/* dladdr */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "zarnik.h"

static void *real(const char *name) {
  static void *library;
  if (!library) {
    Dl_info self;
    char path[4096];
    if (!dladdr((void *)real, &self) || !self.dli_fname) return NULL;
    const char *slash = strrchr(self.dli_fname, '/');
    const int folder = slash ? (int)(slash - self.dli_fname + 1) : 0;
    snprintf(path, sizeof path, "%.*slibzarnik_real.so", folder, self.dli_fname);
    library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) return NULL;
  }
  return dlsym(library, name);
}

#define HAND_ON(result, name, params, args)            \
  result name params {                                 \
    result(*f) params = (result(*) params)real(#name); \
    return f args;                                     \
  }

HAND_ON(intptr_t, CLOSEPORT, (void), ())
HAND_ON(intptr_t, COMMANDMODE, (void), ())
HAND_ON(intptr_t, CONFIGCAL, (void), ())
HAND_ON(intptr_t, DEVICECOUNT, (void), ())
HAND_ON(intptr_t, EXECUTECOMMAND, (const void *command), (command))
HAND_ON(intptr_t, INITIALISE, (SampleCallback callback), (callback))
HAND_ON(intptr_t, OPENPORT, (void), ())
HAND_ON(intptr_t, READCOMMAND, (const void *command, float *value), (command, value))
HAND_ON(intptr_t, SETCROSSTHREADCALLBACK, (void), ())
HAND_ON(float, VERSION, (void), ())
HAND_ON(intptr_t, WRITECOMMAND, (const void *command, float value), (command, value))
HAND_ON(intptr_t, SETQUEUEMODE, (int32_t capacity), (capacity))
HAND_ON(intptr_t, READSAMPLES, (int32_t * channels, float *values, int32_t max, int32_t timeoutMs),
        (channels, values, max, timeoutMs))
HAND_ON(intptr_t, LOSTSAMPLES, (void), ())
HAND_ON(const char *, RESULTTEXT, (int32_t code), (code))
