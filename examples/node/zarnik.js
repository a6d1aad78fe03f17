// The ZRK driver for Node.js through the koffi FFI package: every export
// declared once, for both bitnesses. Node must be of the driver's bitness:
// a 64-bit node.exe loads Zarnik64.dll, a 32-bit one Zarnik32.dll.
//
// On 32-bit Windows the exports and the sample callback use stdcall, and
// every prototype says so; koffi ignores __stdcall on 64-bit. Integer
// results have pointer width (intptr_t). VERSION returns a float and
// WRITECOMMAND takes one by value: declared as double they would read or
// pass garbage.
'use strict';

const path = require('path');
const koffi = require('koffi');

const SampleCallback = koffi.proto('void __stdcall ZrkSampleCallback(int32_t channel, float value)');

// Loads the driver from `folder`. The driver loads ftd2xx.dll from the
// application folder, which for a script is node.exe's, or from System32,
// or from a folder added with AddDllDirectory: that is how the driver's own
// folder is added here, for a copy of ftd2xx.dll kept next to the driver.
function loadDriver(folder) {
  const dir = path.resolve(folder);
  const kernel32 = koffi.load('kernel32.dll');
  const AddDllDirectory = kernel32.func('void * __stdcall AddDllDirectory(const char16_t *folder)');
  if (!AddDllDirectory(dir)) throw new Error(`AddDllDirectory(${dir}) failed`);

  const name = process.arch === 'x64' ? 'Zarnik64.dll' : 'Zarnik32.dll';
  const lib = koffi.load(path.join(dir, name));
  return {
    lib,
    CLOSEPORT: lib.func('intptr_t __stdcall CLOSEPORT()'),
    COMMANDMODE: lib.func('intptr_t __stdcall COMMANDMODE()'),
    CONFIGCAL: lib.func('intptr_t __stdcall CONFIGCAL()'),
    DEVICECOUNT: lib.func('intptr_t __stdcall DEVICECOUNT()'),
    // Command texts go as UTF-16; 8-bit text would be accepted as well.
    EXECUTECOMMAND: lib.func('intptr_t __stdcall EXECUTECOMMAND(const char16_t *command)'),
    INITIALISE: lib.func('intptr_t __stdcall INITIALISE(ZrkSampleCallback *callback)'),
    OPENPORT: lib.func('intptr_t __stdcall OPENPORT()'),
    // value: a one-element array that receives the number, e.g. [0].
    READCOMMAND: lib.func('intptr_t __stdcall READCOMMAND(const char16_t *command, _Out_ float *value)'),
    SETCROSSTHREADCALLBACK: lib.func('intptr_t __stdcall SETCROSSTHREADCALLBACK()'),
    VERSION: lib.func('float __stdcall VERSION()'),
    WRITECOMMAND: lib.func('intptr_t __stdcall WRITECOMMAND(const char16_t *command, float value)'),
    SETQUEUEMODE: lib.func('intptr_t __stdcall SETQUEUEMODE(int32_t capacity)'),
    // channels and values: an Int32Array and a Float32Array of at least
    // max elements, filled in place.
    READSAMPLES: lib.func('intptr_t __stdcall READSAMPLES(int32_t *channels, float *values, int32_t max, int32_t timeoutMs)'),
    LOSTSAMPLES: lib.func('intptr_t __stdcall LOSTSAMPLES()'),
    RESULTTEXT: lib.func('const char * __stdcall RESULTTEXT(int32_t code)'),
  };
}

// Keeps a JS function callable from the driver's threads until
// koffi.unregister; a plain function passed to INITIALISE would be gone
// by the time the first sample comes.
function registerSampleCallback(fn) {
  return koffi.register(fn, koffi.pointer(SampleCallback));
}

module.exports = { koffi, loadDriver, registerSampleCallback };
