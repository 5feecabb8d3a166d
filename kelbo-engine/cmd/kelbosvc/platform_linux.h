// Small probes of the machine the engine asks for.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

namespace kelbo::svc {

// "linux/" and the kernel release, cut before the first "-" or "+" that follows at least one
// other character; "linux/unknown" when the release cannot be read.
std::string OSVersion();
std::string OSVersionFromRelease(const std::string& release);

// (resident bytes of this process, available bytes of the machine); 0 for what cannot be read.
std::pair<uint64_t, uint64_t> Memory(const std::filesystem::path& statm = "/proc/self/statm",
                                     const std::filesystem::path& meminfo = "/proc/meminfo");

// A wall-clock step between two ticks that counts as a wake of the machine.
bool IsClockJump(std::chrono::nanoseconds step);

}  // namespace kelbo::svc
