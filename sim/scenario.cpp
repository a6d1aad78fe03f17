// Scenario files: devices and their behaviour scripted in a text file,
// so a host program can be run against the simulator without a line of
// test code. The file is named by ZRKSIM_SCENARIO and read while the
// library loads; sim/README.md documents the format.
//
// Three moments matter. At load (on Windows inside DllMain, with the
// loader lock held) the file
// is parsed and everything that needs no thread is applied: devices,
// settings, replies, faults. A stream's schedule runs from its start, so
// stream, stop and burst statements without a time wait for the host's
// first D2XX call, which also starts the scenario's clock: a host that
// loads the library long before it opens a device does not find a queue
// full of frames. Statements with
// "at SECONDS" run on a thread of their own, started by that first call.
#include "scenario.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>

#include "control.h"
#include "model.h"
#include "os/os.h"

namespace zrksim {

namespace {

constexpr size_t kMaxFileBytes = 1u << 20;
constexpr int kMaxDevices = 16;

// ---- tokens ----

struct Token {
  std::string text;
  bool quoted = false;
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits at blanks. "..." is one token with C-like escapes (\r \n \t \0
// \\ \" \xHH), so replies can carry control bytes; # outside quotes starts
// a comment.
bool tokenize(const std::string &line, std::vector<Token> &out, std::string &error) {
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    if (c == '#') break;
    Token t;
    if (c == '"') {
      t.quoted = true;
      ++i;
      bool closed = false;
      while (i < n) {
        char ch = line[i++];
        if (ch == '"') {
          closed = true;
          break;
        }
        if (ch != '\\') {
          t.text += ch;
          continue;
        }
        if (i >= n) break;
        const char e = line[i++];
        switch (e) {
          case 'r':
            t.text += '\r';
            break;
          case 'n':
            t.text += '\n';
            break;
          case 't':
            t.text += '\t';
            break;
          case '0':
            t.text += '\0';
            break;
          case '\\':
            t.text += '\\';
            break;
          case '"':
            t.text += '"';
            break;
          case 'x': {
            const int hi = i < n ? hexDigit(line[i]) : -1;
            const int lo = i + 1 < n ? hexDigit(line[i + 1]) : -1;
            if (hi < 0 || lo < 0) {
              error = "\\x needs two hex digits";
              return false;
            }
            t.text += static_cast<char>(hi * 16 + lo);
            i += 2;
            break;
          }
          default:
            error = std::string("unknown escape \\") + e;
            return false;
        }
      }
      if (!closed) {
        error = "missing closing quote";
        return false;
      }
      if (i < n && line[i] != ' ' && line[i] != '\t' && line[i] != '#') {
        error = "a quoted text must be followed by a blank";
        return false;
      }
    } else {
      while (i < n && line[i] != ' ' && line[i] != '\t' && line[i] != '#') t.text += line[i++];
    }
    out.push_back(std::move(t));
  }
  return true;
}

// ---- numbers (locale-independent: a host may have set a locale with a
// decimal comma) ----

bool parseUnsigned(const std::string &s, uint64_t &v) {
  const char *b = s.data();
  const char *e = b + s.size();
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    b += 2;
    base = 16;
  }
  if (b == e) return false;
  const auto r = std::from_chars(b, e, v, base);
  return r.ec == std::errc{} && r.ptr == e;
}

bool parseDouble(const std::string &s, double &v) {
  const char *b = s.data();
  const char *e = b + s.size();
  if (b != e && *b == '+') ++b;
  if (b == e) return false;
  const auto r = std::from_chars(b, e, v, std::chars_format::general);
  return r.ec == std::errc{} && r.ptr == e && std::isfinite(v);
}

bool parseU32(const std::string &s, uint32_t &v) {
  uint64_t w;
  if (!parseUnsigned(s, w) || w > 0xFFFFFFFFu) return false;
  v = static_cast<uint32_t>(w);
  return true;
}

bool parseNth(const std::string &s, int &v) {
  uint64_t w;
  if (!parseUnsigned(s, w) || w > 0x7FFFFFFF) return false;
  v = static_cast<int>(w);
  return true;
}

struct StatusName {
  const char *name;
  uint32_t value;
};
const StatusName kStatuses[] = {
    {"OK", SIM_FT_OK},
    {"INVALID_HANDLE", SIM_FT_INVALID_HANDLE},
    {"DEVICE_NOT_FOUND", SIM_FT_DEVICE_NOT_FOUND},
    {"DEVICE_NOT_OPENED", SIM_FT_DEVICE_NOT_OPENED},
    {"IO_ERROR", SIM_FT_IO_ERROR},
    {"INSUFFICIENT_RESOURCES", SIM_FT_INSUFFICIENT_RESOURCES},
    {"INVALID_PARAMETER", SIM_FT_INVALID_PARAMETER},
    {"INVALID_BAUD_RATE", SIM_FT_INVALID_BAUD_RATE},
    {"OTHER_ERROR", SIM_FT_OTHER_ERROR},
};

// IO_ERROR, FT_IO_ERROR or a number.
bool parseStatus(const std::string &s, uint32_t &v) {
  const std::string bare = s.compare(0, 3, "FT_") == 0 ? s.substr(3) : s;
  for (const StatusName &st : kStatuses) {
    if (bare == st.name) {
      v = st.value;
      return true;
    }
  }
  return parseU32(s, v);
}

// "1-8", "1,3,5", "2-4,7": numbers lo..hi as a mask, bit 0 for 1.
bool parseNumberList(const std::string &s, uint64_t lo, uint64_t hi, uint32_t &mask) {
  mask = 0;
  size_t i = 0;
  while (i <= s.size()) {
    const size_t comma = std::min(s.find(',', i), s.size());
    const std::string part = s.substr(i, comma - i);
    const size_t dash = part.find('-');
    uint64_t first, last;
    if (dash == std::string::npos) {
      if (!parseUnsigned(part, first)) return false;
      last = first;
    } else if (!parseUnsigned(part.substr(0, dash), first) || !parseUnsigned(part.substr(dash + 1), last)) {
      return false;
    }
    if (first < lo || last > hi || first > last) return false;
    for (uint64_t k = first; k <= last; ++k) mask |= 1u << (k - 1);
    i = comma + 1;
  }
  return mask != 0;
}

bool parseChannels(const std::string &s, uint32_t &mask) { return parseNumberList(s, 1, 8, mask); }

// ---- statements ----

struct Statement {
  std::vector<Token> positional;
  std::vector<std::pair<std::string, std::string>> options;  // key=value, unquoted
};

Statement splitStatement(const std::vector<Token> &tokens, size_t from) {
  Statement st;
  for (size_t i = from; i < tokens.size(); ++i) {
    const Token &t = tokens[i];
    const size_t eq = t.quoted ? std::string::npos : t.text.find('=');
    if (eq != std::string::npos && eq > 0)
      st.options.emplace_back(t.text.substr(0, eq), t.text.substr(eq + 1));
    else
      st.positional.push_back(t);
  }
  return st;
}

class StatementParser {
 public:
  StatementParser(const Statement &st, int devices, std::string &error) : st_(st), devices_(devices), error_(error) {}

