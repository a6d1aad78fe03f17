// Scenario files: a script of devices, settings, replies, streams, faults
// and timed unplugs that the simulator sets up when it loads, named by the
// environment variable ZRKSIM_SCENARIO (or zrksim.zrk next to the DLL).
// sim/README.md describes the format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zrksim {

enum class StepKind {
  Setting,     // setting DEV NAME VALUE
  Reply,       // reply DEV|* COMMAND TEXT|silent [delay=MS] [pieces=N]
  Stream,      // stream DEV [rate=] [channels=] [wave=] [frames=]
  Stop,        // stop DEV
  Burst,       // burst DEV FRAMES
  Push,        // push DEV TEXT
  Unplug,      // unplug DEV
  Replug,      // replug DEV
  Fail,        // fail FUNCTION [device=] [nth=] [status=]
  ShortRead,   // short-read DEV|* bytes=N [nth=]
  ReadStatus,  // read-status DEV|* status=S [nth=]
  CallDelay,   // call-delay FUNCTION MICROS
  QueueLimit,  // queue-limit DEV BYTES
  Delivery,    // delivery DEV|* bridge|immediate [jitter=MS]
  Clock,       // clock DEV [ppm=P] [offset=MS]
  ValueStep,   // at SECONDS step DEVS by=DELTA
};

struct Step {
  StepKind kind = StepKind::Setting;
  int line = 0;
  double at = -1;       // seconds after the host's first D2XX call; < 0: at load
  int device = 0;       // 0: every device, where the statement allows it
  std::string name;     // setting name, reply command, D2XX function
  std::string text;     // setting value, reply or pushed bytes
  bool silent = false;  // reply: never answer
  double rate = 1000.0;
  uint32_t mask = 0xFF;
  int wave = 1;        // SIM_WAVE_DEMO
  uint64_t count = 0;  // stream: frame limit; burst: frames; queue-limit: bytes
  int nth = 0;
  uint32_t value = 0;  // status, byte limit, delay in ms or micros, jitter in micros
  uint32_t pieces = 1;
  int delivery = 0;  // SIM_DELIVERY_BRIDGE
  double ppm = 0;       // clock: rate error
  double offsetMs = 0;  // clock: schedule offset
  float delta = 0;      // step: the change in every value
};

struct Scenario {
  std::vector<std::string> devices;  // descriptions, device 1 first
  std::vector<Step> steps;           // in file order
};

struct ScenarioError {
  int line;  // 1-based
  std::string message;
};

// Parses a scenario's text. Returns false with every mistake, in file
// order (a file in a newer format stops at its version line); `out` then
// holds nothing that matters.
bool parseScenario(const std::string &text, Scenario &out, std::vector<ScenarioError> &errors);

// At load (DLL_PROCESS_ATTACH, the .so's constructor): reads the file
// named by ZRKSIM_SCENARIO or, when the variable is not set at all,
// zrksim.zrk next to the library if it exists; attaches its devices and
// applies its load-time statements. Creates no thread and waits for
// nothing (on Windows the loader lock is held). A file that
// cannot be read or parsed is reported on stderr and to the debugger, and
// the simulator then starts with no devices.
void loadScenario();

// Called on entry to every D2XX export, before it takes the model lock.
// The first call starts the scenario's clock and its streams and, when
// there are timed statements, the thread that runs them.
void scenarioOnD2xxCall();

}  // namespace zrksim
