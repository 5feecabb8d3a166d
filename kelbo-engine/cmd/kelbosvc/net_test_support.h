// Test doubles shared by the network glue's suites.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "kelbo-engine/cmd/kelbosvc/net_linux.h"

namespace kelbo::svc {

// In-memory doubles let network code run without a real host or TUN device. The host answers its
// two questions from flags a test sets and appends each report to a list, while the device carries
// no packets and counts how often it is closed. The mutex covers the two lists but not the flags,
// so set those before other threads start asking.
struct RecordingHost : NetHost {
  bool KillSwitchOn() override { return kill_switch; }
  bool StoppedByPerson() override { return stopped_by_person; }
  void NetworkChanged(const std::string& key, const std::string& type, bool online) override {
    std::lock_guard lk(mu);
    changes.push_back(key + " " + type + " " + (online ? "online" : "offline"));
  }
  void TunnelLost(const std::string& why) override {
    std::lock_guard lk(mu);
    lost.push_back(why);
  }
  std::vector<std::string> Changes() {
    std::lock_guard lk(mu);
    return changes;
  }
  std::mutex mu;
  bool kill_switch = false;
  bool stopped_by_person = false;
  std::vector<std::string> changes;
  std::vector<std::string> lost;
};

// A TUN device that only counts its closes.
struct NullTun : wireguard::Tun {
  base::Result<int> Read(std::span<std::span<uint8_t>>, std::span<size_t>, size_t) override {
    // Fails at once with the closed error instead of blocking, so a read loop meets a device that
    // is already closed.
    return base::Fail(wireguard::TunClosed());
  }
  base::Result<int> Write(std::span<std::span<uint8_t>> b, size_t) override {
    // Claims the whole batch: 3 buffers return 3, and their contents are dropped.
    return static_cast<int>(b.size());
  }
  int BatchSize() const override { return 1; }
  base::Result<int> MTU() override { return 1280; }
  base::Result<std::string> Name() override { return std::string(kTunName); }
  wireguard::Channel<wireguard::TunEvent>& Events() override { return events; }
  base::Status Close() override {
    ++closes;
    events.Close();
    return {};
  }
  wireguard::Channel<wireguard::TunEvent> events;
  int closes = 0;
};

}  // namespace kelbo::svc
