// The daemon's one connection engine: it owns the service-side objects every connection needs
// (identity, catalog store, server clock, API client, telemetry, ladder memory), at most one
// running session, and the published tunnel state, written to state.json and pushed to
// listeners on every change.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kelbo-engine/base/clock.h"
#include "kelbo-engine/base/context.h"
#include "kelbo-engine/base/encoding.h"
#include "kelbo-engine/base/error.h"
#include "kelbo-engine/base/json.h"
#include "kelbo-engine/catalog/catalog.h"
#include "kelbo-engine/catalog/store.h"
#include "kelbo-engine/core/attempt.h"
#include "kelbo-engine/core/service.h"
#include "kelbo-engine/core/session_host.h"
#include "kelbo-engine/core/state.h"
#include "kelbo-engine/core/tun_settings.h"
#include "kelbo-engine/core/tunnel.h"
#include "kelbo-engine/hub/access.h"
#include "kelbo-engine/hub/clock.h"
#include "kelbo-engine/identity/identity.h"
#include "kelbo-engine/ladder/knock.h"
#include "kelbo-engine/ladder/link.h"
#include "kelbo-engine/ladder/memory.h"
#include "kelbo-engine/ladder/round.h"
#include "kelbo-engine/logx/logger.h"
#include "kelbo-engine/telemetry/telemetry.h"
#include "kelbo-engine/wireguard/bind.h"
#include "kelbo-engine/wireguard/tun.h"

