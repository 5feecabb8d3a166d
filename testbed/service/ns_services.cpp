/*
 * Runs a DNS responder over UDP and a one-page HTTP server over TCP, each built from a socket
 * bound inside a given namespace, an eventfd and one thread. Start does the setup on the caller's
 * thread and launches the loop last, so the loop sees finished fields. Each loop polls its socket
 * together with the eventfd; the destructor signals the eventfd, joins the thread and then closes
 * both descriptors. The DNS packet functions touch no socket, so they work on plain byte vectors.
 */
#include "testbed/service/ns_services.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "kelbo-engine/base/text.h"
#include "tests/netns/process.h"

namespace kelbo::testbed {

namespace {

constexpr size_t kDnsHeader = 12;
constexpr uint16_t kTypeA = 1;
constexpr uint8_t kRcodeNxDomain = 3;
constexpr uint32_t kAnswerTtl = 60;
// A client that sends nothing for this long loses its connection to the page server.
constexpr int kRequestWaitMs = 2000;
constexpr size_t kMaxRequestHead = 8192;

base::Result<std::array<uint8_t, 4>> ParseV4(const std::string& s) {
  in_addr a{};
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return base::Fail("not an IPv4 address: " + s);
  std::array<uint8_t, 4> out{};
  std::memcpy(out.data(), &a, 4);
  return out;
}

// Binds a socket of `type` made inside `ns` to addr:port; the address may have been added a
// moment ago, so binding is retried briefly.
base::Result<int> BoundSocket(const netns_testing::Netns& ns, int type, const std::string& addr,
                              uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1)
    return base::Fail("testbed: bad address " + addr);
  int fd;
  {
    // A socket keeps the namespace it was created in, so only socket() has to run inside `ns`; the
    // bind and its retries come after the guard is gone.
    netns_testing::ScopedNetns in(ns);
    if (!in.ok()) return base::Fail("testbed: cannot enter " + ns.name());
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return base::Fail(std::string("testbed: socket: ") + base::ErrnoText(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool bound = netns_testing::WaitFor(
      [&] { return ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0; },
      std::chrono::seconds(3));
  if (!bound) {
    // Saved first because close() may overwrite errno and lose the reason the bind failed.
    int e = errno;
    ::close(fd);
    return base::Fail("testbed: bind " + addr + ":" + std::to_string(port) + ": " +
                      base::ErrnoText(e));
  }
  // The caller owns the descriptor from here; both Start functions store it at once, so their
  // object's destructor closes it.
  return fd;
}

// Makes the eventfd readable to wake the loop, then waits for the thread. Descriptors may be
// closed only after this returns, or the loop could poll a number the kernel has reused. The
// joinable test covers an object whose Start failed before its thread existed.
void Stop(int stop_fd, std::thread& t) {
  if (stop_fd >= 0) {
    uint64_t one = 1;
    (void)!::write(stop_fd, &one, sizeof one);
  }
  if (t.joinable()) t.join();
}

}  // namespace

// ---- DNS ----

std::vector<uint8_t> ResolverAnswer(const std::vector<uint8_t>& q,
                                    const std::map<std::string, std::array<uint8_t, 4>>& names) {
  // The shortest question is a root name: one zero byte, two of type and two of class, so 17 bytes
  // with the header. The top bit of byte 2 marks a response, and the four bits below it are the
  // opcode, 0 for a standard query.
  if (q.size() < kDnsHeader + 5 || (q[2] & 0x80) || ((q[2] >> 3) & 0x0f) != 0) return {};
  if (((q[4] << 8) | q[5]) != 1) return {};
  std::string name;
  size_t i = kDnsHeader;
  while (i < q.size() && q[i] != 0) {
    if (q[i] & 0xc0) return {};  // a query's question is never compressed
    size_t len = q[i];
    // Checked before the label's bytes are read. A label ending exactly at the packet's end passes
    // here and is caught after the loop.
    if (i + 1 + len > q.size()) return {};
    if (!name.empty()) name += '.';
    for (size_t k = 0; k < len; ++k) name += static_cast<char>(std::tolower(q[i + 1 + k]));
    i += 1 + len;
  }
  // The closing zero, type and class need five bytes, so a name that ran to the end without its
  // zero is rejected too.
  if (i + 5 > q.size()) return {};
  size_t qend = i + 5;
  uint16_t qtype = (q[i + 1] << 8) | q[i + 2];
  // The reply starts as a copy of the header and question, which returns the id and the name's
  // original case. Anything behind the question, such as an EDNS record, is cut off. For "a.b" i
  // is 16 and qend 21.
  std::vector<uint8_t> r(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(qend));
  r[2] = 0x84 | (q[2] & 0x01);  // answer, authoritative, keep RD
  r[3] = 0x80;                  // RA, NOERROR
  // Clears the answer, authority and additional counts, since the records they counted in the
  // query were not copied.
  for (size_t k = 6; k < kDnsHeader; ++k) r[k] = 0;
  auto it = names.find(name);
  if (it == names.end()) {
    r[3] |= kRcodeNxDomain;
  } else if (qtype == kTypeA) {
    r[7] = 1;
    // 0xc00c is a compression pointer to offset 12, where the question's name starts. Type A,
    // class IN, a four-byte TTL and the data length 4 follow.
    const uint8_t rr[] = {0xc0, 0x0c, 0, kTypeA, 0, 1, 0, 0, 0, kAnswerTtl, 0, 4};
    r.insert(r.end(), std::begin(rr), std::end(rr));
    r.insert(r.end(), it->second.begin(), it->second.end());
  }
  return r;
}

std::vector<uint8_t> DnsQueryA(const std::string& name, uint16_t id) {
  std::vector<uint8_t> q = {
      static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    std::string label =
        name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // A final dot leaves an empty last label that ends the loop, so "a.b." and "a.b" are encoded
    // alike.
    if (label.empty() || label.size() > 63) break;
    q.push_back(static_cast<uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  const uint8_t tail[] = {0, 0, kTypeA, 0, 1};
  q.insert(q.end(), std::begin(tail), std::end(tail));
  return q;
}

std::string DnsFirstA(const std::vector<uint8_t>& a, uint16_t id) {
  if (a.size() < kDnsHeader || ((a[0] << 8) | a[1]) != id || !(a[2] & 0x80)) return "";
  size_t i = kDnsHeader;
  // Moves i past one name; a pointer takes two bytes and ends it. i may land beyond the packet, so
  // the answer loop checks bounds before it reads on.
  auto skip_name = [&] {
    while (i < a.size()) {
      if ((a[i] & 0xc0) == 0xc0) {
        i += 2;
        return;
      }
      if (a[i] == 0) {
        ++i;
        return;
      }
      i += 1 + a[i];
    }
  };
  int qd = (a[4] << 8) | a[5];
  int an = (a[6] << 8) | a[7];
  for (int k = 0; k < qd; ++k) {
    skip_name();
    i += 4;
  }
  for (int k = 0; k < an && i < a.size(); ++k) {
    skip_name();
    // Ten fixed bytes follow the name: type, class, a four-byte TTL and the length, which is
    // therefore at offsets 8 and 9.
    if (i + 10 > a.size()) return "";
    uint16_t type = (a[i] << 8) | a[i + 1];
    uint16_t len = (a[i + 8] << 8) | a[i + 9];
    i += 10;
    if (i + len > a.size()) return "";
    if (type == kTypeA && len == 4) {
      char buf[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &a[i], buf, sizeof buf);
      return buf;
    }
    // Steps over other records, such as a CNAME placed ahead of the address.
    i += len;
  }
  return "";
}

base::Result<std::unique_ptr<NameResolver>> NameResolver::Start(
    const netns_testing::Netns& ns, const std::string& addr,
    const std::map<std::string, std::string>& names) {
  std::unique_ptr<NameResolver> r(new NameResolver());
  for (const auto& [name, a] : names) {
    auto v4 = ParseV4(a);
    if (!v4) return std::unexpected(v4.error().Wrap("resolver"));
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r->names_[lower] = *v4;
  }
  auto fd = BoundSocket(ns, SOCK_DGRAM, addr, 53);
  if (!fd) return std::unexpected(fd.error());
  r->fd_ = *fd;
  r->stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // The raw pointer stays good when the unique_ptr is moved, and the destructor joins the thread
  // before the object goes.
  r->thread_ = std::thread([p = r.get()] { p->Loop(); });
  return r;
}

void NameResolver::Loop() {
  std::vector<uint8_t> buf(1500);
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n <= 0) continue;
    // Counts each non-empty packet, including those ResolverAnswer refuses to answer.
    ++queries_;
    auto r = ResolverAnswer(std::vector<uint8_t>(buf.begin(), buf.begin() + n), names_);
    if (!r.empty()) ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
  }
}

NameResolver::~NameResolver() {
  Stop(stop_fd_, thread_);
  if (fd_ >= 0) ::close(fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

// ---- the page ----

base::Result<std::unique_ptr<PageServer>> PageServer::Start(const netns_testing::Netns& ns,
                                                            const std::string& addr,
                                                            uint16_t port) {
  std::unique_ptr<PageServer> s(new PageServer());
  auto fd = BoundSocket(ns, SOCK_STREAM, addr, port);
  if (!fd) return std::unexpected(fd.error());
  s->fd_ = *fd;
  // Listening starts before Start returns, so a client may connect at once and wait in the backlog
  // until the loop accepts it.
  if (::listen(s->fd_, 64) != 0)
    return base::Fail(std::string("page: listen: ") + base::ErrnoText(errno));
  s->stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  s->thread_ = std::thread([p = s.get()] { p->Loop(); });
  return s;
}

void PageServer::Loop() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&from), &fl, SOCK_CLOEXEC);
    if (c < 0) continue;
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, buf, sizeof buf);
    // One request at a time is plenty for a test page; each is bounded by kRequestWaitMs.
    Answer(c, buf);
    ::close(c);
  }
}