  bool fail(const std::string &message) {
    error_ = message;
    return false;
  }

  size_t words() const { return st_.positional.size(); }
  const std::string &arg(size_t i) const { return st_.positional[i].text; }
  bool quoted(size_t i) const { return st_.positional[i].quoted; }

  // A device number already declared, or * (0) where allowed.
  bool device(const std::string &s, bool allowAll, int &out) {
    if (s == "*" && allowAll) {
      out = 0;
      return true;
    }
    uint64_t v;
    if (!parseUnsigned(s, v)) return fail("'" + s + "' is not a device number" + (allowAll ? " or *" : ""));
    if (v < 1 || v > static_cast<uint64_t>(devices_))
      return fail("device " + s + " is not declared (" + std::to_string(devices_) +
                  (devices_ == 1 ? " device" : " devices") + " so far)");
    out = static_cast<int>(v);
    return true;
  }
  bool device(size_t i, bool allowAll, int &out) { return device(arg(i), allowAll, out); }

  bool function(size_t i, std::string &out) {
    out = arg(i);
    return knownFunction(out.c_str()) || fail("unknown D2XX function '" + out + "'");
  }

  // Every option must be one of `known` (null-terminated); returns false
  // naming a stray one.
  bool onlyOptions(const char *const *known) {
    for (const auto &kv : st_.options) {
      bool ok = false;
      for (const char *const *k = known; *k; ++k) ok = ok || kv.first == *k;
      if (!ok) return fail("unknown option '" + kv.first + "'");
    }
    return true;
  }

