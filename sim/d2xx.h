// The D2XX entry points the simulator exports, declared from FTDI's
// documented ABI: stdcall on 32-bit Windows, FT_STATUS a 32-bit status,
// FT_HANDLE an opaque pointer. The self-test includes this too, only to
// name the function types it looks up with GetProcAddress.
#pragma once

#include <windows.h>

extern "C" {

typedef ULONG FT_STATUS;
typedef PVOID FT_HANDLE;

// FT_ListDevices and FT_OpenEx flags.
constexpr DWORD FT_LIST_NUMBER_ONLY = 0x80000000u;
constexpr DWORD FT_LIST_BY_INDEX = 0x40000000u;
constexpr DWORD FT_LIST_ALL = 0x20000000u;
constexpr DWORD FT_OPEN_BY_SERIAL_NUMBER = 1;
constexpr DWORD FT_OPEN_BY_DESCRIPTION = 2;
constexpr DWORD FT_OPEN_BY_LOCATION = 4;

constexpr ULONG FT_PURGE_RX = 1;
constexpr ULONG FT_PURGE_TX = 2;

FT_STATUS WINAPI FT_GetLibraryVersion(LPDWORD version);
FT_STATUS WINAPI FT_ListDevices(PVOID arg1, PVOID arg2, DWORD flags);
FT_STATUS WINAPI FT_CreateDeviceInfoList(LPDWORD count);
FT_STATUS WINAPI FT_GetDeviceInfoList(PVOID list, LPDWORD count);
FT_STATUS WINAPI FT_GetDeviceInfoDetail(DWORD index, LPDWORD flags, LPDWORD type, LPDWORD id, LPDWORD locId,
                                        PVOID serial, PVOID description, FT_HANDLE *handle);
FT_STATUS WINAPI FT_Open(int index, FT_HANDLE *handle);
FT_STATUS WINAPI FT_OpenEx(PVOID arg, DWORD flags, FT_HANDLE *handle);
FT_STATUS WINAPI FT_Close(FT_HANDLE h);
FT_STATUS WINAPI FT_GetDriverVersion(FT_HANDLE h, LPDWORD version);
FT_STATUS WINAPI FT_SetBaudRate(FT_HANDLE h, ULONG baud);
FT_STATUS WINAPI FT_SetDataCharacteristics(FT_HANDLE h, UCHAR wordLength, UCHAR stopBits, UCHAR parity);
FT_STATUS WINAPI FT_SetTimeouts(FT_HANDLE h, ULONG readMs, ULONG writeMs);
FT_STATUS WINAPI FT_SetFlowControl(FT_HANDLE h, USHORT flow, UCHAR xon, UCHAR xoff);
FT_STATUS WINAPI FT_SetLatencyTimer(FT_HANDLE h, UCHAR ms);
FT_STATUS WINAPI FT_SetDtr(FT_HANDLE h);
FT_STATUS WINAPI FT_ClrDtr(FT_HANDLE h);
FT_STATUS WINAPI FT_SetRts(FT_HANDLE h);
FT_STATUS WINAPI FT_ClrRts(FT_HANDLE h);
FT_STATUS WINAPI FT_Write(FT_HANDLE h, LPVOID buffer, DWORD n, LPDWORD written);
FT_STATUS WINAPI FT_Read(FT_HANDLE h, LPVOID buffer, DWORD n, LPDWORD got);
FT_STATUS WINAPI FT_GetQueueStatus(FT_HANDLE h, LPDWORD rxBytes);
FT_STATUS WINAPI FT_GetStatus(FT_HANDLE h, LPDWORD rxBytes, LPDWORD txBytes, LPDWORD events);
FT_STATUS WINAPI FT_Purge(FT_HANDLE h, ULONG mask);
FT_STATUS WINAPI FT_GetComPortNumber(FT_HANDLE h, LPLONG port);
FT_STATUS WINAPI FT_GetModemStatus(FT_HANDLE h, PULONG status);
FT_STATUS WINAPI FT_EE_Read(FT_HANDLE h, PVOID programData);
FT_STATUS WINAPI FT_EE_Program(FT_HANDLE h, PVOID programData);

}  // extern "C"
