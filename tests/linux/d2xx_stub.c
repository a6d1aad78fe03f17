/* A stand-in libftd2xx.so for the loading tests: every entry point the
   driver binds, reporting no device. Built once whole and once without
   FT_SetDtr (ZRK_STUB_LACKS_SETDTR), as a D2XX install lacking an entry
   point. */
#define STUB(name) unsigned int name(void) { return 0; }
STUB(FT_GetLibraryVersion)
STUB(FT_ListDevices)
unsigned int FT_CreateDeviceInfoList(unsigned int *count) { *count = 0; return 0; }
STUB(FT_GetDeviceInfoList)
STUB(FT_Open)
STUB(FT_OpenEx)
STUB(FT_Close)
STUB(FT_GetDriverVersion)
STUB(FT_SetBaudRate)
STUB(FT_SetDataCharacteristics)
STUB(FT_SetTimeouts)
STUB(FT_SetFlowControl)
STUB(FT_Write)
STUB(FT_Read)
STUB(FT_GetQueueStatus)
STUB(FT_GetStatus)
STUB(FT_GetComPortNumber)
STUB(FT_SetLatencyTimer)
STUB(FT_GetDeviceInfoDetail)
#ifndef ZRK_STUB_LACKS_SETDTR
STUB(FT_SetDtr)
#endif
STUB(FT_ClrDtr)
STUB(FT_SetRts)
STUB(FT_ClrRts)
STUB(FT_EE_Read)
STUB(FT_EE_Program)
STUB(FT_GetModemStatus)
STUB(FT_Purge)
