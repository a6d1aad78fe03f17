// Bounded random testing for compilers without libFuzzer: runs one check of
// checks.h over the seed corpus and then over generated inputs until either
// the input count or the time limit is reached.
//
//   zrk_fuzz_random <check> <max inputs> <max seconds> [corpus dir] [seed]
//
// The generators are shaped like the real inputs (frames with faults,
// number-like replies, 8-bit and UTF-16 command text, float bit patterns)
// because plain random bytes almost never form a frame or a number.
#include "checks.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Rng = std::mt19937_64;
using Check = void (*)(const std::uint8_t *, std::size_t);
using Generator = void (*)(Rng &, Bytes &);

std::size_t below(Rng &rng, std::size_t n) { return n == 0 ? 0 : rng() % n; }
std::uint8_t byte(Rng &rng) { return static_cast<std::uint8_t>(rng()); }

void genDecode(Rng &rng, Bytes &out) {
  if (below(rng, 4) == 0) {
    out.resize(below(rng, 200));
    for (auto &b : out) b = byte(rng);
    return;
  }
  const std::size_t pieces = below(rng, 40);
  for (std::size_t i = 0; i < pieces; ++i) {
    std::uint8_t frame[zrk::FRAME_BYTES];
    zrk::fuzz::encodeFrame(frame, static_cast<std::int32_t>(below(rng, 8)) + 1, static_cast<std::uint32_t>(rng()),
                           byte(rng));
    switch (below(rng, 6)) {
      case 0:  // clear bytes between frames
        for (std::size_t k = below(rng, 8) + 1; k > 0; --k) out.push_back(byte(rng) & 0x7F);
        break;
      case 1:  // a lost tail
        out.insert(out.end(), frame, frame + below(rng, zrk::FRAME_BYTES));
        break;
      case 2:  // a data byte with bit 7 set
        frame[1 + below(rng, 4)] |= 0x80;
        out.insert(out.end(), frame, frame + zrk::FRAME_BYTES);
        break;
      case 3:  // a stray start byte
        out.push_back(byte(rng) | 0x80);
        break;
      default:
        out.insert(out.end(), frame, frame + zrk::FRAME_BYTES);
        break;
    }
  }
}

// A seed for the cut lengths, then records of a well-formed stream.
void genSplitReads(Rng &rng, Bytes &out) {
  out.resize(1 + 5 * below(rng, 200));
  for (auto &b : out) b = byte(rng);
}

// A seed for the cut lengths, the reply's length, the records before it,
// then the reply's bytes and the records.
void genExchangeReads(Rng &rng, Bytes &out) {
  const std::size_t text = below(rng, 110);
  out.resize(3 + text + 5 * below(rng, 120));
  for (auto &b : out) b = byte(rng);
  out[1] = static_cast<std::uint8_t>(text);
}

void genReply(Rng &rng, Bytes &out) {
  static const char alphabet[] = "0123456789012345678900000....eE+-- \t\r\n\v\f,?xinfa";
  const std::size_t mode = below(rng, 8);
  if (mode == 0) {
    out.resize(below(rng, 40));
    for (auto &b : out) b = byte(rng);
    return;
  }
  std::size_t length = below(rng, 30);
  if (mode == 1) length = below(rng, 3000);  // long digit runs
  for (std::size_t i = 0; i < length; ++i) {
    const std::size_t roll = below(rng, 100);
    if (mode == 1 && roll < 90)
      out.push_back(static_cast<std::uint8_t>('0' + below(rng, 10)));
    else if (roll < 2)
      out.push_back(byte(rng));
    else
      out.push_back(static_cast<std::uint8_t>(alphabet[below(rng, sizeof alphabet - 1)]));
  }
  if (below(rng, 2) == 0) out.push_back(0x0D);
  if (below(rng, 3) == 0) out.push_back(0x00);
  if (below(rng, 4) == 0) out.push_back(byte(rng));
}

void genHostText(Rng &rng, Bytes &out) {
  const std::size_t chars = below(rng, 40);
  switch (below(rng, 3)) {
    case 0:  // 8-bit text
      for (std::size_t i = 0; i < chars; ++i) out.push_back(byte(rng) | (below(rng, 8) ? 1 : 0));
      break;
    case 1:  // UTF-16, mostly Latin, some wider units
      for (std::size_t i = 0; i < chars; ++i) {
        out.push_back(byte(rng));
        out.push_back(below(rng, 4) == 0 ? byte(rng) : 0);
      }
      break;
    default:
      for (std::size_t i = 0; i < chars; ++i) out.push_back(below(rng, 3) ? byte(rng) : 0);
      break;
  }
  if (below(rng, 2) == 0) {
    out.push_back(0);
    out.push_back(0);
  }
  // The readable range may end anywhere, even inside a unit.
  out.resize(below(rng, out.size() + 1));
}

