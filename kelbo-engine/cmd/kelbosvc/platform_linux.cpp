/*
 * Probes the machine through uname and two proc files, and judges a time step against a fixed
 * limit. Nothing here raises an error: a failed read yields a fallback value that the caller has
 * to recognise. The file paths are parameters, so other files can be read in their place.
 */
#include "kelbo-engine/cmd/kelbosvc/platform_linux.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace kelbo::svc {

std::string OSVersionFromRelease(const std::string& release) {
  // The search starts at index 1, so a leading separator survives. "6.1.0-18-generic" gives
  // "linux/6.1.0"; without a separator the result is npos and substr keeps everything.
  size_t cut = release.find_first_of("-+", 1);
  return "linux/" + release.substr(0, cut);
}

std::string OSVersion() {
  utsname u{};
  if (::uname(&u) != 0) return "linux/unknown";
  return OSVersionFromRelease(u.release);
}

std::pair<uint64_t, uint64_t> Memory(const std::filesystem::path& statm,
                                     const std::filesystem::path& meminfo) {
  uint64_t resident = 0, available = 0;
  if (std::ifstream f(statm); f) {
    uint64_t size = 0, pages = 0;
    // The second field counts resident pages, not bytes: 2560 pages of 4096 bytes give 10485760.
    if (f >> size >> pages) resident = pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  }
  if (std::ifstream f(meminfo); f) {
    for (std::string line; std::getline(f, line);) {
      std::istringstream words(line);
      std::string key;
      words >> key;
      if (key != "MemAvailable:") continue;
      uint64_t kb = 0;
      if (words >> kb) available = kb * 1024;
      break;
    }
  }
  return {resident, available};
}

// Strictly greater: exactly 30 s is no jump, and neither is a step backwards.
bool IsClockJump(std::chrono::nanoseconds step) { return step > std::chrono::seconds(30); }

}  // namespace kelbo::svc
