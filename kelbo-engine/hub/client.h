// The daemon's client of the VPN service's HTTPS API: the unsigned catalog bootstrap, the
// registration signed with the build's tenant key, and access, release and telemetry signed
// with the device key and its persisted counter. Every call walks the known base addresses;
// the dial falls back to the catalog's raw addresses when the API's name does not connect.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelbo-engine/base/context.h"
#include "kelbo-engine/base/encoding.h"
#include "kelbo-engine/base/error.h"
#include "kelbo-engine/hub/access.h"
#include "kelbo-engine/hub/clock.h"
#include "kelbo-engine/hub/errors.h"
#include "kelbo-engine/hub/http.h"
#include "kelbo-engine/identity/identity.h"
#include "kelbo-engine/logx/logger.h"

namespace kelbo::hub {

inline constexpr std::chrono::seconds kBootstrapDeadline{10};
inline constexpr std::chrono::seconds kSignedDeadline{20};
inline constexpr std::chrono::seconds kFirstDialLimit{2};
inline constexpr std::chrono::seconds kDefaultDialTimeout{10};
inline constexpr std::chrono::seconds kClockWindow{300};
inline constexpr size_t kMaxAnswerBytes = 8 * 1024 * 1024;

// The current catalog's API addresses.
struct Endpoints {
  std::vector<std::string> base_urls;
  std::vector<std::string> addresses;  // host:port
};

struct Config {
  std::string APIBase;
  std::function<hub::Endpoints()> Endpoints;  // absent: none
  std::string Platform;
  std::string AppVersion;
  std::string OSVersion;
  base::Bytes TenantKey;  // 64 bytes, or empty
  std::shared_ptr<identity::Manager> Identity;
  DialFn Dial;                        // absent: plain TCP with a 10 s time-out
  std::shared_ptr<hub::Clock> Clock;  // absent: one that keeps nothing on disk
  std::function<void(const std::string& event, const std::string& text)> OnEvent;
  logx::Logger Log;                                            // "hub" is derived from it
  std::function<std::chrono::system_clock::time_point()> Now;  // absent: the system clock
  // Trusted authorities in place of the system's, for tests against a local double only.
  std::string CAPem;
};

struct BootstrapResult {
  bool not_modified = false;
  std::string envelope;  // empty when not modified
  std::string etag;
};

class Client {
 public:
  explicit Client(Config cfg);

  base::Result<BootstrapResult> Bootstrap(const base::Context& ctx, const std::string& etag);
  base::Status Register(const base::Context& ctx);
  base::Result<hub::Access> Access(const base::Context& ctx);
  // Never fails toward its caller; failures are logged.
  void Release(const base::Context& ctx);
  // The number of lines the service says it accepted.
  base::Result<int> Telemetry(const base::Context& ctx, const std::string& batch_id,
                              const std::vector<std::string>& lines);

  hub::Clock& clock() { return *cfg_.Clock; }

 private:
  struct Answer {
    HttpResponse resp;
  };
  using Headers = std::vector<std::pair<std::string, std::string>>;

  base::Result<HttpResponse> send(const base::Context& ctx, const std::string& method,
                                  const std::string& path, const Headers& headers,
                                  std::chrono::seconds deadline, const std::string& body);
  base::Result<Socket> dial(const base::Context& ctx, std::string_view network,
                            std::string_view address);
  base::Result<HttpResponse> signedOnce(const base::Context& ctx, const std::string& path,
                                        const std::string& body, const base::Bytes& key,
                                        const std::string& device, uint64_t counter);
  base::Result<std::string> signedExchange(const base::Context& ctx, const std::string& path,
                                           const std::string& body);
  base::Result<hub::Access> access(const base::Context& ctx);
  bool adoptServerClock(const HttpResponse& resp, std::string_view source);
  base::Error classify401(const APIError& e);
  std::chrono::system_clock::time_point now() const { return cfg_.Now(); }
  void event(const std::string& name, const std::string& text);

  Config cfg_;
  logx::Logger log_;
  HttpOptions http_;
};

// An APIError from an answer: its "error" and "detail", "HTTP_<status>" when it names no
// code, and "Retry-After" in whole seconds.
APIError APIErrorFrom(const HttpResponse& resp);
// The service's last counter from a counter-regression detail, if it names one.
std::optional<uint64_t> LastCounterFromDetail(std::string_view detail);
// Lower case of ASCII and Cyrillic letters, enough to find the service's words.
std::string LowerText(std::string_view s);

}  // namespace kelbo::hub
