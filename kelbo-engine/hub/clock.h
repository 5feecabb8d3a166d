// The server clock: the offset between the service's clock and the device's, measured from
// every answer's "Date" and adopted (and kept in clock.json) only after a refused signature
// whose "Date" is more than 30 s away from the corrected time in force.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "kelbo-engine/logx/logger.h"

namespace kelbo::hub {

inline constexpr char kClockFile[] = "clock.json";
// An offset within this much of the skew in force changes nothing.
inline constexpr std::chrono::seconds kAdoptThreshold{30};

// Parses an HTTP date in the three forms HTTP/1.1 allows (IMF-fixdate, RFC 850, asctime).
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);

class Clock {
 public:
  using Time = std::chrono::system_clock::time_point;

  // `path` empty: nothing is read or written. `log` is used as given ("clock" derived by
  // the caller).
  Clock(std::filesystem::path path, logx::Logger log);

  // The device time corrected by the adopted skew.
  Time Now(Time device_time);
  // Records the offset server minus device; a "Date" that does not parse changes nothing.
  void Measure(std::string_view date, Time device_time);
  std::chrono::nanoseconds Measured() const;
  // The skew in force and whether this call changed it.
  std::pair<std::chrono::nanoseconds, bool> Adopt(std::string_view date, Time device_time);
  std::chrono::nanoseconds Skew() const;

 private:
  void ReadFileLocked();

  std::filesystem::path path_;
  logx::Logger log_;
  mutable std::mutex mu_;  // guards the fields below; innermost but for the log sink
  std::chrono::nanoseconds skew_{0};
  bool file_read_ = false;
  std::chrono::nanoseconds measured_{0};
};

}  // namespace kelbo::hub
