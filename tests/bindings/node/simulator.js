// What the Node.js binding's tests share: the binding under test (from
// ZRK_BINDING_DIR, else the repository's) and the simulator's control
// exports (sim/zrksim.h), loaded from the libftd2xx.so the driver loads
// too, so that SIM calls script the devices the driver talks to.
'use strict';

const path = require('path');

const bindingDir = process.env.ZRK_BINDING_DIR || path.join(__dirname, '../../../bindings/node');
const binding = require(path.join(bindingDir, 'zarnik.js'));

const sim = binding.koffi.load(process.env.ZRK_SIM_LIBRARY);
const SIM = {
  Reset: sim.func('void SIM_Reset()'),
  LogIdlePolls: sim.func('void SIM_LogIdlePolls(int on)'),
  AddDevice: sim.func('int SIM_AddDevice(const char *description)'),
  SetClock: sim.func('int SIM_SetClock(int device, double ppm, double offsetMicros)'),
  Now: sim.func('double SIM_Now()'),
  FrameSendTime: sim.func('int SIM_FrameSendTime(int device, uint64_t frame, _Out_ double *seconds)'),
  StreamStart: sim.func('int SIM_StreamStart(int device, double fps, uint32_t mask, int wave, uint64_t maxFrames)'),
  GetSetting: sim.func('int SIM_GetSetting(int device, const char *name, _Out_ uint8_t *out, uint32_t cap)'),
};

// What the device stored under `name`, or null.
function setting(device, name) {
  const out = Buffer.alloc(64);
  const n = SIM.GetSetting(device, name, out, out.length);
  return n < 0 ? null : out.subarray(0, n).toString('latin1');
}

module.exports = { binding, bindingDir, SIM, setting };
