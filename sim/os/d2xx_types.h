// The integer types and calling convention of FTDI's D2XX interface, per
// system. The names are the same everywhere (FTDI kept the Windows names
// for D2XX on Linux), the widths are not:
//
//   Windows:  DWORD, ULONG and LONG are 32 bits; 32-bit exports are stdcall.
//   Linux:    DWORD is 32 bits (unsigned int), but ULONG and LONG are the
//             C long, so FT_STATUS, FT_SetBaudRate's baud, FT_SetTimeouts'
//             times, FT_Purge's mask and FT_GetModemStatus' status are 64
//             bits on x86-64 and aarch64; the default C convention.
#pragma once

#ifdef _WIN32

#include <windows.h>

#define D2XX_CALL WINAPI

#else

#include <climits>

typedef unsigned int DWORD;
typedef unsigned long ULONG;
typedef long LONG;
typedef unsigned short USHORT;
typedef unsigned char UCHAR;
typedef void *PVOID;
typedef void *LPVOID;
typedef DWORD *LPDWORD;
typedef ULONG *PULONG;
typedef LONG *LPLONG;

#define D2XX_CALL

static_assert(sizeof(DWORD) * CHAR_BIT == 32, "DWORD is 32 bits in D2XX for Linux");
static_assert(sizeof(ULONG) == sizeof(unsigned long) && sizeof(LONG) == sizeof(long),
              "ULONG and LONG are the C long in D2XX for Linux");
#if defined(__x86_64__) || defined(__aarch64__)
static_assert(sizeof(ULONG) * CHAR_BIT == 64, "ULONG is 64 bits on 64-bit Linux");
#endif

#endif
