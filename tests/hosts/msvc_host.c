/* A host as an MSVC toolchain builds it: compiled for the MSVC ABI, linked
 * by an MSVC-mode linker against Zarnik64.lib / Zarnik32.lib alone, with no
 * C runtime (none is on this machine), so the few kernel32 calls it makes
 * are declared here. It prints one line that the test checks. */
#include "zarnik.h"

typedef void *HANDLE;
__declspec(dllimport) HANDLE __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(HANDLE file, const void *data, unsigned long n, unsigned long *written,
                                              void *overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

/* The compiler's marker that floating point is used; the C runtime would
   define it. */
int _fltused = 0;

static char line[256];
static unsigned long used;

static void put(const char *text) {
  while (*text && used < sizeof line - 1) line[used++] = *text++;
}

static void putNumber(long value) {
  char digits[16];
  int n = 0;
  unsigned long magnitude = value < 0 ? 0ul - (unsigned long)value : (unsigned long)value;
  if (value < 0) put("-");
  do {
    digits[n++] = (char)('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  while (n) {
    char one[2] = {digits[--n], 0};
    put(one);
  }
}

static int32_t channels[64];
static float values[64];

void hostMain(void) {
  float firmware = 0.0f;
  intptr_t queue, opened, read, got = 0, i, inRange = 1;
  put("msvc host: version*10 ");
  putNumber((long)(VERSION() * 10.0f + 0.5f));
  queue = SETQUEUEMODE(0);
  opened = OPENPORT();
  put(" queue ");
  putNumber((long)queue);
  put(" open ");
  putNumber((long)opened);
  put(" devices ");
  putNumber((long)DEVICECOUNT());
  COMMANDMODE();
  read = READCOMMAND("FWVER", &firmware);
  EXECUTECOMMAND("RST");
  put(" FWVER ");
  putNumber((long)read);
  put(" ");
  putNumber((long)(firmware * 10.0f + 0.5f));
  for (i = 0; i < 40 && got < 64; ++i) {
    const intptr_t n = READSAMPLES(channels + got, values + got, (int32_t)(64 - got), 100);
    if (n > 0) got += n;
  }
  for (i = 0; i < got; ++i) inRange = inRange && channels[i] >= 1 && channels[i] <= 8;
  put(" samples ");
  putNumber((long)got);
  put(inRange ? " channels ok" : " channels wrong");
  put(" lost ");
  putNumber((long)LOSTSAMPLES());
  put(" -600: ");
  put(RESULTTEXT(-600));
  CLOSEPORT();
  put("\r\n");
  WriteFile(GetStdHandle((unsigned long)-11), line, used, &used, 0);
  ExitProcess(opened == 0 && got == 64 ? 0 : 1);
}
