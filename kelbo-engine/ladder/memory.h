// What worked last on each physical network: the UDP port that answered and whether the TLS
// bridge was the way in, kept in ladder-memory.json for at most 32 networks.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

namespace kelbo::ladder {

inline constexpr size_t kMaxRememberedNetworks = 32;

class Memory {
 public:
  using NowFn = std::function<std::chrono::system_clock::time_point()>;
  explicit Memory(std::filesystem::path path, NowFn now = {});

  struct Remembered {
    int64_t port = 0;
    bool tls = false;
  };
  // (0, false) for a missing key or an unreadable file.
  Remembered Get(const std::string& net_key);
  void RememberUDP(const std::string& net_key, int64_t port);
  void RememberTLS(const std::string& net_key);
  void Forget(const std::string& net_key);

 private:
  void Update(const std::string& net_key, const std::function<void(Remembered&)>& change);

  std::filesystem::path path_;
  NowFn now_;
  std::mutex mu_;  // over every read and write of the file; a leaf lock
};

}  // namespace kelbo::ladder
