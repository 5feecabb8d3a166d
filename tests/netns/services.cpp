/*
 * Provides small network services and probes for tests in namespaces: a DNS responder, nftables
 * tables that count or drop UDP, ping, and an iperf3 throughput run. The responder has one thread
 * that polls its socket and an eventfd; the destructor signals the eventfd to end it. An NftTable
 * owns a table through its name, deletes it when destroyed, and keeps a pointer to a Netns that
 * must stay in place meanwhile. Iperf() builds on Process and WaitFor(), so its early returns
 * still stop both children.
 */
#include "tests/netns/services.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>

namespace kelbo::netns_testing {

namespace {
constexpr size_t kDnsHeader = 12;
constexpr uint16_t kDnsPort = 53;
constexpr int kIperfPort = 5201;
}  // namespace

// ---- DNS ----

std::vector<uint8_t> DnsAnswerFor(const std::vector<uint8_t>& q, const std::array<uint8_t, 4>& a,
                                  uint8_t rcode) {
  // The shortest question is 5 bytes: an empty name's zero byte, two for the type and two for the
  // class.
  if (q.size() < kDnsHeader + 5) return {};
  if (q[2] & 0x80) return {};  // already an answer
  uint16_t qdcount = (q[4] << 8) | q[5];
  if (qdcount != 1) return {};
  // Walk the question's name to find where the question ends.
  size_t i = kDnsHeader;
  while (i < q.size() && q[i] != 0) {
    // A length byte with its top bits set is a compression pointer or reserved, not a label
    // length, so the walk cannot continue.
    if (q[i] & 0xc0) return {};
    // For "example.com" i goes from 12 to 20 to 24, where the zero byte ends the name; the
    // question then ends at 29.
    i += 1 + q[i];
  }
  if (i + 5 > q.size()) return {};
  size_t qend = i + 5;
  // Copies just the header and the question. Records after it are dropped, which is why the
  // authority and additional counts are zeroed below.
  std::vector<uint8_t> r(q.begin(), q.begin() + qend);
  r[2] = 0x80 | (q[2] & 0x01);   // QR, keep RD
  r[3] = 0x80 | (rcode & 0x0f);  // RA, rcode
  r[6] = 0;
  r[7] = rcode ? 0 : 1;  // ANCOUNT
  r[8] = r[9] = r[10] = r[11] = 0;
  if (!rcode) {
    // The name is a pointer back to offset 12, where the copied question starts. The final 4 is
    // the data length and must match the size of `a`. The question's type is not examined.
    const uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
    r.insert(r.end(), std::begin(rr), std::end(rr));
    r.insert(r.end(), a.begin(), a.end());
  }
  return r;
}

base::Result<std::unique_ptr<DnsAnswerer>> DnsAnswerer::Start(const Netns& ns,
                                                              const std::string& addr,
                                                              uint8_t rcode) {
  std::unique_ptr<DnsAnswerer> d(new DnsAnswerer());
  d->rcode_ = rcode;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kDnsPort);
  if (::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1)
    return base::Fail("dns: bad address " + addr);
  {
    // A socket stays in the namespace it was created in, so only this call has to run inside; the
    // bind and the thread work from outside.
    ScopedNetns in(ns);
    if (!in.ok()) return base::Fail("dns: cannot enter " + ns.name());
    d->fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  if (d->fd_ < 0) return base::Fail(std::string("dns: socket: ") + std::strerror(errno));
  // The address may still be tentative right after it was added: retry briefly.
  bool bound =
      WaitFor([&] { return ::bind(d->fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0; },
              std::chrono::seconds(3));
  if (!bound) return base::Fail("dns: bind " + addr + ":53: " + std::strerror(errno));
  d->stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // The thread holds a raw pointer, which stays valid when the unique_ptr is moved because the
  // object itself does not move.
  d->thread_ = std::thread([p = d.get()] { p->Loop(); });
  return d;
}

void DnsAnswerer::Loop() {
  const std::array<uint8_t, 4> answer = {203, 0, 113, 77};
  std::vector<uint8_t> buf(1500);
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the socket, so a stop request wins over queries still queued.
    if (p[1].revents) return;
    sockaddr_in from{};
    socklen_t fl = sizeof(from);
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n <= 0) continue;
    // Counted before parsing, so a datagram that gets no reply counts as well.
    ++queries_;
    auto r = DnsAnswerFor(std::vector<uint8_t>(buf.begin(), buf.begin() + n), answer, rcode_);
    if (!r.empty()) ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
  }
}

// The order matters: wake the thread, join it, then close the descriptors it polls. After a failed
// Start() there is no thread, and only what was opened is closed.
DnsAnswerer::~DnsAnswerer() {
  if (stop_fd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof(one));
  }
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

// ---- nftables ----

base::Result<NftTable> NftTable::Create(const Netns& ns, const std::string& name,
                                        const std::string& body) {
  std::string text = "table inet " + name + " {\n" + body + "\n}\n";
  // nft applies its input as one transaction, so an error in `body` leaves no partial table
  // behind.
  auto r = ns.Exec({"nft", "-f", "-"}, text);
  if (!r) return std::unexpected(r.error().Wrap("nft"));
  NftTable t;
  t.ns_ = &ns;
  t.name_ = name;
  return t;
}

NftTable::NftTable(NftTable&& o) noexcept : ns_(o.ns_), name_(std::move(o.name_)) {
  // An empty name means nothing is owned, so the destructor of `o` leaves the table alone.
  o.name_.clear();
}

