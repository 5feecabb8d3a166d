/*
 * Cleans and shortens text, and words durations, errno values and signals for output. The
 * functions keep no state between calls and return their own strings, so a result does not depend
 * on the input or a local buffer staying alive.
 */
#include "kelbo-engine/base/text.h"

#include <csignal>
#include <cstdint>
#include <cstring>

namespace kelbo::base {

std::string StripControl(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up would be negative and
    // pass for control characters.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return out;
}

bool HasControl(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

std::string CutText(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t end = max;
  // Back off over continuation bytes (10xxxxxx) to the start of the character they belong to.
  size_t back = 0;
  // For 61 C3 A9 and max 2, s[2] is a continuation byte, so end drops to 1 and only 61 is kept.
  // Three steps suffice, as a UTF-8 character has at most three continuation bytes.
  while (end > 0 && back < 3 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) {
    --end;
    ++back;
  }
  if ((static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end = max;  // not UTF-8 anyway
  return std::string(s.substr(0, end));
}

namespace {
// Writes v/10^prec with trailing zeros of the fraction removed.
std::string Frac(uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  std::string frac;
  // Takes digits from the right and starts keeping them at the first non-zero one: v 1500 with
  // prec 3 gives "1.5", and 2000 gives "2".
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (!frac.empty()) out += "." + frac;
  return out;
}
}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  bool neg = ns < 0;
  // Adding 1 before negating keeps the smallest int64_t from overflowing.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = Frac(u, 3) + "\u00b5s";
    } else {
      out = Frac(u, 6) + "ms";
    }
  } else {
    uint64_t secs_frac = u % 1'000'000'000ULL;
    uint64_t total_s = u / 1'000'000'000ULL;
    // Whole seconds within the minute and the nanoseconds are joined so Frac can print both:
    // 3723.5 s gives "3.5s", then "2m" and "1h" go in front.
    std::string s = Frac(total_s % 60 * 1'000'000'000ULL + secs_frac, 9) + "s";
    uint64_t mins = total_s / 60;
    if (mins > 0) {
      uint64_t h = mins / 60;
      s = std::to_string(mins % 60) + "m" + s;
      if (h > 0) s = std::to_string(h) + "h" + s;
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

std::string ErrnoText(int err) {
  // The GNU strerror_r: it returns the text, in `buf` or in a static table.
  char buf[256];
  return ::strerror_r(err, buf, sizeof buf);
}

std::string SignalText(int sig) {
  // Null for numbers without a description, real-time signals among them, which are then named by
  // their offset from SIGRTMIN.
  if (const char* d = ::sigdescr_np(sig)) return d;
  if (sig >= SIGRTMIN && sig <= SIGRTMAX)
    return "Real-time signal " + std::to_string(sig - SIGRTMIN);
  return "Unknown signal " + std::to_string(sig);
}

}  // namespace kelbo::base
