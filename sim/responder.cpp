// Command replies: what a ZRK device sends back for a request frame.
//
// A request is "!001:" + command + CR + 0x00, one per write; the device
// at address 001 answers it. Replies are plain text ending in CR, and
// "?" CR is the device's way of refusing a command.
#include <cstring>

#include "model.h"

namespace zrksim {

namespace {

constexpr char kPrefix[] = "!001:";
constexpr size_t kPrefixLen = sizeof kPrefix - 1;
constexpr uint32_t kPieceGapMs = 5;

bool parseFrame(const uint8_t *b, uint32_t n, std::string &command) {
  if (n < kPrefixLen + 2 || std::memcmp(b, kPrefix, kPrefixLen) != 0) return false;
  if (b[n - 2] != '\r' || b[n - 1] != 0) return false;
  for (uint32_t i = kPrefixLen; i < n - 2; ++i)
    if (b[i] == '\r' || b[i] == 0) return false;  // more than one frame, or junk
  command.assign(reinterpret_cast<const char *>(b) + kPrefixLen, n - 2 - kPrefixLen);
  return true;
}

const Script *findScript(const std::vector<Script> &scripts, const std::string &command) {
  for (const Script &s : scripts)
    if (s.command == command) return &s;
  return nullptr;
}

void store(Device &d, const std::string &name, const std::string &value) {
  if (Setting *s = const_cast<Setting *>(findSetting(d, name.c_str())))
    s->value = value;
  else
    d.settings.push_back(Setting{name, value});
}

std::string defaultReply(Device &d, const std::string &command) {
  if (command.empty() || command == "RST") return "\r";
  const size_t eq = command.find('=');
  if (eq != std::string::npos && eq > 0) {
    store(d, command.substr(0, eq), command.substr(eq + 1));
    return "\r";
  }
  if (command.size() > 1 && command.back() == '?' && eq == std::string::npos) {
    const Setting *s = findSetting(d, command.substr(0, command.size() - 1).c_str());
    return s ? s->value + "\r" : "?\r";
  }
  return "?\r";
}

// Splits n bytes into `pieces` parts as even as possible, the larger parts
// first, each arriving kPieceGapMs after the one before.
void scheduleScript(Device &d, const Script &s, uint64_t now) {
  const size_t n = s.reply.size();
  if (n == 0 || s.delayMs == SIM_SILENT) return;
  size_t pieces = s.pieces < 1 ? 1 : s.pieces;
  if (pieces > n) pieces = n;
  const uint8_t *p = s.reply.data();
  for (size_t i = 0; i < pieces; ++i) {
    const size_t len = n / pieces + (i < n % pieces ? 1 : 0);
    const uint64_t due = now + (static_cast<uint64_t>(s.delayMs) + i * kPieceGapMs) * 1000u;
    schedule(d, due, p, len);
    p += len;
  }
}

}  // namespace

void presetSettings(Device &d) {
  d.settings.clear();
  d.settings.push_back(Setting{"GAIN", "2.0"});
  d.settings.push_back(Setting{"OFFS", "0.5"});
}

const Setting *findSetting(const Device &d, const char *name) {
  for (const Setting &s : d.settings)
    if (s.name == name) return &s;
  return nullptr;
}

void respond(Device &d, const uint8_t *bytes, uint32_t n, uint64_t now) {
  std::string command;
  if (!parseFrame(bytes, n, command)) return;
  if (command.empty()) {
    d.commandMode = true;
  } else if (command == "RST" && d.commandMode) {
    d.commandMode = false;
    resumeStream(d, now);
  }
  const Script *s = findScript(d.scripts, command);
  if (!s) s = findScript(model().anyDeviceScripts, command);
  if (s) {
    scheduleScript(d, *s, now);
  } else {
    const std::string reply = defaultReply(d, command);
    schedule(d, now, reinterpret_cast<const uint8_t *>(reply.data()), reply.size());
  }
  promoteDue(d, now);
}

}  // namespace zrksim