namespace kelbo::core {

class Session;

using SocketHooks = ladder::SocketHooks;

struct ResolveReport {
  std::string Outcome;
  int64_t Millis = 0, Addresses = 0, Synthesized = 0, Failed = 0;
  std::string NetType, Why;
};

// The platform functions the daemon gives the engine; each may be absent.
struct Hooks {
  std::function<base::Result<std::shared_ptr<wireguard::Tun>>(const TunSettings&)> OpenTUN;
  SocketHooks Sockets;
  ladder::ControlFunc Control;
  std::function<std::string(const std::string&)> Resolve;
  std::function<std::optional<ResolveReport>(const std::vector<std::string>&)> PrepareResolve;
  std::function<std::pair<uint64_t, uint64_t>()> Memory;
};

// What a test or an embedding can put in place of the engine's real parts. The shipped
// daemon leaves every field empty.
struct Parts {
  std::shared_ptr<ServiceApi> Api;  // else the HTTPS client of the service
  TunnelUpFn Up;                    // else the in-process WireGuard device
  ProberFactory MakeProber;         // else throwaway WireGuard devices
  base::Clock* Clock = nullptr;     // else the system clock
  catalog::Rand* Rand = nullptr;    // else the engine's own seeded generator
  // Extra certificate authorities (PEM) the API client trusts beside the system's.
  std::string ExtraCAPem;
};

struct Config {
  std::filesystem::path StateDir;
  std::string NetworkID;
  std::string APIBase;
  std::vector<std::string> TrustRoots;
  std::string Platform;
  std::string AppVersion;
  std::string OSVersion;
  std::string Build;
  base::Bytes TenantKey;  // 64 bytes or empty
  std::shared_ptr<identity::SecretStore> Secrets;
  core::Hooks Hooks;
  logx::Logger Log;
  std::string ProbeName;
  core::Parts Parts;
};

class Engine : public catalog::Rand,
               public std::enable_shared_from_this<Engine>,
               private SessionHost {
 public:
  static base::Result<std::shared_ptr<Engine>> New(Config cfg);
  ~Engine() override;

  // State and its listeners.
  void OnState(std::function<void(const Vpn2State&)> listener);
  Vpn2State State() override;
  std::optional<Vpn2State> HolderState();
  std::optional<Request> LastRequest();
  void AppAttempt(const std::string& outcome, const std::string& stage, const std::string& code,
                  const std::string& text, bool kill_switch);
  int64_t Intn(int64_t n) override;

  // Connect and its service operations.
  base::Status Connect(const base::Context& ctx, Request req);
  base::Result<std::shared_ptr<const catalog::Catalog>> RefreshCatalog(const base::Context& ctx,
                                                                       bool forced) override;
  std::shared_ptr<const catalog::Catalog> ValidCatalog() override;
  std::shared_ptr<const catalog::Catalog> AnyCatalog() override;
  void Release(const base::Context& ctx);
  base::Result<int> FlushTelemetry(const base::Context& ctx) override;
  void Note(const std::string& name, const std::map<std::string, std::string>& params);

  // The outcome code, error code and text that a failure is reported with.
  struct Classified {
    std::string outcome, code, text;
  };
  static Classified classify(const base::Error& err);

  // Stops and platform events.
  void Disconnect(std::string reason);
  void TunnelLost(const std::string& why);
  void Wake();
  void NetworkChanged(const std::string& key, const std::string& type, bool online);

  // The engine's own operations: its sessions reach them through SessionHost, the real parts
  // built from it by name, nothing outside. Tests reach them through EngineInternals.
 private:
  friend struct EngineInternals;
  friend base::Result<std::shared_ptr<ServiceApi>> MakeServiceApi(Engine& e);
  friend ProberFactory DefaultProberFactory(Engine& e);

  // What its sessions see of it (SessionHost).
  const Config& cfg() const override { return cfg_; }
  const logx::Logger& log() const override { return cfg_.Log; }
  telemetry::Recorder& rec() override { return *rec_; }
  identity::Manager& ids() override { return *ids_; }
  ServiceApi& api() override { return *api_; }
  ladder::Memory& memory() override { return *memory_; }
  base::Clock& clock() override { return *clock_; }
  const TunnelUpFn& up() const override { return up_; }
  std::unique_ptr<ladder::Prober> makeProber(const base::Bytes& priv,
                                             const base::Bytes& node_pub) override;
  base::Clock::WallTime now() override;
  base::Clock::WallTime localNow() override;
  Network network() override;
  void prepareResolve(const std::shared_ptr<const catalog::Catalog>& cat,
                      const std::string& word) override;
  base::Result<std::vector<catalog::Node>> candidates(const catalog::Catalog& cat,
                                                      const Request& req,
                                                      const catalog::KeySet& excluded,
                                                      bool skip_leaving,
                                                      const std::string& current_country) override;
  std::optional<hub::Access> cachedGrant() override;
  void setState(const std::function<void(Vpn2State&)>& change) override;
  bool setStateIf(const std::function<bool(Vpn2State&)>& change) override;
  void writeFile(const std::string& name, const base::OrderedJson& value) override;
  std::shared_ptr<Attempt> newAttempt(const std::string& network_type, bool kill_switch) override;
  void finish(const std::shared_ptr<Attempt>& a, const std::string& outcome,
              const std::string& stage, const std::string& code, const std::string& text) override;
  Failure applyOfflineRule(Failure f, const std::vector<telemetry::Trace>& trace) override;
  void taskStarted() override;
  void taskEnded() override;
  void clearRunning(const Session* s) override;

  // Closes `a` once, into an attempt line from `source`.
  void finishFrom(const std::shared_ptr<Attempt>& a, const std::string& outcome,
                  const std::string& stage, const std::string& code, const std::string& text,
                  telemetry::Recorder::Source source);
  void sweepOpenAttempt();
  std::string sessionID();
  std::string startedBy();
  bool includeAllNetworks();
  const std::shared_ptr<identity::Manager>& idsShared() const { return ids_; }
  const std::shared_ptr<hub::Clock>& serverClock() const { return server_clock_; }
  std::shared_ptr<Session> running();
  int tasks();  // tasks that sessions started and that still run

  explicit Engine(Config cfg);
  void lostSessionReport();

  Config cfg_;
  std::vector<base::Bytes> roots_;
  base::Clock* clock_ = nullptr;
  std::shared_ptr<identity::Manager> ids_;
  std::unique_ptr<catalog::Store> store_;
  std::shared_ptr<hub::Clock> server_clock_;
  std::shared_ptr<ServiceApi> api_;
  std::unique_ptr<telemetry::Buffer> buffer_;
  std::unique_ptr<telemetry::Recorder> rec_;
  std::unique_ptr<ladder::Memory> memory_;
  TunnelUpFn up_;
  ProberFactory make_prober_;

  std::mutex tasks_mu_;  // guards tasks_; a leaf lock
  std::condition_variable tasks_cv_;
  int tasks_ = 0;

  // Serialises writeFile, so two writers of one state file never share its temporary name.
  // A leaf lock: nothing else is taken while it is held.
  std::mutex files_mu_;

  std::mutex rnd_mu_;  // guards rnd_ alone
  std::mt19937_64 rnd_;

  // Serialises publication so that state.json and the listeners always end on the latest
  // state. Taken before mu_; no session lock is taken while it is held.
  std::mutex publish_mu_;
  // The engine lock: short field access only; never held across network work, file writes or
  // listener calls, and no session lock is taken while it is held.
  std::mutex mu_;
  std::shared_ptr<const catalog::Catalog> cat_;
  std::string etag_;
  Vpn2State state_;
  std::vector<std::function<void(const Vpn2State&)>> listeners_;
  std::shared_ptr<Session> sess_;
  bool offline_ = false;
  std::string net_key_;
  std::string net_type_ = "unknown";
};

}  // namespace kelbo::core
