// The small servers of the testbed's namespaces: a resolver that knows a few names and a web
// server that answers one fixed page. Each runs on one thread of its own, with its socket
// made inside the namespace it serves.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelbo-engine/base/error.h"
#include "tests/netns/netns.h"

namespace kelbo::testbed {

// The answer to one DNS query for a resolver that knows `names` (lower case, no final dot):
// an A record for a known name asked for A, no record for a known name asked for another
// type, NXDOMAIN for any other name. Empty for a packet that is not a single-question query.
std::vector<uint8_t> ResolverAnswer(const std::vector<uint8_t>& query,
                                    const std::map<std::string, std::array<uint8_t, 4>>& names);

// A DNS query of type A for `name` with the given id.
std::vector<uint8_t> DnsQueryA(const std::string& name, uint16_t id);
// The first A record of an answer to a query with `id`, as dotted text; empty when there is
// none or the packet is not that answer.
std::string DnsFirstA(const std::vector<uint8_t>& answer, uint16_t id);

class NameResolver {
 public:
  // Answers on `addr`:53 (UDP) in `ns`. `names`: name -> dotted IPv4 address.
  static base::Result<std::unique_ptr<NameResolver>> Start(
      const netns_testing::Netns& ns, const std::string& addr,
      const std::map<std::string, std::string>& names);
  ~NameResolver();
  NameResolver(const NameResolver&) = delete;
  NameResolver& operator=(const NameResolver&) = delete;

  int queries() const { return queries_.load(); }

 private:
  NameResolver() = default;
  void Loop();
  int fd_ = -1;
  int stop_fd_ = -1;
  std::map<std::string, std::array<uint8_t, 4>> names_;
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// One request the page server answered.
struct PageHit {
  std::string from;  // the client's address as the server saw it
  std::string request_line;
};

// An HTTP/1.1 server on addr:80 that answers every GET or HEAD with kPageBody and the
// header "X-Kelbo-Seen-From" naming the client's address, and 405 to other methods.
class PageServer {
 public:
  static constexpr const char* kPageBody = "Kelbo testbed page: you reached the internet.\n";
  static constexpr const char* kSeenFromHeader = "X-Kelbo-Seen-From";

  static base::Result<std::unique_ptr<PageServer>> Start(const netns_testing::Netns& ns,
                                                         const std::string& addr,
                                                         uint16_t port = 80);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::vector<PageHit> Hits() const;

 private:
  PageServer() = default;
  void Loop();
  void Answer(int fd, const std::string& from);
  int fd_ = -1;
  int stop_fd_ = -1;
  mutable std::mutex mu_;  // guards hits_; a leaf
  std::vector<PageHit> hits_;
  std::thread thread_;
};

}  // namespace kelbo::testbed
