/*
 * Owns the one running session and what surrounds it: the cached catalog, the published state, the
 * telemetry and the last known network. New checks the configuration, builds the parts in the
 * order they depend on each other and loads the stored catalog. State changes pass through
 * setStateIf, which stores the new state, writes state.json and then calls the listeners, one
 * change at a time. Disconnect, TunnelLost, Wake and NetworkChanged look up the running session
 * and pass the event on to it. The mutex mu_ guards the session pointer, state, listeners, catalog
 * with its ETag and network fields, while tasks, files and random numbers have their own locks.
 */
#include "kelbo-engine/core/engine.h"
#include "kelbo-engine/base/text.h"
#include "kelbo-engine/core/time_text.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "kelbo-engine/base/files.h"
#include "kelbo-engine/base/random.h"
#include "kelbo-engine/contract/envelope.h"
#include "kelbo-engine/core/adapters.h"
#include "kelbo-engine/core/outcome.h"
#include "kelbo-engine/core/session.h"
#include "kelbo-engine/hub/errors.h"

namespace kelbo::core {

namespace {
using base::OrderedJson;
using std::chrono::system_clock;

// A state file read back as a T: nothing when it is missing or does not hold one.
template <typename T>
std::optional<T> ReadStateFile(const std::filesystem::path& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  auto j = base::ParseOrderedJson(*text);
  if (!j) return std::nullopt;
  auto v = T::FromJson(*j);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace

// New seeds rnd_ from the system's random source before anything draws from it.
Engine::Engine(Config cfg) : cfg_(std::move(cfg)) {}  // NOLINT(cert-msc32-c,cert-msc51-cpp)
// requestStop only asks, so the wait is what keeps the members alive until the last counted task
// has ended. A task that never ends blocks destruction for ever.
Engine::~Engine() {
  if (auto s = running()) s->requestStop("engine-closing");
  std::unique_lock lk(tasks_mu_);
  tasks_cv_.wait(lk, [&] { return tasks_ == 0; });
}

// Each call must be matched by one taskEnded, or the destructor never sees zero.
void Engine::taskStarted() {
  std::lock_guard lk(tasks_mu_);
  ++tasks_;
}

int Engine::tasks() {
  std::lock_guard lk(tasks_mu_);
  return tasks_;
}

// The notify happens with the lock held, so the destructor cannot wake, finish and destroy the
// condition variable while it is still being used here.
void Engine::taskEnded() {
  std::lock_guard lk(tasks_mu_);
  --tasks_;
  tasks_cv_.notify_all();
}

// Builds an engine or returns the reason it cannot. The configuration is checked before anything
// is created, so a refused one leaves no files or parts behind.
base::Result<std::shared_ptr<Engine>> Engine::New(Config cfg) {
  if (cfg.StateDir.empty() || cfg.NetworkID.empty() || cfg.APIBase.empty()) {
    return base::Fail("core: StateDir, NetworkID and APIBase are required");
  }
  if (!cfg.Secrets) return base::Fail("core: no secret store");
  std::vector<base::Bytes> roots;
  for (const auto& r : cfg.TrustRoots) {
    auto raw = base::Base64Decode(r);
    // An Ed25519 public key is exactly 32 bytes. One malformed root refuses the whole
    // configuration instead of being skipped.
    if (!raw || raw->size() != 32) {
      return base::Fail("core: trust root " + logx::Quote(logx::Short(r)) +
                        " is not an Ed25519 key");
    }
    roots.push_back(*raw);
  }
  if (roots.empty()) return base::Fail("core: no trust roots");

  // cfg is moved from here on; the code below must read the configuration through c. The engine
  // lives in a shared_ptr because the recorder callbacks further down need a weak reference to it.
  std::shared_ptr<Engine> e(new Engine(std::move(cfg)));
  const Config& c = e->cfg_;
  e->roots_ = roots;
  e->rnd_.seed(base::RandomU64());
  // A plain pointer: a clock passed in through Parts is not owned and must outlive the engine. It
  // is set before the store, the ladder memory and the recorder, which all take it.
  e->clock_ = c.Parts.Clock ? c.Parts.Clock : &base::SystemClock();
  const auto& dir = c.StateDir;
  e->ids_ = std::make_shared<identity::Manager>(c.Secrets, dir / identity::kSigningLockFile,
                                                c.Log.With("identity"));
  e->store_ =
      std::make_unique<catalog::Store>(dir, c.NetworkID, roots, c.Log.With("catalog"), *e->clock_);
  e->server_clock_ = std::make_shared<hub::Clock>(dir / hub::kClockFile, c.Log.With("clock"));
  // The lambda captures the clock pointer and not the engine, so the memory holds no reference
  // back to its owner.
  e->memory_ = std::make_unique<ladder::Memory>(dir / "ladder-memory.json",
                                                [clk = e->clock_] { return clk->Now(); });
  e->buffer_ = std::make_unique<telemetry::Buffer>(dir, c.Log);
  e->rec_ = std::make_unique<telemetry::Recorder>(*e->buffer_, c.AppVersion, c.OSVersion,
                                                  c.Log.With("telemetry"),
                                                  [clk = e->clock_] { return clk->Now(); });
  if (c.Parts.Api) {
    e->api_ = c.Parts.Api;
  } else {
    // Without a service API there is no engine: this error ends New, and the half-built engine is
    // released.
    auto api = MakeServiceApi(*e);
    if (!api) return std::unexpected(api.error());
    e->api_ = *api;
  }
  // The engine owns rec_, and rec_ keeps these callbacks. Capturing a shared_ptr would close a
  // cycle and the engine would never be destroyed, so each callback locks the weak one and copes
  // with an engine that is gone.
  std::weak_ptr<Engine> weak = e;
  e->rec_->SetUpload([weak](const base::Context& ctx, const std::string& batch,
                            const std::vector<std::string>& lines) -> base::Result<int> {
    auto self = weak.lock();
    if (!self) return base::Fail("core: engine gone");
    return self->api_->Telemetry(ctx, batch, lines);
  });
  e->rec_->SetIncludeAllNetworks([weak] {
    auto self = weak.lock();
    return self ? self->includeAllNetworks() : false;
  });
  e->up_ = c.Parts.Up ? c.Parts.Up : DefaultTunnelUp();
  e->make_prober_ = c.Parts.MakeProber ? c.Parts.MakeProber : DefaultProberFactory(*e);

  // An expired catalog is kept as well. AnyCatalog hands it out for resolving, while ValidCatalog
  // filters it out wherever expiry matters.
  if (auto loaded = e->store_->Load()) {
    e->cat_ = loaded->catalog;
    e->etag_ = loaded->etag;
    c.Log.Infof("engine: cached catalog v{} ({} nodes, expired={})", loaded->catalog->version,
                loaded->catalog->nodes.size(), loaded->expired ? "true" : "false");
  } else {
    c.Log.Infof("engine: no cached catalog");
  }
  c.Log.Infof(
      "engine: ready platform={} app={} os={} build={} network={} tenant_key={} state_dir={}",
      c.Platform, c.AppVersion, c.OSVersion, c.Build, c.NetworkID,
      c.TenantKey.empty() ? "false" : "true", dir.string());
  return e;
}

// A new listener hears changes from the next publication on and is not told the present state,
// which State() returns.
void Engine::OnState(std::function<void(const Vpn2State&)> listener) {
  std::lock_guard lk(mu_);
  listeners_.push_back(std::move(listener));
}

Vpn2State Engine::State() {
  std::lock_guard lk(mu_);
  return state_;
}

// Publishes each time it is called, even when the change leaves the state as it was.
void Engine::setState(const std::function<void(Vpn2State&)>& change) {
  setStateIf([&](Vpn2State& s) {
    change(s);
    return true;
  });
}

// Applies a change to a copy of the state and publishes it only if the change returns true; on
// false nothing is stored, written or heard. The change runs with mu_ held and the listeners with
// publish_mu_ held, so a change must not call methods that lock mu_, and a listener must not
// publish from inside its own call.
bool Engine::setStateIf(const std::function<bool(Vpn2State&)>& change) {
  // Publication is serialised: the file and the listeners always end on the latest state,
  // whichever of two near-simultaneous changes runs last.
  std::lock_guard pub(publish_mu_);
  Vpn2State copy;
  std::vector<std::function<void(const Vpn2State&)>> listeners;
  {
    std::lock_guard lk(mu_);
    Vpn2State next = state_;
    if (!change(next)) return false;
    state_ = std::move(next);
    // Stamped after the change has run, so a change cannot set updated_at itself.
    state_.updated_at = UnixSeconds(localNow());
    copy = state_;
    // Copying the list lets the listeners run without mu_, so they may call State() or running().
    listeners = listeners_;
  }
  std::string text;
  try {
    text = base::Dump(copy.ToJson());
  } catch (...) {
  }
  // A state that could not be turned into text leaves the old file in place, and a failed write is
  // ignored. The listeners are called in both cases.
  if (!text.empty()) (void)base::WriteFileAtomic(cfg_.StateDir / "state.json", text, 0600);
  for (const auto& l : listeners) l(copy);
  return true;
}

// Reads what was last written to disk, which can come from an earlier run or another process,
// whereas State() returns this engine's own memory.
std::optional<Vpn2State> Engine::HolderState() {
  return ReadStateFile<Vpn2State>(cfg_.StateDir / "state.json");
}

// The request stored by the last Connect that got past its first running check, whether or not it
// led to a connection.
std::optional<Request> Engine::LastRequest() {
  return ReadStateFile<Request>(cfg_.StateDir / "connect-request.json");
}

// Best effort: a value that cannot be serialised or written never fails the caller. The atomic
// write means a reader finds either the old or the new content, and files_mu_ keeps two writers
// apart.
void Engine::writeFile(const std::string& name, const OrderedJson& value) {
  std::string text;
  try {
    text = base::Dump(value);
  } catch (...) {
    return;
  }
  std::lock_guard lk(files_mu_);
  (void)base::EnsureDir(cfg_.StateDir, 0700);
  if (auto st = base::WriteFileAtomic(cfg_.StateDir / name, text, 0600); !st) {
    cfg_.Log.Warnf("state file {} not written: {}", name, st.error().message());
  }
}

// Returns a number from 0 to n-1. For n of 1 or less it returns 0 without drawing, which also
// avoids a division by zero; a draw of 10 with n = 3 gives 1. A generator supplied through Parts
// takes the place of rnd_.
int64_t Engine::Intn(int64_t n) {
  if (n <= 1) return 0;
  if (cfg_.Parts.Rand) return cfg_.Parts.Rand->Intn(n);
  std::lock_guard lk(rnd_mu_);
  return static_cast<int64_t>(rnd_() % static_cast<uint64_t>(n));
}

// The device's own clock, used for timestamps and elapsed times. Expiry times come from the
// service and are compared with now(), which passes this reading through the server clock.
base::Clock::WallTime Engine::localNow() { return clock_->Now(); }
base::Clock::WallTime Engine::now() { return server_clock_->Now(clock_->Now()); }

// Copies the three fields under one lock, so key, type and offline flag belong to the same report.
Engine::Network Engine::network() {
  std::lock_guard lk(mu_);
  return Network{net_key_, net_type_, offline_};
}

// The returned pointer keeps the session alive, but it may already be ending or replaced by the
// time the caller uses it.
std::shared_ptr<Session> Engine::running() {
  std::lock_guard lk(mu_);
  return sess_;
}

// The comparison keeps a late call from an old session from clearing the one that has taken its
// place.
void Engine::clearRunning(const Session* s) {
  std::lock_guard lk(mu_);
  if (sess_.get() == s) sess_.reset();
}

std::string Engine::sessionID() {
  auto s = running();
  return s ? s->id : "";
}

// Depends only on whether a session is running, and does not read started_by from the request.
std::string Engine::startedBy() { return running() ? "extension" : "app"; }

// A running session's request wins; without one the request stored on disk decides, and with
// neither the answer is false.
bool Engine::includeAllNetworks() {
  if (auto s = running()) return s->request().include_all_networks;
  if (auto r = LastRequest()) return r->include_all_networks;
  return false;
}

// Turns an error into outcome, code and text. Known error types are tested first, then one message
// text, and whatever is left becomes kUnknown with its message unchanged. A 403 from the hub gives
// kAccessDenied with the hub's own code, while a 500 gives kHttpError with a text starting "HTTP
// 500".
Engine::Classified Engine::classify(const base::Error& err) {
  if (const auto* skew = err.As<hub::ClockSkewError>()) {
    // The cast cuts towards zero and keeps the sign, so a skew of 90.9 seconds is reported as 90s.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(skew->skew).count();
    return {outcome::kClockSkew, outcome::kClockSkew,
            "device clock is off by " + std::to_string(secs) + "s"};
  }
  if (err.Is<hub::TransportError>()) {
    return {outcome::kApiUnreachable, "", "API unreachable by every base URL and address"};
  }
  if (const auto* api = err.As<hub::APIError>()) {
    if (api->status == 401) return {outcome::kAuthFailed, api->code, api->detail};
    if (api->status == 402 || api->status == 403)
      return {outcome::kAccessDenied, api->code, api->detail};
    return {outcome::kHttpError, api->code,
            "HTTP " + std::to_string(api->status) + " " + api->detail};
  }
  if (const auto* cat = err.As<contract::CatalogError>()) {
    return {outcome::kCatalogInvalid, "CATALOG_" + cat->reason, cat->detail};
  }
  const std::string& m = err.message();
  // This error is recognised by its text, so a message that no longer contains kErrNoTenantKey
  // would fall through to kUnknown.
  if (m.find(hub::kErrNoTenantKey) != std::string::npos) {
    return {outcome::kConfigInvalid, "NO_TENANT_KEY", "this build carries no tenant key"};
  }
  if (err.Is<catalog::NoNode>()) {
    return {outcome::kConfigInvalid, "NO_NODE", "the catalog has no node for this country"};
  }
  if (err.Is<catalog::NoChain>()) {
    return {outcome::kConfigInvalid, "NO_CHAIN",
            "the catalog allows no chain between these countries"};
  }
  return {outcome::kUnknown, "", m};
}

// Renames a failure to kDeviceOffline when the platform reports no network and nothing answered.
// It reads the network at the moment of failure, so a device that came back online during the
// connect keeps the original outcome.
Failure Engine::applyOfflineRule(Failure f, const std::vector<telemetry::Trace>& trace) {
  if (!network().offline) return f;
  // Silent means that each step ended in "timeout" or "error"; one step with another result is
  // proof that something answered. An empty trace also counts as silent, since all_of is true for
  // an empty range.
  bool silent = std::all_of(trace.begin(), trace.end(), [](const telemetry::Trace& t) {
    return t.Result == "timeout" || t.Result == "error";
  });
  if (f.outcome == outcome::kApiUnreachable || (f.outcome == outcome::kAllUdpExhausted && silent)) {
    cfg_.Log.Warnf("T4R-174: {} while the platform reports no network → C_DEVICE_OFFLINE",
                   f.outcome);
    f.outcome = outcome::kDeviceOffline;
    f.text = "the platform reports no network and nothing answered: " + f.text;
  }
  return f;
}

std::shared_ptr<Attempt> Engine::newAttempt(const std::string& network_type, bool kill_switch) {
  return std::make_shared<Attempt>(base::RandomHex(16), network_type, kill_switch);
}

void Engine::finish(const std::shared_ptr<Attempt>& a, const std::string& outcome,
                    const std::string& stage, const std::string& code, const std::string& text) {
  finishFrom(a, outcome, stage, code, text, telemetry::Recorder::Source::kEngine);
}

void Engine::finishFrom(const std::shared_ptr<Attempt>& a, const std::string& outcome,
                        const std::string& stage, const std::string& code, const std::string& text,
                        telemetry::Recorder::Source source) {
  // Finish decides whether there is a line to record, and a missing attempt is ignored, so callers
  // need not check either.
  if (!a) return;
  if (auto line = a->Finish(outcome, stage, code, text)) rec_->Attempt(*line, source);
}

// Records an attempt that never had a Session: it is created and closed in one go, and marked as
// coming from outside the engine.
void Engine::AppAttempt(const std::string& outcome, const std::string& stage,
                        const std::string& code, const std::string& text, bool kill_switch) {
  auto a = newAttempt(network().type, kill_switch);
  if (auto cat = ValidCatalog()) a->SetCatalogVersion(cat->version);
  finishFrom(a, outcome, stage, code, text, telemetry::Recorder::Source::kOutside);
}

// Closes an attempt left in open-attempt.json by overwriting its ending and keeping its other
// fields. The file is removed before it is parsed, so a damaged one is dropped and not met again.
void Engine::sweepOpenAttempt() {
  const auto path = cfg_.StateDir / "open-attempt.json";
  auto text = base::ReadFile(path);
  if (!text) return;
  ::unlink(path.c_str());
  auto j = base::ParseOrderedJson(*text);
  // Anything but an object has to be turned away here, because the assignments by key below need
  // one.
  if (!j || !j->is_object()) return;
  cfg_.Log.Warnf(
      "T4R-174: an attempt parked by an older build for its IKEv2 fallback → closing it as "
      "C_APP_KILLED");
  (*j)["path"] = "wg";
  (*j)["path_choice_reason"] = "probe_pick";
  (*j)["outcome"] = outcome::kAppKilled;
  (*j)["stage"] = "handshake";
  (*j)["error_text"] = "the app was updated before the attempt was closed";
  (*j)["line_id"] = "l-" + base::RandomUUIDv4();
  (*j)["ts"] = telemetry::UnixMillisTs(localNow());
  // The object is already a complete telemetry line, so it goes straight to the buffer and not
  // through the recorder.
  buffer_->Append(*j);
}

std::shared_ptr<const catalog::Catalog> Engine::AnyCatalog() {
  std::lock_guard lk(mu_);
  return cat_;
}

// A catalog is still valid in the very second it expires: with expires_at 1000 it is returned at
// 1000 and withheld at 1001. The time is the server-corrected one.
std::shared_ptr<const catalog::Catalog> Engine::ValidCatalog() {
  auto c = AnyCatalog();
  if (!c) return nullptr;
  if (c->expires_at < UnixSeconds(now())) return nullptr;
  return c;
}

// Asks the hub for a catalog and falls back to the cached one as long as that has not expired.
// Success therefore does not mean the catalog is new, and a caller that needs a change must
// compare. mu_ is not held during the request.
base::Result<std::shared_ptr<const catalog::Catalog>> Engine::RefreshCatalog(
    const base::Context& ctx, bool forced) {
  for (int pass = 0; pass < 2; ++pass) {
    std::string etag;
    {
      std::lock_guard lk(mu_);
      etag = etag_;
    }
    auto valid = ValidCatalog();
    // With an ETag the hub may answer "not modified", which helps only if there is a valid catalog
    // to keep.
    if (forced || !valid) etag.clear();
    auto answer = api_->Bootstrap(ctx, etag);
    if (!answer) {
      if (valid) {
        cfg_.Log.Warnf("catalog refresh failed ({}) → staying on cached v{}",
                       answer.error().message(), valid->version);
        return valid;
      }
      cfg_.Log.Errorf("T4R-174: catalog refresh failed and nothing usable is cached: {}",
                      answer.error().message());
      return std::unexpected(answer.error());
    }
    if (answer->not_modified) {
      if (valid) return valid;
      // Nothing valid to keep: ask once more without an ETag. A service that answers "not
      // modified" again would otherwise keep us asking for ever.
      forced = true;
      continue;
    }
    auto applied = store_->Apply(answer->envelope, answer->etag);
    if (!applied) {
      // The hub sent nothing newer than what is stored. That is fine with a valid catalog, but
      // without one it is reported as an expired catalog, so the user sees a catalog problem and
      // not a version complaint.
      if (catalog::IsNotNewer(applied.error())) {
        if (valid) return valid;
        return base::Fail(
            contract::CatalogError{std::string(contract::kReasonExpired),
                                   "the hub serves nothing newer than an expired catalog"}
                .ToError());
      }
      if (valid) {
        cfg_.Log.Errorf("T4R-174: fresh catalog rejected ({}) → staying on cached v{}",
                        applied.error().message(), valid->version);
        return valid;
      }
      return std::unexpected(applied.error());
    }
    {
      // The two are replaced together because the ETag describes exactly this catalog.
      std::lock_guard lk(mu_);
      cat_ = *applied;
      etag_ = answer->etag;
    }
    rec_->Logf("wg_catalog_ok", {{"version", std::to_string((*applied)->version)},
                                 {"nodes", std::to_string((*applied)->nodes.size())}});
    return *applied;
  }
  // Reached only when both passes were answered with "not modified" and no valid catalog was
  // there.
  return base::Fail("core: the service answered \"not modified\" without a catalog to keep");
}

void Engine::Release(const base::Context& ctx) {
  api_->Release(ctx);
  const auto path = cfg_.StateDir / "grant.json";
  // A grant file that does not exist is the wanted result, so ENOENT is not worth a warning.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    cfg_.Log.Warnf("T4R-189: cached grant not removed: {}", base::ErrnoText(errno));
  }
  cfg_.Log.Infof("T4R-189: access grant released, cached grant dropped");
}

base::Result<int> Engine::FlushTelemetry(const base::Context& ctx) {
  auto id = ids_->Load();
  // Without a registered identity nothing is uploaded and the answer is 0, not an error. Flush is
  // not called, so the buffered lines are left as they are.
  if (!id || !id->Registered()) return 0;
  auto r = rec_->Flush(ctx);
  // An error takes the place of the count, so the caller does not learn r.sent in that case.
  if (r.error) return std::unexpected(*r.error);
  return r.sent;
}

void Engine::Note(const std::string& name, const std::map<std::string, std::string>& params) {
  rec_->Logf(name, params);
}

// Returns the grant saved on disk if it can still be used to connect while the hub is unreachable;
// a missing, unreadable or incomplete one counts as none.
std::optional<hub::Access> Engine::cachedGrant() {
  auto text = base::ReadFile(cfg_.StateDir / "grant.json");
  if (!text) return std::nullopt;
  auto g = hub::Access::FromJson(*text);
  if (!g || g->tunnel_ip.empty()) return std::nullopt;
  // At least 600 seconds must be left: a grant with 599 is refused, so a connect does not start on
  // one that is about to run out.
  if (g->expires_at - UnixSeconds(now()) <= 599) return std::nullopt;
  return *g;
}

base::Result<std::vector<catalog::Node>> Engine::candidates(const catalog::Catalog& cat,
                                                            const Request& req,
                                                            const catalog::KeySet& excluded,
                                                            bool skip_leaving,
                                                            const std::string& current_country) {
  // A chain is always ordered by the two requested countries; current_country plays no part in it.
  if (req.IsChain())
    return cat.ChainOrder(req.entry_country, req.country, excluded, skip_leaving, *this);
  std::string country = req.country;
  // Once nodes have been excluded, the search stays in the country the session is in. A first
  // connect passes an empty set and an empty country, so it uses the requested one. The engine
  // passes itself along as the source of random numbers.
  if (!excluded.empty() && !current_country.empty()) country = current_country;
  return cat.Order(country, excluded, skip_leaving, *this);
}

// Hands the API addresses, node entry points and TLS addresses of a catalog to the platform's
// resolve hook and records the result. Without a hook or a catalog it does nothing, and a hook
// that returns nothing leaves no event.
void Engine::prepareResolve(const std::shared_ptr<const catalog::Catalog>& cat,
                            const std::string& word) {
  if (!cfg_.Hooks.PrepareResolve || !cat) return;
  std::vector<std::string> hosts = cat->api.addresses;
  for (const auto& n : cat->nodes) {
    for (const auto& e : n.entry_points) hosts.push_back(e.HostPort());
    if (n.tls) hosts.push_back(n.tls->HostPort());
  }
  auto r = cfg_.Hooks.PrepareResolve(hosts);
  if (!r) return;
  // The event reports the outcome "failed" as "timeout", while the log line below keeps the
  // original word. as_written carries the hook's Failed count.
  std::map<std::string, std::string> p = {
      {"result", r->Outcome == "failed" ? "timeout" : r->Outcome},
      {"ms", std::to_string(r->Millis)},
      {"addresses", std::to_string(r->Addresses)},
      {"synthesized", std::to_string(r->Synthesized)},
      {"as_written", std::to_string(r->Failed)},
      {"network", r->NetType},
      {"when", word}};
  if (!r->Why.empty()) p["why"] = r->Why;
  rec_->Logf("nat64", p);
  cfg_.Log.Infof(
      "T4R-174: resolve ({}): outcome={} {}ms addresses={} synthesized={} as_written={} network={} "
      "{}",
      word, r->Outcome, r->Millis, r->Addresses, r->Synthesized, r->Failed, r->NetType, r->Why);
}

std::unique_ptr<ladder::Prober> Engine::makeProber(const base::Bytes& priv,
                                                   const base::Bytes& node_pub) {
  return make_prober_(priv, node_pub);
}

// Blocks the caller until the session's stop has returned; without a session it returns at once.
// An empty reason is taken as "user".
void Engine::Disconnect(std::string reason) {
  auto s = running();
  if (!s) return;
  if (reason.empty()) reason = "user";
  // A stop that hangs is worth a loud line, but never blocks the stop itself.
  auto done = base::Context::Background().WithCancel();
  std::thread watchdog([this, done, reason] {
    // Sleep returns true only when the full 12 seconds have passed; the Cancel below ends it early
    // and nothing is logged.
    if (done.Sleep(std::chrono::seconds(12))) {
      cfg_.Log.Errorf("T4R-185: stop ({}) still running after 12s\n{}", reason, DumpTasks(262'144));
    }
  });
  s->stop(reason);
  // Cancel has to come before join, or even a quick stop would wait out the rest of the 12
  // seconds. The join keeps the thread from using this after Disconnect has returned.
  done.Cancel();
  watchdog.join();
}

void Engine::TunnelLost(const std::string& why) {
  auto s = running();
  if (!s) return;
  // Before the session is established connect() reports its own failures, and an ended session has
  // nothing left to fail.
  if (!s->isEstablished() || s->ended()) return;
  cfg_.Log.Errorf("T4R-194: the tunnel interface is gone ({}) → the session ends as failed", why);
  Failure f{outcome::kExtensionKilled, "start", "", "tunnel interface lost: " + why};
  // Runs as a task of the session, so the platform's call is not held up by the teardown. The
  // failure and the text are captured by value because this function returns first.
  s->spawn([f, why](std::shared_ptr<Session> self) { self->fail(f, "interface lost: " + why); });
}

void Engine::Wake() {
  if (auto s = running()) s->spawn([](std::shared_ptr<Session> self) { self->onWake("platform"); });
}

void Engine::NetworkChanged(const std::string& key, const std::string& type, bool online) {
  bool changed;
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu_);
    // Compared before the fields are overwritten, so a repeated report of the same network is
    // dropped below without a log line or a task.
    changed = key != net_key_ || type != net_type_ || offline_ != !online;
    net_key_ = key;
    net_type_ = type;
    offline_ = !online;
    // Read in the same hold of the lock, so the session told about the change is the one that was
    // running when the fields were updated.
    s = sess_;
  }
  if (!changed) return;
  cfg_.Log.Infof("network: type={} online={} key={}", type, online ? "true" : "false",
                 logx::Short(key));
  // Losing the network is only stored, for network() and the offline rule to read. The session is
  // told once a network is there again, or when one online network replaces another.
  if (s && online) s->spawn([type](std::shared_ptr<Session> self) { self->onNetworkChange(type); });
}

}  // namespace kelbo::core