  const std::string *option(const char *key) const {
    const std::string *found = nullptr;
    for (const auto &kv : st_.options)
      if (kv.first == key) found = &kv.second;
    return found;
  }

  template <class Parse, class T>
  bool optionValue(const char *key, Parse parse, T &out, const char *what) {
    const std::string *v = option(key);
    return !v || parse(*v, out) || fail(std::string(key) + "=" + *v + ": " + what);
  }

  int devices() const { return devices_; }

  template <class Parse, class T>
  bool argValue(size_t i, Parse parse, T &out, const char *what) {
    return parse(arg(i), out) || fail("'" + arg(i) + "': " + what);
  }

 private:
  const Statement &st_;
  int devices_;
  std::string &error_;
};

bool parseWave(const std::string &s, int &wave) {
  if (s == "demo")
    wave = SIM_WAVE_DEMO;
  else if (s == "sequence")
    wave = SIM_WAVE_SEQUENCE;
  else
    return false;
  return true;
}

bool positiveRate(const std::string &s, double &v) { return parseDouble(s, v) && v > 0; }

bool parseDelivery(const std::string &s, int &delivery) {
  if (s == "bridge")
    delivery = SIM_DELIVERY_BRIDGE;
  else if (s == "immediate")
    delivery = SIM_DELIVERY_IMMEDIATE;
  else
    return false;
  return true;
}

// ---- the statements, one parser each ----
//
// Each runs after the table below has checked the number of words and the
// option names, so it reads its words by position.

bool parseSetting(StatementParser &p, Step &step) {
  step.name = p.arg(1);
  step.text = p.arg(2);
  return p.device(0, false, step.device);
}

bool parseReply(StatementParser &p, Step &step) {
  if (!p.device(0, true, step.device)) return false;
  step.name = p.arg(1);
  step.silent = !p.quoted(2) && p.arg(2) == "silent";
  step.text = p.arg(2);
  if (step.silent && (p.option("delay") || p.option("pieces")))
    return p.fail("a silent reply takes no delay or pieces");
  if (!step.silent && step.text.empty()) return p.fail("an empty reply never arrives; write silent");
  return p.optionValue("delay", parseU32, step.value, "not a number of milliseconds") &&
         p.optionValue("pieces", parseU32, step.pieces, "not a number");
}

bool parseStream(StatementParser &p, Step &step) {
  return p.device(0, false, step.device) &&
         p.optionValue("rate", positiveRate, step.rate, "not a positive number of frames per second") &&
         p.optionValue("channels", parseChannels, step.mask, "channels are 1..8, as 1-8 or 1,3,5") &&
         p.optionValue("wave", parseWave, step.wave, "the waves are demo and sequence") &&
         p.optionValue("frames", parseUnsigned, step.count, "not a number of frames");
}

bool parseDeviceOnly(StatementParser &p, Step &step) { return p.device(0, false, step.device); }

bool parseBurst(StatementParser &p, Step &step) {
  return p.device(0, false, step.device) && p.argValue(1, parseUnsigned, step.count, "not a number of frames");
}

bool parsePush(StatementParser &p, Step &step) {
  step.text = p.arg(1);
  return p.device(0, false, step.device);
}

bool parseFail(StatementParser &p, Step &step) {
  step.value = SIM_FT_IO_ERROR;
  const std::string *dev = p.option("device");
  return p.function(0, step.name) && (!dev || p.device(*dev, true, step.device)) &&
         p.optionValue("nth", parseNth, step.nth, "not a call count") &&
         p.optionValue("status", parseStatus, step.value, "not a D2XX status");
}

bool parseShortRead(StatementParser &p, Step &step) {
  return p.device(0, true, step.device) && p.optionValue("nth", parseNth, step.nth, "not a call count") &&
         p.optionValue("bytes", parseU32, step.value, "not a number of bytes");
}

bool parseReadStatus(StatementParser &p, Step &step) {
  return p.device(0, true, step.device) && p.optionValue("nth", parseNth, step.nth, "not a call count") &&
         p.optionValue("status", parseStatus, step.value, "not a D2XX status");
}

bool parseCallDelay(StatementParser &p, Step &step) {
  return p.function(0, step.name) && p.argValue(1, parseU32, step.value, "not a number of microseconds");
}

bool parseQueueLimit(StatementParser &p, Step &step) {
  return p.device(0, false, step.device) && p.argValue(1, parseU32, step.value, "not a number of bytes");
}

bool parseDeliveryStep(StatementParser &p, Step &step) {
  double jitterMs = 0;
  if (!p.device(0, true, step.device) ||
      !p.argValue(1, parseDelivery, step.delivery, "the deliveries are bridge and immediate") ||
      !p.optionValue("jitter", parseDouble, jitterMs, "not a number of milliseconds"))
    return false;
  if (jitterMs < 0 || jitterMs > 1000 || (jitterMs > 0 && step.delivery != SIM_DELIVERY_BRIDGE))
    return p.fail("jitter is 0 to 1000 ms, for the bridge");
  step.value = static_cast<uint32_t>(jitterMs * 1000 + 0.5);
  return true;
}

bool parseClock(StatementParser &p, Step &step) {
  if (!p.device(0, false, step.device) || !p.optionValue("ppm", parseDouble, step.ppm, "not a number") ||
      !p.optionValue("offset", parseDouble, step.offsetMs, "not a number of milliseconds"))
    return false;
  if (!(step.ppm >= -10000 && step.ppm <= 10000)) return p.fail("ppm is -10000 to 10000");
  if (!(step.offsetMs >= 0 && step.offsetMs <= 1000)) return p.fail("offset is 0 to 1000 ms");
  return true;
}

// A step happens at one instant on every device it names, so it needs its
// time: the frames due from then on carry it.
bool parseValueStep(StatementParser &p, Step &step) {
  double delta = 0;
  if (step.at < 0) return p.fail("a step needs its time: at SECONDS step DEVS by=DELTA");
  if (!p.argValue(0, [&](const std::string &s, uint32_t &m) { return parseNumberList(s, 1, p.devices(), m); }, step.mask,
                  "devices are declared numbers, as 1-4 or 1,3") ||
      !p.optionValue("by", parseDouble, delta, "not a number"))
    return false;
  step.delta = static_cast<float>(delta);
  return std::isfinite(step.delta) || p.fail("by= does not fit a float");
}

struct Verb {
  const char *name;
  StepKind kind;
  size_t words;            // positional words after the statement name
  const char *options[5];  // the option names it takes, null-terminated
  const char *required;    // an option that must be given, or null
  bool (*parse)(StatementParser &p, Step &step);
  const char *usage;  // the message when the words do not fit
};

// clang-format off
const Verb kVerbs[] = {
    {"setting", StepKind::Setting, 3, {}, nullptr, parseSetting, "setting DEV NAME VALUE"},
    {"reply", StepKind::Reply, 3, {"delay", "pieces"}, nullptr, parseReply,
     "reply DEV|* COMMAND TEXT|silent [delay=MS] [pieces=N]"},
    {"stream", StepKind::Stream, 1, {"rate", "channels", "wave", "frames"}, nullptr, parseStream,
     "stream DEV [rate=FPS] [channels=LIST] [wave=demo|sequence] [frames=N]"},
    {"stop", StepKind::Stop, 1, {}, nullptr, parseDeviceOnly, "stop DEV"},
    {"unplug", StepKind::Unplug, 1, {}, nullptr, parseDeviceOnly, "unplug DEV"},
    {"replug", StepKind::Replug, 1, {}, nullptr, parseDeviceOnly, "replug DEV"},
    {"burst", StepKind::Burst, 2, {}, nullptr, parseBurst, "burst DEV FRAMES"},
    {"push", StepKind::Push, 2, {}, nullptr, parsePush, "push DEV TEXT"},
    {"fail", StepKind::Fail, 1, {"device", "nth", "status"}, nullptr, parseFail,
     "fail FUNCTION [device=N|*] [nth=K] [status=S]"},
    {"short-read", StepKind::ShortRead, 1, {"bytes", "nth"}, "bytes", parseShortRead,
     "short-read DEV|* bytes=N [nth=K]"},
    {"read-status", StepKind::ReadStatus, 1, {"status", "nth"}, "status", parseReadStatus,
     "read-status DEV|* status=S [nth=K]"},
    {"call-delay", StepKind::CallDelay, 2, {}, nullptr, parseCallDelay, "call-delay FUNCTION MICROSECONDS"},
    {"queue-limit", StepKind::QueueLimit, 2, {}, nullptr, parseQueueLimit, "queue-limit DEV BYTES"},
    {"delivery", StepKind::Delivery, 2, {"jitter"}, nullptr, parseDeliveryStep,
     "delivery DEV|* bridge|immediate [jitter=MS]"},
    {"clock", StepKind::Clock, 1, {"ppm", "offset"}, nullptr, parseClock, "clock DEV [ppm=P] [offset=MS]"},
    {"step", StepKind::ValueStep, 1, {"by"}, "by", parseValueStep, "at SECONDS step DEVS by=DELTA"},
};
// clang-format on

// One statement (after any "at SECONDS") into a step.
bool parseStep(const std::string &name, const Statement &st, int devices, Step &step, std::string &error) {
  StatementParser p(st, devices, error);
  for (const Verb &v : kVerbs) {
    if (name != v.name) continue;
    step.kind = v.kind;
    const std::string usage = std::string("expected: ") + v.usage;
    if (p.words() != v.words) return p.fail(usage);
    if (!p.onlyOptions(v.options) || !v.parse(p, step)) return false;
    return !v.required || p.option(v.required) || p.fail(usage);
  }
  return p.fail("unknown statement '" + name + "'");
}

// ---- running steps ----

std::atomic<bool> g_started{false};
Scenario *g_scenario = nullptr;  // made at load, never freed (as the model)
uint64_t g_originMicros = 0;

void putSetting(int device, const std::string &name, const std::string &value) {
  Guard g;
  Device *d = findDevice(device);
  if (!d) return;
  for (Setting &s : d->settings) {
    if (s.name == name) {
      s.value = value;
      return;
    }
  }
  d->settings.push_back(Setting{name, value});
}

// Runs one step. Values were checked while parsing; a control call can
// still refuse when the host has reset the simulator since, and that is
// left at the refusal.
void runStep(const Step &s, bool afterLoad) {
  const uint32_t n = static_cast<uint32_t>(s.text.size());
  switch (s.kind) {
    case StepKind::Setting:
      putSetting(s.device, s.name, s.text);
      break;
    case StepKind::Reply:
      if (s.silent)
        SIM_SetReply(s.device, s.name.c_str(), nullptr, 0, SIM_SILENT, 1);
      else
        SIM_SetReply(s.device, s.name.c_str(), s.text.data(), n, s.value, s.pieces);
      break;
    case StepKind::Stream:
      SIM_StreamStart(s.device, s.rate, s.mask, s.wave, s.count);
      break;
    case StepKind::Stop:
      SIM_StreamStop(s.device);
      break;
    case StepKind::Burst:
      SIM_StreamBurst(s.device, s.count);
      break;
    case StepKind::Push:
      SIM_Push(s.device, s.text.data(), n);
      break;
    case StepKind::Unplug:
    case StepKind::Replug:
      if (s.kind == StepKind::Unplug)
        SIM_Unplug(s.device);
      else
        SIM_Replug(s.device);
      // No windows exist while the DLL loads, and user32 must not be
      // called under the loader lock.
      if (afterLoad) os::announceDeviceChange();
      break;
    case StepKind::Fail:
      SIM_FailCall(s.name.c_str(), s.device, s.nth, s.value);
      break;
    case StepKind::ShortRead:
      SIM_ShortRead(s.device, s.nth, s.value);
      break;
    case StepKind::ReadStatus:
      SIM_ReadStatus(s.device, s.nth, s.value);
      break;
    case StepKind::CallDelay:
      SIM_SetCallDelay(s.name.c_str(), s.value);
      break;
    case StepKind::QueueLimit:
      SIM_SetQueueLimit(s.device, s.value);
      break;
    case StepKind::Delivery:
      SIM_SetDelivery(s.device, s.delivery, s.value);
      break;
    case StepKind::Clock:
      SIM_SetClock(s.device, s.ppm, s.offsetMs * 1000);
      break;
    case StepKind::ValueStep:
      SIM_StepAt(s.mask, static_cast<double>(g_originMicros) / 1e6 + s.at, s.delta);
      break;
  }
}

// Streams start with the scenario's clock, at the first D2XX call.
bool waitsForFirstCall(const Step &s) {
  return s.kind == StepKind::Stream || s.kind == StepKind::Stop || s.kind == StepKind::Burst;
}

// A step is placed at its exact instant when the scenario's clock starts,
// not when a thread gets round to it.
bool placedAtStart(const Step &s) { return s.kind == StepKind::ValueStep; }

// The timed steps, in order of time (file order among equal times), on a
// thread of their own.
void timedStepsMain() {
  std::vector<const Step *> timed;
  for (const Step &s : g_scenario->steps)
    if (s.at > 0 && !placedAtStart(s)) timed.push_back(&s);
  std::stable_sort(timed.begin(), timed.end(), [](const Step *a, const Step *b) { return a->at < b->at; });
  for (const Step *s : timed) {
    const uint64_t due = g_originMicros + static_cast<uint64_t>(s->at * 1e6);
    for (;;) {
      const uint64_t now = nowMicros();
      if (now >= due) break;
      sleepMicros(static_cast<uint32_t>(std::min<uint64_t>(due - now, 20000)));
    }
    runStep(*s, true);
  }
}

void report(const std::string &text) { os::report(text); }

}  // namespace

namespace {

// The scenario format this simulator reads; a file may say which one it is
// written in with "version N" as its first statement.
constexpr uint64_t kFormatVersion = 1;
// A file that is not a scenario at all would report a mistake per line.
constexpr size_t kMaxReported = 20;

struct LineParser {
  Scenario &out;
  bool sawStatement = false;
  bool stop = false;  // the rest of the file is in a format not read here

