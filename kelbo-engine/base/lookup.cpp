/*
 * Resolves a host name without letting the blocking resolver hold the caller past its context.
 * Literal addresses are answered on the calling thread; names go to a detached thread that leaves
 * its answer in a shared slot and signals an eventfd. The caller polls that descriptor beside the
 * context's and may leave early, while the slot lives until both have let go.
 */
#include "kelbo-engine/base/lookup.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "kelbo-engine/base/text.h"

namespace kelbo::base {

namespace {

// Counts lookups from admission until their thread finishes, including those still awaited; each
// way out after the increment must decrement it exactly once.
std::atomic<int> g_pending{0};

Result<std::vector<ResolvedAddress>> Resolve(const std::string& host, const std::string& port,
                                             int flags) {
  addrinfo hints{};
  // One socket type keeps the resolver from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Fail(::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  std::vector<ResolvedAddress> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ResolvedAddress a;
    a.family = ai->ai_family;
    a.socktype = ai->ai_socktype;
    a.protocol = ai->ai_protocol;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    out.push_back(a);
  }
  return out;
}

// What the caller and the lookup thread share; the last of them to let go frees it.
struct Slot {
  std::mutex mu;
  std::optional<Result<std::vector<ResolvedAddress>>> result;
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~Slot() {
    if (efd >= 0) ::close(efd);
  }
};

}  // namespace

Result<std::vector<ResolvedAddress>> LookupHost(const Context& ctx, const std::string& host,
                                                const std::string& port) {
  if (auto literal = Resolve(host, port, AI_NUMERICHOST)) return literal;
  if (ctx.Done()) return std::unexpected(ctx.Err());
  // fetch_add returns the count before this call: with 63 pending the lookup goes ahead, with 64
  // it is refused.
  if (g_pending.fetch_add(1) >= kMaxPendingLookups) {
    --g_pending;
    return Fail("too many lookups pending");
  }
  auto slot = std::make_shared<Slot>();
  if (slot->efd < 0) {
    --g_pending;
    return Fail(std::string("eventfd: ") + base::ErrnoText(errno));
  }
  try {
    // Captured by value, because the caller may return while the resolver is still running.
    std::thread([slot, host, port] {
      auto r = Resolve(host, port, 0);
      {
        std::lock_guard lk(slot->mu);
        slot->result = std::move(r);
      }
      // Signalled only after the result is stored, so a caller woken by this finds it.
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(slot->efd, &one, sizeof one);
      --g_pending;
    }).detach();
  } catch (const std::exception& e) {
    --g_pending;
    return Fail(std::string("no thread for the lookup: ") + e.what());
  }
  for (;;) {
    {
      std::lock_guard lk(slot->mu);
      // Looked at before the context, so an answer that is already there wins over a context that
      // has just ended.
      if (slot->result) return std::move(*slot->result);
    }
    if (ctx.Done()) return std::unexpected(ctx.Err());
    pollfd p[2] = {{slot->efd, POLLIN, 0}, {ctx.Fd(), POLLIN, 0}};
    if (::poll(p, 2, ctx.PollTimeoutMs(-1)) < 0 && errno != EINTR) {
      return Fail(std::string("poll: ") + base::ErrnoText(errno));
    }
  }
}

}  // namespace kelbo::base
