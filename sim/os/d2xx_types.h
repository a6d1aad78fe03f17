// The integer types and calling convention of FTDI's D2XX interface, per
// system. The names are the same everywhere (FTDI kept the Windows names
// for D2XX on Linux), the widths are not:
//
//   Windows:  DWORD, ULONG and LONG are 32 bits; 32-bit exports are stdcall.
//   Linux:    DWORD, ULONG and LONG are int-sized, 32 bits too, although
//             the C long is 64 bits on x86-64 and aarch64: FT_STATUS,
//             FT_SetBaudRate's baud, FT_SetTimeouts' times, FT_Purge's mask
//             and FT_GetModemStatus' status are 32 bits; the default C
//             convention.
#pragma once

#ifdef _WIN32

#include <windows.h>

#define D2XX_CALL WINAPI

#else

#include <climits>

typedef unsigned int DWORD;
typedef unsigned int ULONG;
typedef int LONG;
typedef unsigned short USHORT;
typedef unsigned char UCHAR;
typedef void *PVOID;
typedef void *LPVOID;
typedef DWORD *LPDWORD;
typedef ULONG *PULONG;
typedef LONG *LPLONG;

#define D2XX_CALL

static_assert(sizeof(DWORD) * CHAR_BIT == 32, "DWORD is 32 bits in D2XX for Linux");
static_assert(sizeof(ULONG) * CHAR_BIT == 32 && sizeof(LONG) * CHAR_BIT == 32,
              "ULONG and LONG are 32 bits in D2XX for Linux, whatever the width of the C long");

#endif
