// What a session needs of the engine that runs it, and nothing more: the engine's services, the
// path a state change is published by, the state files, the attempts' telemetry and the count of
// the tasks a session starts. The engine is the one host; a session sees it only through this.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelbo-engine/base/clock.h"
#include "kelbo-engine/base/context.h"
#include "kelbo-engine/base/encoding.h"
#include "kelbo-engine/base/error.h"
#include "kelbo-engine/base/json.h"
#include "kelbo-engine/catalog/catalog.h"
#include "kelbo-engine/core/attempt.h"
#include "kelbo-engine/core/service.h"
#include "kelbo-engine/core/state.h"
#include "kelbo-engine/core/tunnel.h"
#include "kelbo-engine/hub/access.h"
#include "kelbo-engine/identity/identity.h"
#include "kelbo-engine/ladder/memory.h"
#include "kelbo-engine/ladder/round.h"
#include "kelbo-engine/logx/logger.h"
#include "kelbo-engine/telemetry/telemetry.h"

namespace kelbo::core {

struct Config;
class Session;

class SessionHost {
 public:
  // The services.
  virtual const Config& cfg() const = 0;
  virtual const logx::Logger& log() const = 0;
  virtual telemetry::Recorder& rec() = 0;
  virtual identity::Manager& ids() = 0;
  virtual ServiceApi& api() = 0;
  virtual ladder::Memory& memory() = 0;
  virtual base::Clock& clock() = 0;
  virtual const TunnelUpFn& up() const = 0;
  virtual std::unique_ptr<ladder::Prober> makeProber(const base::Bytes& priv,
                                                     const base::Bytes& node_pub) = 0;
  virtual int64_t Intn(int64_t n) = 0;
  virtual base::Clock::WallTime now() = 0;       // server-corrected
  virtual base::Clock::WallTime localNow() = 0;  // the device's clock
  struct Network {
    std::string key, type;
    bool offline = false;
  };
  virtual Network network() = 0;

  // The catalog, the grant and the nodes to climb.
  virtual base::Result<std::shared_ptr<const catalog::Catalog>> RefreshCatalog(
      const base::Context& ctx, bool forced) = 0;
  virtual std::shared_ptr<const catalog::Catalog> ValidCatalog() = 0;
  virtual std::shared_ptr<const catalog::Catalog> AnyCatalog() = 0;
  virtual void prepareResolve(const std::shared_ptr<const catalog::Catalog>& cat,
                              const std::string& word) = 0;
  virtual base::Result<std::vector<catalog::Node>> candidates(
      const catalog::Catalog& cat, const Request& req, const catalog::KeySet& excluded,
      bool skip_leaving, const std::string& current_country) = 0;
  virtual std::optional<hub::Access> cachedGrant() = 0;

  // The publish path. setStateIf drops a change that answers false: nothing is stamped, written
  // or heard. The answer is given under the engine lock, in publication order.
  virtual Vpn2State State() = 0;
  virtual void setState(const std::function<void(Vpn2State&)>& change) = 0;
  virtual bool setStateIf(const std::function<bool(Vpn2State&)>& change) = 0;

  // The state files, in the engine's state directory.
  virtual void writeFile(const std::string& name, const base::OrderedJson& value) = 0;

  // Attempts and telemetry.
  virtual std::shared_ptr<Attempt> newAttempt(const std::string& network_type,
                                              bool kill_switch) = 0;
  virtual void finish(const std::shared_ptr<Attempt>& a, const std::string& outcome,
                      const std::string& stage, const std::string& code,
                      const std::string& text) = 0;
  virtual Failure applyOfflineRule(Failure f, const std::vector<telemetry::Trace>& trace) = 0;
  virtual base::Result<int> FlushTelemetry(const base::Context& ctx) = 0;

  // Tasks that sessions start on their own; the engine outlives every one of them.
  virtual void taskStarted() = 0;
  virtual void taskEnded() = 0;
  // Clears the running session when it is `s`.
  virtual void clearRunning(const Session* s) = 0;

 protected:
  ~SessionHost() = default;
};

}  // namespace kelbo::core