void genSettingNumber(Rng &rng, Bytes &out) {
  float v;
  switch (below(rng, 4)) {
    case 0: {
      // Small dyadic values: exact ties at the tenth decimal and the range
      // where ten decimals no longer tell neighbouring floats apart.
      const int scale = -static_cast<int>(below(rng, 40));
      v = std::ldexp(static_cast<float>(below(rng, 1u << 12)), scale - 12);
      break;
    }
    case 1: {
      // Decimal-looking values as a user would set them.
      const double m = static_cast<double>(below(rng, 2000001)) - 1000000.0;
      v = static_cast<float>(m * std::pow(10.0, -static_cast<double>(below(rng, 15))));
      break;
    }
    default: {
      const std::uint32_t bits = static_cast<std::uint32_t>(rng());
      std::memcpy(&v, &bits, sizeof v);
      break;
    }
  }
  out.resize(4);
  std::memcpy(out.data(), &v, 4);
}

// Every byte is an operation, so plain random bytes exercise the queue:
// pushes of up to 127 against a capacity of up to 64 keep it near full.
void genSampleQueue(Rng &rng, Bytes &out) {
  out.resize(1 + below(rng, 300));
  for (auto &b : out) b = byte(rng);
}

// Mostly reads every 3 ms or so with a few frames each, now and then a
// stall, a jump, a reset or a step back.
void genTimeFit(Rng &rng, Bytes &out) {
  const std::size_t reads = below(rng, 400);
  for (std::size_t i = 0; i < reads; ++i) {
    std::uint8_t step = static_cast<std::uint8_t>(1 + below(rng, 60));
    int ticks = 1500 + static_cast<int>(below(rng, 500));
    switch (below(rng, 40)) {
      case 0: step = byte(rng); break;
      case 1: ticks = static_cast<std::int16_t>(rng()); break;
      case 2: ticks += 20000; break;
      default: break;
    }
    out.push_back(step);
    out.push_back(static_cast<std::uint8_t>(ticks & 0xFF));
    out.push_back(static_cast<std::uint8_t>((ticks >> 8) & 0xFF));
  }
}

struct Target {
  const char *name;
  Check check;
  Generator generate;
};

const Target kTargets[] = {
    {"decode", zrk::fuzz::checkDecode, genDecode},
    {"split_reads", zrk::fuzz::checkSplitReads, genSplitReads},
    {"exchange_reads", zrk::fuzz::checkExchangeReads, genExchangeReads},
    {"reply_text", zrk::fuzz::checkReplyText, genReply},
    {"host_text", zrk::fuzz::checkHostText, genHostText},
    {"setting_number", zrk::fuzz::checkSettingNumber, genSettingNumber},
    {"sample_queue", zrk::fuzz::checkSampleQueue, genSampleQueue},
    {"time_fit", zrk::fuzz::checkTimeFit, genTimeFit},
};

// The check sees exactly `size` bytes on the heap, so AddressSanitizer
// catches any read past the input.
void runOne(Check check, const Bytes &input) {
  std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[input.size() ? input.size() : 1]);
  if (!input.empty()) std::memcpy(exact.get(), input.data(), input.size());
  check(input.empty() ? nullptr : exact.get(), input.size());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <check> <max inputs> <max seconds> [corpus dir] [seed]\n", argv[0]);
    return 2;
  }
  const Target *target = nullptr;
  for (const Target &t : kTargets)
    if (std::strcmp(t.name, argv[1]) == 0) target = &t;
  if (target == nullptr) {
    std::fprintf(stderr, "unknown check %s\n", argv[1]);
    return 2;
  }
  const unsigned long long maxInputs = std::strtoull(argv[2], nullptr, 10);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::strtoull(argv[3], nullptr, 10));
  const unsigned long long seed = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 1;

  unsigned long long corpusFiles = 0;
  if (argc > 4) {
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(argv[4], ec)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const Bytes input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      runOne(target->check, input);
      ++corpusFiles;
    }
    if (ec) {
      std::fprintf(stderr, "cannot read corpus %s: %s\n", argv[4], ec.message().c_str());
      return 2;
    }
  }

  Rng rng(seed);
  unsigned long long done = 0;
  Bytes input;
  for (; done < maxInputs; ++done) {
    if ((done & 1023) == 0 && std::chrono::steady_clock::now() > deadline) break;
    input.clear();
    target->generate(rng, input);
    runOne(target->check, input);
  }
  std::printf("%s: %llu corpus files, %llu generated inputs (seed %llu), no failures\n", target->name, corpusFiles,
              done, seed);
  return 0;
}