  bool version(const std::vector<Token> &tokens, size_t first, double at, std::string &error) {
    const Statement st = splitStatement(tokens, first + 1);
    uint64_t v = 0;
    if (at >= 0 || st.positional.size() != 1 || !st.options.empty() || !parseUnsigned(st.positional[0].text, v) ||
        v == 0) {
      error = "expected: version " + std::to_string(kFormatVersion);
      return false;
    }
    if (sawStatement) {
      error = "version belongs on the first line, before any statement";
      return false;
    }
    if (v > kFormatVersion) {
      error = "the file is scenario version " + std::to_string(v) + "; this simulator reads version " +
              std::to_string(kFormatVersion) + " (a newer simulator reads it)";
      stop = true;
      return false;
    }
    return true;
  }

  bool device(const std::vector<Token> &tokens, size_t first, double at, std::string &error) {
    if (at >= 0) {
      error = "devices are attached at load; use unplug and replug for later arrivals";
      return false;
    }
    const Statement st = splitStatement(tokens, first + 1);
    if (static_cast<int>(out.devices.size()) == kMaxDevices) {
      error = "more than " + std::to_string(kMaxDevices) + " devices";
      return false;
    }
    // Counted even when mistaken, so later lines keep their device numbers
    // and report mistakes of their own only.
    out.devices.push_back(st.positional.empty() ? std::string() : st.positional[0].text);
    if (st.positional.size() == 1 && st.options.empty()) return true;
    error = "expected: device DESCRIPTION (quoted when it has blanks)";
    return false;
  }