NftTable& NftTable::operator=(NftTable&& o) noexcept {
  if (this != &o) {
    if (!name_.empty() && ns_) (void)ns_->Exec({"nft", "delete", "table", "inet", name_});
    ns_ = o.ns_;
    name_ = std::move(o.name_);
    o.name_.clear();
  }
  return *this;
}

NftTable::~NftTable() {
  if (!name_.empty() && ns_ && ns_->valid())
    (void)ns_->Exec({"nft", "delete", "table", "inet", name_});
}

base::Result<uint64_t> NftTable::CounterPackets(const std::string& counter) const {
  auto r = ns_->Exec({"nft", "-j", "list", "counter", "inet", name_, counter});
  if (!r) return std::unexpected(r.error());
  try {
    auto j = nlohmann::json::parse(*r);
    for (const auto& item : j.at("nftables")) {
      // The list also holds objects of other kinds, such as nft's metainfo, so it takes the first
      // one that is a counter.
      if (item.contains("counter")) return item["counter"].at("packets").get<uint64_t>();
    }
  } catch (const std::exception& e) {
    return base::Fail(std::string("nft: counter output: ") + e.what());
  }
  return base::Fail("nft: counter " + counter + " not found");
}

// Neither rule has a verdict, so traffic passes unchanged and a marked packet hits both counters:
// 10 UDP packets of which 7 carry the mark give udp_out 10 and marked 7. The table name is fixed,
// so keep one per namespace at a time.
base::Result<NftTable> NftTable::CountMarkedUdp(const Netns& ns, uint32_t mark) {
  std::string body =
      "  counter marked { }\n"
      "  counter udp_out { }\n"
      "  chain output_count {\n"
      "    type filter hook output priority 0; policy accept;\n"
      "    meta l4proto udp counter name udp_out\n"
      "    meta l4proto udp meta mark " +
      std::to_string(mark) +
      " counter name marked\n"
      "  }";
  return Create(ns, "kbtmark", body);
}

// Port 0 matches all UDP. Packets are dropped when addressed to the namespace or routed through
// it; those it sends itself are not hooked. Priority -10 runs ahead of filter chains at 0, and
// both chains share one counter.
base::Result<NftTable> NftTable::DropUdp(const Netns& ns, uint16_t port) {
  std::string match = port ? "udp dport " + std::to_string(port) : "meta l4proto udp";
  std::string body =
      "  counter dropped { }\n"
      "  chain input_drop {\n"
      "    type filter hook input priority -10; policy accept;\n"
      "    " +
      match +
      " counter name dropped drop\n"
      "  }\n"
      "  chain forward_drop {\n"
      "    type filter hook forward priority -10; policy accept;\n"
      "    " +
      match +
      " counter name dropped drop\n"
      "  }";
  return Create(ns, "kbtdrop", body);
}

// ---- ping, iperf3 ----

base::Status Ping(const Netns& ns, const std::string& addr, int count) {
  // ping exits with success once any reply arrives, so partial loss alone is not a failure.
  auto r = ns.Exec({"ping", "-n", "-q", "-c", std::to_string(count), "-W", "1", "-i", "0.2", addr});
  if (!r) return std::unexpected(r.error());
  return {};
}

base::Result<IperfResult> Iperf(const Netns& server_ns, const std::string& server_addr,
                                const Netns& client_ns, int seconds, bool reverse,
                                const std::function<void()>& during) {
  SpawnOptions so;
  so.ns = &server_ns;
  so.log_path = "/tmp/" + server_ns.name() + "-iperf-server.log";
  auto server = Process::Spawn(
      {"iperf3", "-s", "-1", "-B", server_addr, "-p", std::to_string(kIperfPort)}, so);
  if (!server) return std::unexpected(server.error());
  // Looks for the listening socket instead of connecting to it: with "-1" the server ends after
  // one client, and a trial connection could use that up.
  bool listening = WaitFor(
      [&] {
        auto r = server_ns.Exec({"ss", "-Hltn", "sport = :" + std::to_string(kIperfPort)});
        return r && !r->empty();
      },
      std::chrono::seconds(5));
  if (!listening) return base::Fail("iperf: server did not listen: " + server->Log());
  SpawnOptions co;
  co.ns = &client_ns;
  co.log_path = "/tmp/" + client_ns.name() + "-iperf-client.json";
  std::vector<std::string> argv = {"iperf3", "-J",
                                   "-c",     server_addr,
                                   "-p",     std::to_string(kIperfPort),
                                   "-t",     std::to_string(seconds)};
  if (reverse) argv.push_back("-R");
  auto client = Process::Spawn(argv, co);
  if (!client) return std::unexpected(client.error());
  if (during) {
    // Half of the run in milliseconds: 10 seconds gives 5000, so `during` acts while traffic
    // flows. It runs on the calling thread, in that thread's namespace.
    std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 500));
    during();
  }
  int status = 0;
  if (!client->WaitExit(std::chrono::seconds(seconds + 30), &status)) {
    return base::Fail("iperf: client did not finish");
  }
  IperfResult res;
  // Read before the unlink below, since Log() opens the file by its path.
  res.output = client->Log();
  ::unlink(co.log_path.c_str());
  server->Stop();
  ::unlink(so.log_path.c_str());
  try {
    auto j = nlohmann::json::parse(res.output);
    if (j.contains("error")) return base::Fail("iperf: " + j["error"].get<std::string>());
    // Taken from the receiving side, so it means delivered data in both directions, with or
    // without "-R". A missing field throws and becomes an error below.
    res.bits_per_second = j.at("end").at("sum_received").at("bits_per_second").get<double>();
  } catch (const std::exception& e) {
    return base::Fail(std::string("iperf: output: ") + e.what());
  }
  return res;
}

}  // namespace kelbo::netns_testing
