/*
 * Joins the connection engine to the host program. RunProgram turns the kit and the build's macros
 * into build facts, then passes them to RunMain with an engine factory and a TUN opener. The
 * engine is made when that factory is called with the host's hooks, and the host then reaches it
 * through an adapter that mostly forwards calls.
 */
#include "kelbo-engine/cmd/kelbosvc/program.h"

#include <malloc.h>

#include "kelbo-engine/catalog/catalog.h"
#include "kelbo-engine/identity/identity.h"
#include "kelbo-engine/wireguard/defaults_linux.h"

#ifndef KELBO_APP_VERSION
#error "KELBO_APP_VERSION must be defined by the build"
#endif
#ifndef KELBO_BUILD_NAME
#error "KELBO_BUILD_NAME must be defined by the build"
#endif
#ifndef KELBO_WIREGUARD_VERSION
// Unlike the two macros above, this one may be left out; the build then reports an empty WireGuard
// version.
#define KELBO_WIREGUARD_VERSION ""
#endif

namespace kelbo::svc {

core::Vpn2State EngineAdapter::State() { return e_->State(); }

void EngineAdapter::OnState(std::function<void(const core::Vpn2State&)> listener) {
  e_->OnState(std::move(listener));
}

base::Status EngineAdapter::Connect(const base::Context& ctx, const core::Request& req) {
  return e_->Connect(ctx, req);
}

void EngineAdapter::Disconnect(const std::string& reason) { e_->Disconnect(reason); }
void EngineAdapter::Wake() { e_->Wake(); }

void EngineAdapter::NetworkChanged(const std::string& key, const std::string& type, bool online) {
  e_->NetworkChanged(key, type, online);
}

void EngineAdapter::TunnelLost(const std::string& why) { e_->TunnelLost(why); }

base::Status EngineAdapter::RefreshCatalog(const base::Context& ctx, bool forced) {
  auto cat = e_->RefreshCatalog(ctx, forced);
  // The host's interface wants only success or failure, so the returned catalog is dropped here;
  // CatalogSummary asks the engine for it separately.
  if (!cat) return std::unexpected(cat.error());
  return {};
}

std::optional<base::Json> EngineAdapter::CatalogSummary() {
  // Having no valid catalog is an ordinary state, as in a freshly made engine, so it is reported
  // as an empty optional and not as an error.
  auto cat = e_->ValidCatalog();
  if (!cat) return std::nullopt;
  return base::Json(catalog::Vpn2Catalog::Of(*cat).ToJson());
}

void EngineAdapter::Release(const base::Context& ctx) { e_->Release(ctx); }

base::Result<int> EngineAdapter::FlushTelemetry(const base::Context& ctx) {
  return e_->FlushTelemetry(ctx);
}

void EngineAdapter::Note(const std::string& name,
                         const std::map<std::string, std::string>& params) {
  e_->Note(name, params);
}

void EngineAdapter::AppAttempt(const std::string& outcome, const std::string& stage,
                               const std::string& code, const std::string& text, bool kill_switch) {
  e_->AppAttempt(outcome, stage, code, text, kill_switch);
}

std::optional<core::Vpn2State> EngineAdapter::HolderState() { return e_->HolderState(); }
std::optional<core::Request> EngineAdapter::LastRequest() { return e_->LastRequest(); }

BuildInfo MakeBuildInfo(const kit::Kit& kit) {
  BuildInfo b;
  b.app_version = KELBO_APP_VERSION;
  b.build = KELBO_BUILD_NAME;
  b.kit_complete = kit.Complete();
  b.network_id = kit.network_id;
  b.wireguard_version = KELBO_WIREGUARD_VERSION;
  return b;
}

// Fields not assigned here keep the engine's defaults. The tests rely on that for the resolver
// hooks, Protect, NewBind and Parts, which must stay unset.
core::Config MakeEngineConfig(const kit::Kit& kit, const BuildInfo& build, const EngineDeps& deps) {
  core::Config c;
  c.StateDir = deps.state_dir;
  c.NetworkID = kit.network_id;
  c.APIBase = kit.api_base;
  c.TrustRoots = kit.trust_roots;
  c.Platform = "linux";
  c.AppVersion = build.app_version;
  c.Build = build.build;
  c.OSVersion = deps.os_version;
  c.TenantKey = kit::TenantKey(kit.tenant_key_a, kit.tenant_key_b);
  c.Secrets = std::make_shared<identity::FileStore>(deps.state_dir / identity::kIdentityFile);
  c.Hooks.OpenTUN = deps.open_tun;
  c.Hooks.Sockets.Fwmark = deps.fwmark;
  // The engine's hook also passes two strings that the host's function does not take, so only the
  // descriptor goes on. Capturing a copy of the function matters because deps is a reference and
  // may be gone by the time a socket is opened.
  c.Hooks.Control = [control = deps.control](const std::string&, const std::string&, int fd) {
    return control(fd);
  };
  c.Hooks.Memory = deps.memory;
  c.Log = deps.log;
  c.ProbeName = kit.probe_name;
  return c;
}

EngineFactory MakeEngineFactory(const kit::Kit& kit, const BuildInfo& build) {
  // Kit and build are captured by value, so the factory outlives the caller's objects and can be
  // called more than once. A configuration the engine rejects comes back as its error, and no
  // adapter is made.
  return [kit, build](const EngineDeps& deps) -> base::Result<std::unique_ptr<EngineApi>> {
    auto engine = core::Engine::New(MakeEngineConfig(kit, build, deps));
    if (!engine) return std::unexpected(engine.error());
    return std::make_unique<EngineAdapter>(std::move(*engine));
  };
}

base::Result<std::shared_ptr<wireguard::Tun>> OpenKernelTun(const std::string& name, int mtu) {
  // The offloading device where the kernel takes the virtio header, else the plain one.
  return wireguard::CreateDefaultTun(name, mtu);
}

int RunProgram(int argc, char** argv, const kit::Kit& kit) {
  // A few dozen threads that mostly sleep: an arena per thread would keep each one's pages
  // resident for nothing.
  mallopt(M_ARENA_MAX, 2);  // NOLINT(concurrency-mt-unsafe): before the first thread starts
  const BuildInfo build = MakeBuildInfo(kit);
  return RunMain(argc, argv, build, MakeEngineFactory(kit, build), &OpenKernelTun);
}

}  // namespace kelbo::svc