  // One line; false with `error` on a mistake.
  bool line(const std::string &raw, int number, std::string &error) {
    std::vector<Token> tokens;
    if (!tokenize(raw, tokens, error)) {
      // A device line too broken to read still takes its device number.
      const size_t start = raw.find_first_not_of(" \t");
      const bool deviceLine = start != std::string::npos && raw.compare(start, 6, "device") == 0 &&
                              (raw.size() == start + 6 || raw[start + 6] == ' ' || raw[start + 6] == '\t');
      if (deviceLine && static_cast<int>(out.devices.size()) < kMaxDevices) out.devices.emplace_back();
      return false;
    }
    if (tokens.empty()) return true;
    if (tokens[0].quoted) {
      sawStatement = true;
      error = "a line starts with a statement name, not a quoted text";
      return false;
    }
    size_t at0 = 0;
    double at = -1;
    if (tokens[0].text == "at") {
      if (tokens.size() < 3) {
        sawStatement = true;
        error = "expected: at SECONDS STATEMENT";
        return false;
      }
      if (!parseDouble(tokens[1].text, at) || at < 0) {
        sawStatement = true;
        error = "'" + tokens[1].text + "' is not a time in seconds";
        return false;
      }
      at0 = 2;
    }
    const std::string &verb = tokens[at0].text;
    if (verb == "version") {
      const bool ok = version(tokens, at0, at, error);
      sawStatement = true;
      return ok;
    }
    sawStatement = true;
    if (verb == "at") {
      error = "one time per line";
      return false;
    }
    if (verb == "device") return device(tokens, at0, at, error);
    Step step;
    step.line = number;
    step.at = at;
    if (!parseStep(verb, splitStatement(tokens, at0 + 1), static_cast<int>(out.devices.size()), step, error))
      return false;
    out.steps.push_back(std::move(step));
    return true;
  }
};

}  // namespace

bool parseScenario(const std::string &text, Scenario &out, std::vector<ScenarioError> &errors) {
  out = Scenario{};
  errors.clear();
  LineParser parser{out};
  size_t pos = 0;
  int line = 0;
  // A byte-order mark from an editor is not part of the first statement.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) pos = 3;
  while (pos < text.size() && !parser.stop) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string raw = text.substr(pos, end - pos);
    pos = end + 1;
    ++line;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::string error;
    if (!parser.line(raw, line, error)) errors.push_back({line, error});
  }
  return errors.empty();
}