void PageServer::Answer(int fd, const std::string& from) {
  std::string head;
  // One deadline covers the whole head; sending a byte at a time does not extend it.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestWaitMs);
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestHead) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // Watching the eventfd here too lets shutdown cut off a slow client instead of waiting out its
    // deadline.
    if (::poll(p, 2, static_cast<int>(left.count())) <= 0 || p[1].revents) return;
    char buf[2048];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  std::string line = head.substr(0, head.find("\r\n"));
  bool get = line.rfind("GET ", 0) == 0;
  bool head_only = line.rfind("HEAD ", 0) == 0;
  std::string body = (get || head_only) ? kPageBody : "method not allowed\n";
  std::string status = (get || head_only) ? "200 OK" : "405 Method Not Allowed";
  std::string out = "HTTP/1.1 " + status +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n" + kSeenFromHeader +
                    ": " + from + "\r\n\r\n";
  // A HEAD reply still carries the Content-Length of the body it leaves out.
  if (!head_only) out += body;
  size_t off = 0;
  while (off < out.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would by
    // default end the process.
    ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  // Recorded after the reply is sent, so a client may hold its answer a moment before Hits() shows
  // it.
  std::lock_guard lk(mu_);
  hits_.push_back(PageHit{from, line});
}

std::vector<PageHit> PageServer::Hits() const {
  std::lock_guard lk(mu_);
  return hits_;
}

PageServer::~PageServer() {
  Stop(stop_fd_, thread_);
  if (fd_ >= 0) ::close(fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

}  // namespace kelbo::testbed
