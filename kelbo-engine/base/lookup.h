// Host-name lookups that end with the caller's context. The system's resolver call cannot be
// cancelled and, with a resolver that never answers, blocks for as long as its own retries
// take; the lookup runs on a thread of its own whose answer is dropped when the context ends
// first. That thread touches nothing but what it shares with the caller by reference count,
// so it may outlive the caller safely.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

#include "kelbo-engine/base/context.h"
#include "kelbo-engine/base/error.h"

namespace kelbo::base {

struct ResolvedAddress {
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// Lookups abandoned by their callers and still running, at most; beyond it a lookup fails at
// once rather than piling up threads behind a resolver that does not answer.
inline constexpr int kMaxPendingLookups = 64;

// The addresses of `host` (a name or a literal) for a stream socket to `port`, in the
// resolver's order. A literal is answered at once; a name fails with the context's error when
// the context ends before the resolver answers, and with the resolver's text otherwise.
Result<std::vector<ResolvedAddress>> LookupHost(const Context& ctx, const std::string& host,
                                                const std::string& port);

}  // namespace kelbo::base
