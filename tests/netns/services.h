// Small network services and probes for namespace tests: a DNS answerer on port 53, an
// nftables table of the test's own, ping and iperf3.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kelbo-engine/base/error.h"
#include "tests/netns/netns.h"
#include "tests/netns/process.h"

namespace kelbo::netns_testing {

// Answers every DNS query that reaches `addr`:53 in `ns` with one A record (kAnswer), or
// with a SERVFAIL when `rcode` is set. Runs on its own thread inside the namespace.
class DnsAnswerer {
 public:
  static constexpr const char* kAnswer = "203.0.113.77";
  static base::Result<std::unique_ptr<DnsAnswerer>> Start(const Netns& ns, const std::string& addr,
                                                          uint8_t rcode = 0);
  ~DnsAnswerer();
  DnsAnswerer(const DnsAnswerer&) = delete;
  DnsAnswerer& operator=(const DnsAnswerer&) = delete;

  int queries() const { return queries_.load(); }

 private:
  DnsAnswerer() = default;
  void Loop();
  int fd_ = -1;
  int stop_fd_ = -1;
  uint8_t rcode_ = 0;
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// The answer for a DNS query `q` (header + question): the same id and question, QR and RA
// set, and one A record pointing at `a` (or no record and `rcode`). Empty for a packet
// that is no query.
std::vector<uint8_t> DnsAnswerFor(const std::vector<uint8_t>& q, const std::array<uint8_t, 4>& a,
                                  uint8_t rcode);

// An nftables table "inet <name>" in a namespace, removed by the destructor (and with the
// namespace). Rules are nft syntax inside the table's block.
class NftTable {
 public:
  // `body` is the text inside "table inet <name> { ... }".
  static base::Result<NftTable> Create(const Netns& ns, const std::string& name,
                                       const std::string& body);
  NftTable() = default;
  NftTable(NftTable&&) noexcept;
  NftTable& operator=(NftTable&&) noexcept;
  ~NftTable();

  // The packets of the named counter "counter <name> { }" declared in the body.
  base::Result<uint64_t> CounterPackets(const std::string& counter) const;

  // A table that counts UDP packets leaving with mark `mark` in counter "marked" and all
  // UDP packets leaving in counter "udp".
  static base::Result<NftTable> CountMarkedUdp(const Netns& ns, uint32_t mark);
  // A table that drops UDP packets coming in on `port` (all UDP when 0), on input and
  // forward, counting them in counter "dropped".
  static base::Result<NftTable> DropUdp(const Netns& ns, uint16_t port = 0);

 private:
  const Netns* ns_ = nullptr;
  std::string name_;
};

// `ping -c count -W 1 -i 0.2 addr` inside `ns`; ok when at least one reply came back.
base::Status Ping(const Netns& ns, const std::string& addr, int count = 3);

// One iperf3 run: a server in `server_ns` bound to `server_addr` and a client in
// `client_ns`; returns the receiver's bits per second. `reverse` sends from server to
// client.
struct IperfResult {
  double bits_per_second = 0;
  std::string output;
};
base::Result<IperfResult> Iperf(const Netns& server_ns, const std::string& server_addr,
                                const Netns& client_ns, int seconds, bool reverse = false,
                                const std::function<void()>& during = {});

}  // namespace kelbo::netns_testing
