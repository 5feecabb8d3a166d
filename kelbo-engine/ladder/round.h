// One climb of a node's ladder of entry points: its WireGuard UDP points (the one that worked
// last on this network first), then the TLS bridge. A point counts as open only when a real
// WireGuard handshake through it succeeds.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelbo-engine/base/context.h"
#include "kelbo-engine/catalog/catalog.h"
#include "kelbo-engine/ladder/link.h"
#include "kelbo-engine/ladder/memory.h"
#include "kelbo-engine/logx/logger.h"
#include "kelbo-engine/telemetry/telemetry.h"

namespace kelbo::ladder {

using Trace = telemetry::Trace;

class Prober {
 public:
  virtual ~Prober() = default;
  // A throwaway handshake to `endpoint`: the time to the first handshake and true, or 0 and
  // false when none came within the window. `on_bind` is told the local UDP port of each
  // throwaway device before it sends, so a bridge can let exactly those devices in.
  virtual std::pair<std::chrono::nanoseconds, bool> Knock(
      const base::Context& ctx, const std::string& endpoint,
      const std::function<void(uint16_t)>& on_bind = {}) = 0;
  virtual base::Result<std::shared_ptr<Link>> OpenBridge(const base::Context& ctx,
                                                         BridgeConfig cfg) = 0;
};

struct Outcome {
  bool Answered = false;
  std::string Endpoint;
  std::string Path;
  int64_t Port = 0;
  std::string Transport;
  std::string Reason;
  std::shared_ptr<ladder::Link> Link;
  std::vector<ladder::Trace> Trace;
  std::vector<std::string> Hits;
  std::vector<std::string> Misses;
  std::string Detail;

  // "hits=<hits joined by ,|-> miss=<misses joined by ,|->"
  std::string ProbeReason() const;
};

// What a TLS refresh after a failed "pin" or "upgrade" stage gives.
struct RefreshedTLS {
  std::optional<catalog::TLSEntry> TLS;
  std::string Token;
  bool Changed = false;
};

struct Round {
  catalog::Node Node;
  std::string Token;
  ladder::Memory* Memory = nullptr;  // none for a two-hop chain
  std::string NetKey;
  ladder::Prober* Prober = nullptr;
  std::function<std::string(const std::string&)> Resolve;
  std::function<RefreshedTLS(const base::Context&, const std::string& stage)> RefreshTLS;
  bool OnlyTLS = false;
  std::function<void(const std::string&, const std::map<std::string, std::string>&)> Event;
  logx::Logger Log;

  Outcome Run(const base::Context& ctx);

 private:
  void TLSStep(const base::Context& ctx, const std::string& reason, Outcome& out);
};

}  // namespace kelbo::ladder
