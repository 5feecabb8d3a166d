// Small text helpers shared by the daemon.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kelbo::base {

// Replaces control characters (C0, DEL) with a blank so that outside text cannot forge a
// log line or a header; other bytes stay as they are.
std::string StripControl(std::string_view s);
bool HasControl(std::string_view s);

// At most `max` bytes of `s`, cut before a multi-byte UTF-8 character rather than inside it.
// For texts that reach the daemon from outside and are stored or logged.
std::string CutText(std::string_view s, size_t max);

// The compact duration form of the daemon's log lines: "12s", "1.5s", "10m0s", "1h2m3s",
// "250ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// The text of an errno value, as strerror gives it but safe beside other threads (strerror
// may share one buffer between all of them).
std::string ErrnoText(int err);

// The text of a signal number, as strsignal gives it but safe beside other threads.
std::string SignalText(int sig);

// A flag as the log lines write it.
inline const char* Bool(bool b) { return b ? "true" : "false"; }

}  // namespace kelbo::base
