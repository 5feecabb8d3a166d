/*
 * Corrects the device time by an offset learned from HTTP dates. ParseHTTPDate turns the text into
 * a time point and Offset subtracts the device time from it. Measure only records that offset,
 * while Adopt puts it in force when it differs enough from the current skew, and then writes it to
 * the file. The stored skew is loaded lazily, once, by the first Now or by an Adopt whose date
 * parses; one mutex guards all of this state.
 */
#include "kelbo-engine/hub/clock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>

#include "kelbo-engine/base/files.h"
#include "kelbo-engine/base/json.h"
#include "kelbo-engine/base/text.h"

namespace kelbo::hub {

namespace {

// Formats in the order HTTP/1.1 gives them; the text must be consumed whole.
constexpr const char* kDateForms[] = {
    "%a, %d %b %Y %H:%M:%S GMT",  // Sun, 06 Nov 1994 08:49:37 GMT
    "%A, %d-%b-%y %H:%M:%S GMT",  // Sunday, 06-Nov-94 08:49:37 GMT
    "%a %b %e %H:%M:%S %Y",       // Sun Nov  6 08:49:37 1994
};

// server - device, held at the ends of the range for a hostile "Date" far from the device time.
std::chrono::nanoseconds Offset(Clock::Time server, Clock::Time device) {
  static_assert(std::is_same_v<Clock::Time::duration, std::chrono::nanoseconds>);
  // Two 64-bit counts can differ by more than 64 bits hold, so the subtraction is done in 128 bits
  // and cut to the range afterwards.
  const __int128 d =
      static_cast<__int128>(server.time_since_epoch().count()) - device.time_since_epoch().count();
  using Rep = std::chrono::nanoseconds::rep;
  constexpr Rep kMax = std::numeric_limits<Rep>::max(), kMin = std::numeric_limits<Rep>::min();
  return std::chrono::nanoseconds(d > kMax ? kMax : d < kMin ? kMin : static_cast<Rep>(d));
}

int64_t WholeSeconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Written in place, as the file is small and rewritten only on a rare adoption.
base::Status WriteInPlace(const std::filesystem::path& path, const std::string& text) {
  // O_TRUNC drops the old content before the new is written; O_NOFOLLOW makes the open fail if the
  // last path component is a symlink.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail("open " + path.string() + ": " + base::ErrnoText(errno));
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      return base::Fail("write " + path.string() + ": " + base::ErrnoText(err));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return base::Fail("close " + path.string() + ": " + base::ErrnoText(errno));
  return {};
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text) {
  const std::string s(text);
  for (const char* form : kDateForms) {
    // A fresh tm for each form, as a failed strptime may have filled some fields already.
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), form, &tm);
    if (!end || *end != '\0') continue;
    // timegm reads the fields as UTC; mktime would apply the device's time zone.
    const time_t t = ::timegm(&tm);
    if (t == static_cast<time_t>(-1)) continue;
    // A date the clock cannot hold (centuries away) reads as one that does not parse.
    constexpr auto kLimit = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::duration::max());
    // With nanosecond ticks the limit is 9223372036 s, 11 Apr 2262 23:47:16 UTC; beyond it
    // from_time_t would overflow.
    if (t > kLimit.count() || t < -kLimit.count()) continue;
    return std::chrono::system_clock::from_time_t(t);
  }
  return std::nullopt;
}

Clock::Clock(std::filesystem::path path, logx::Logger log)
    : path_(std::move(path)), log_(std::move(log)) {}

void Clock::ReadFileLocked() {
  if (file_read_) return;
  // Set before the attempt, so a missing or malformed file is not tried again on each call.
  file_read_ = true;
  if (path_.empty()) return;
  auto text = base::ReadFile(path_);
  if (!text) return;
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return;
  auto it = j->find("skew_sec");
  if (it == j->end() || !it->is_number()) return;
  const double sec = it->get<double>();
  // A skew beyond a century is not a clock error we can correct; keep none.
  if (!std::isfinite(sec) || std::fabs(sec) > 100.0 * 365 * 86'400) return;
  // The century bound above is about 3.15e9 s, or 3.15e18 ns, which fits in 64 bits.
  skew_ = std::chrono::nanoseconds(static_cast<int64_t>(sec * 1e9));
  if (skew_.count() != 0) log_.Infof("clock correction in effect: {}s", WholeSeconds(skew_));
}

Clock::Time Clock::Now(Time device_time) {
  std::lock_guard lock(mu_);
  ReadFileLocked();
  return device_time + std::chrono::duration_cast<Time::duration>(skew_);
}

void Clock::Measure(std::string_view date, Time device_time) {
  auto server = ParseHTTPDate(date);
  if (!server) return;
  std::lock_guard lock(mu_);
  measured_ = Offset(*server, device_time);
}

std::chrono::nanoseconds Clock::Measured() const {
  std::lock_guard lock(mu_);
  return measured_;
}

std::chrono::nanoseconds Clock::Skew() const {
  std::lock_guard lock(mu_);
  return skew_;
}

std::pair<std::chrono::nanoseconds, bool> Clock::Adopt(std::string_view date, Time device_time) {
  auto server = ParseHTTPDate(date);
  std::lock_guard lock(mu_);
  if (!server) return {skew_, false};
  const auto d = Offset(*server, device_time);
  // Loaded before the comparison: otherwise diff would be taken from zero, and a later Now would
  // load the file over the adopted skew.
  ReadFileLocked();
  const auto diff = d - skew_;
  if (diff <= kAdoptThreshold && diff >= -kAdoptThreshold) return {skew_, false};
  skew_ = d;
  measured_ = d;
  if (!path_.empty()) {
    base::OrderedJson j;
    j["skew_sec"] = std::chrono::duration<double>(d).count();
    // A failed write is only logged: the new skew is in force for this object either way.
    if (auto s = WriteInPlace(path_, base::Dump(j)); !s) {
      log_.Warnf("clock correction not persisted: {}", s.error().message());
    }
  }
  return {skew_, true};
}

}  // namespace kelbo::hub