void loadScenario() {
  std::string file, text, why;
  switch (os::readScenario(file, text, why, kMaxFileBytes)) {
    case os::ScenarioSource::None:
      return;
    case os::ScenarioSource::Unreadable:
      report("cannot read scenario " + file + " (" + why + "); starting with no devices");
      return;
    case os::ScenarioSource::Read:
      break;
  }
  Scenario *s = new Scenario;
  std::vector<ScenarioError> errors;
  if (!parseScenario(text, *s, errors)) {
    for (size_t i = 0; i < errors.size() && i < kMaxReported; ++i)
      report(file + ":" + std::to_string(errors[i].line) + ": " + errors[i].message);
    if (errors.size() > kMaxReported) report(file + ": " + std::to_string(errors.size() - kMaxReported) + " more");
    report(file + ": " + std::to_string(errors.size()) + (errors.size() == 1 ? " mistake" : " mistakes") +
           "; starting with no devices");
    delete s;
    return;
  }
  for (const std::string &d : s->devices) SIM_AddDevice(d.c_str());
  for (const Step &step : s->steps)
    if (step.at < 0 && !waitsForFirstCall(step)) runStep(step, false);
  g_scenario = s;
}

void scenarioOnD2xxCall() {
  if (g_started.load(std::memory_order_acquire)) return;
  if (g_started.exchange(true)) return;
  if (!g_scenario) return;
  g_originMicros = nowMicros();
  bool timed = false;
  for (const Step &s : g_scenario->steps) {
    if ((s.at < 0 && waitsForFirstCall(s)) || s.at == 0 || placedAtStart(s)) runStep(s, true);
    timed = timed || (s.at > 0 && !placedAtStart(s));
  }
  if (timed && !os::startThread(timedStepsMain)) report("cannot start the thread for the scenario's timed statements");
}

void onLibraryLoad() { loadScenario(); }

}  // namespace zrksim
