// Two small UDP stand-ins for the ladder's namespace tests: a port that records what arrives
// and never answers, and a relay in front of a node that holds the node's answers back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelbo-engine/base/error.h"
#include "tests/netns/netns.h"

namespace kelbo::ladder_testing {

using Clock = std::chrono::steady_clock;

// A datagram as it arrived.
struct Arrival {
  Clock::time_point at;
  uint16_t from_port = 0;
  size_t size = 0;
  uint8_t first_byte = 0;
};

// Listens on `addr`:`port` inside `ns`, records every datagram and answers none.
class SilentPort {
 public:
  static base::Result<std::unique_ptr<SilentPort>> Start(const netns_testing::Netns& ns,
                                                         const std::string& addr, uint16_t port);
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  std::vector<Arrival> Arrivals() const;

 private:
  SilentPort() = default;
  void Loop();
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;  // leaf; guards arrivals_
  std::vector<Arrival> arrivals_;
  std::thread thread_;
};

// Listens on `addr`:`port` inside `ns` and relays every datagram to `upstream` (one upstream
// socket per client, so the node sees each client apart); the node's answers go back to
// their client `delay` after they came.
class SlowRelay {
 public:
  static base::Result<std::unique_ptr<SlowRelay>> Start(const netns_testing::Netns& ns,
                                                        const std::string& addr, uint16_t port,
                                                        const std::string& upstream,
                                                        std::chrono::milliseconds delay);
  ~SlowRelay();
  SlowRelay(const SlowRelay&) = delete;
  SlowRelay& operator=(const SlowRelay&) = delete;

  struct Impl;

 private:
  explicit SlowRelay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelbo::ladder_testing
