// Binds the simulator's control exports from a loaded ftd2xx.dll.
//
//   ZrkSim sim;
//   if (!sim.bind(GetModuleHandleW(L"ftd2xx.dll"))) { /* not the simulator */ }
//   sim.Reset();
//   int dev = sim.AddDevice("ZRK-8 USB");
//
// bind() fails when any export is missing, e.g. when the ftd2xx.dll found
// is FTDI's own rather than the simulator.
#pragma once

#include <windows.h>

#include "zrksim.h"

struct ZrkSim {
  SIM_Reset_t Reset = nullptr;
  SIM_AddDevice_t AddDevice = nullptr;
  SIM_Unplug_t Unplug = nullptr;
  SIM_Replug_t Replug = nullptr;
  SIM_FailCall_t FailCall = nullptr;
  SIM_ShortRead_t ShortRead = nullptr;
  SIM_ReadStatus_t ReadStatus = nullptr;
  SIM_ClearFaults_t ClearFaults = nullptr;
  SIM_SetCallDelay_t SetCallDelay = nullptr;
  SIM_Push_t Push = nullptr;
  SIM_QueueBytes_t QueueBytes = nullptr;
  SIM_SetQueueLimit_t SetQueueLimit = nullptr;
  SIM_Dropped_t Dropped = nullptr;
  SIM_SetReply_t SetReply = nullptr;
  SIM_GetSetting_t GetSetting = nullptr;
  SIM_StreamStart_t StreamStart = nullptr;
  SIM_StreamStop_t StreamStop = nullptr;
  SIM_StreamSent_t StreamSent = nullptr;
  SIM_StreamBurst_t StreamBurst = nullptr;
  SIM_EncodeFrame_t EncodeFrame = nullptr;
  SIM_LogCount_t LogCount = nullptr;
  SIM_LogGet_t LogGet = nullptr;
  SIM_LogClear_t LogClear = nullptr;
  SIM_LogIdlePolls_t LogIdlePolls = nullptr;
  SIM_HandleFaults_t HandleFaults = nullptr;
  SIM_ReuseHandles_t ReuseHandles = nullptr;

  bool bind(HMODULE m) {
    bool ok = m != nullptr;
    ok &= get(m, "SIM_Reset", Reset);
    ok &= get(m, "SIM_AddDevice", AddDevice);
    ok &= get(m, "SIM_Unplug", Unplug);
    ok &= get(m, "SIM_Replug", Replug);
    ok &= get(m, "SIM_FailCall", FailCall);
    ok &= get(m, "SIM_ShortRead", ShortRead);
    ok &= get(m, "SIM_ReadStatus", ReadStatus);
    ok &= get(m, "SIM_ClearFaults", ClearFaults);
    ok &= get(m, "SIM_SetCallDelay", SetCallDelay);
    ok &= get(m, "SIM_Push", Push);
    ok &= get(m, "SIM_QueueBytes", QueueBytes);
    ok &= get(m, "SIM_SetQueueLimit", SetQueueLimit);
    ok &= get(m, "SIM_Dropped", Dropped);
    ok &= get(m, "SIM_SetReply", SetReply);
    ok &= get(m, "SIM_GetSetting", GetSetting);
    ok &= get(m, "SIM_StreamStart", StreamStart);
    ok &= get(m, "SIM_StreamStop", StreamStop);
    ok &= get(m, "SIM_StreamSent", StreamSent);
    ok &= get(m, "SIM_StreamBurst", StreamBurst);
    ok &= get(m, "SIM_EncodeFrame", EncodeFrame);
    ok &= get(m, "SIM_LogCount", LogCount);
    ok &= get(m, "SIM_LogGet", LogGet);
    ok &= get(m, "SIM_LogClear", LogClear);
    ok &= get(m, "SIM_LogIdlePolls", LogIdlePolls);
    ok &= get(m, "SIM_HandleFaults", HandleFaults);
    ok &= get(m, "SIM_ReuseHandles", ReuseHandles);
    return ok;
  }

 private:
  // Through void(*)(): the one function pointer type GCC lets any other
  // be cast from and to without -Wcast-function-type.
  template <class F>
  static bool get(HMODULE m, const char *name, F &out) {
    FARPROC p = m ? GetProcAddress(m, name) : nullptr;
    out = reinterpret_cast<F>(reinterpret_cast<void (*)()>(p));
    return out != nullptr;
  }
};
