// The D2XX entry points the simulator exports, declared from FTDI's
// documented ABI: FT_STATUS a ULONG status (32 bits on Windows and on
// Linux), FT_HANDLE an opaque pointer; os/d2xx_types.h has the widths
// and the calling convention. The self-test includes this too, to bind the
// same list by name.
#pragma once

#include "os/d2xx_types.h"
#include "os/export.h"

extern "C" {

typedef ULONG FT_STATUS;
typedef PVOID FT_HANDLE;
#ifndef _WIN32
static_assert(sizeof(FT_STATUS) == 4, "FT_STATUS is a 32-bit ULONG on Linux too");
#endif

// FT_ListDevices and FT_OpenEx flags.
constexpr DWORD FT_LIST_NUMBER_ONLY = 0x80000000u;
constexpr DWORD FT_LIST_BY_INDEX = 0x40000000u;
constexpr DWORD FT_LIST_ALL = 0x20000000u;
constexpr DWORD FT_OPEN_BY_SERIAL_NUMBER = 1;
constexpr DWORD FT_OPEN_BY_DESCRIPTION = 2;
constexpr DWORD FT_OPEN_BY_LOCATION = 4;

constexpr ULONG FT_PURGE_RX = 1;
constexpr ULONG FT_PURGE_TX = 2;

// Every D2XX entry point the simulator exports, one a line in export
// order: X(name, parameter list). The declarations below, the names that
// faults and call delays accept, and the self-test's binding all come from
// this list; ftd2xx.def lists the same names with their stdcall sizes.
// clang-format off
#define ZRKSIM_D2XX_FUNCTIONS(X) \
  X(FT_GetLibraryVersion, (LPDWORD version)) \
  X(FT_ListDevices, (PVOID arg1, PVOID arg2, DWORD flags)) \
  X(FT_CreateDeviceInfoList, (LPDWORD count)) \
  X(FT_GetDeviceInfoList, (PVOID list, LPDWORD count)) \
  X(FT_GetDeviceInfoDetail, (DWORD index, LPDWORD flags, LPDWORD type, LPDWORD id, LPDWORD locId, \
                             PVOID serial, PVOID description, FT_HANDLE *handle)) \
  X(FT_Open, (int index, FT_HANDLE *handle)) \
  X(FT_OpenEx, (PVOID arg, DWORD flags, FT_HANDLE *handle)) \
  X(FT_Close, (FT_HANDLE h)) \
  X(FT_GetDriverVersion, (FT_HANDLE h, LPDWORD version)) \
  X(FT_SetBaudRate, (FT_HANDLE h, ULONG baud)) \
  X(FT_SetDataCharacteristics, (FT_HANDLE h, UCHAR wordLength, UCHAR stopBits, UCHAR parity)) \
  X(FT_SetTimeouts, (FT_HANDLE h, ULONG readMs, ULONG writeMs)) \
  X(FT_SetFlowControl, (FT_HANDLE h, USHORT flow, UCHAR xon, UCHAR xoff)) \
  X(FT_SetLatencyTimer, (FT_HANDLE h, UCHAR ms)) \
  X(FT_SetDtr, (FT_HANDLE h)) \
  X(FT_ClrDtr, (FT_HANDLE h)) \
  X(FT_SetRts, (FT_HANDLE h)) \
  X(FT_ClrRts, (FT_HANDLE h)) \
  X(FT_Write, (FT_HANDLE h, LPVOID buffer, DWORD n, LPDWORD written)) \
  X(FT_Read, (FT_HANDLE h, LPVOID buffer, DWORD n, LPDWORD got)) \
  X(FT_GetQueueStatus, (FT_HANDLE h, LPDWORD rxBytes)) \
  X(FT_GetStatus, (FT_HANDLE h, LPDWORD rxBytes, LPDWORD txBytes, LPDWORD events)) \
  X(FT_Purge, (FT_HANDLE h, ULONG mask)) \
  X(FT_GetComPortNumber, (FT_HANDLE h, LPLONG port)) \
  X(FT_GetModemStatus, (FT_HANDLE h, PULONG status)) \
  X(FT_EE_Read, (FT_HANDLE h, PVOID programData)) \
  X(FT_EE_Program, (FT_HANDLE h, PVOID programData))
// clang-format on

#define ZRKSIM_DECLARE_D2XX(name, params) ZRKSIM_EXPORT FT_STATUS D2XX_CALL name params;
ZRKSIM_D2XX_FUNCTIONS(ZRKSIM_DECLARE_D2XX)
#undef ZRKSIM_DECLARE_D2XX

}  // extern "C"
