// The kelbosvc program: the connection engine put behind the host's engine interface, the
// engine's configuration from a connection kit, the kernel TUN device, and the command line.
// The shipped binary runs it with the build's own kit; test builds hand it a kit of theirs.
#pragma once

#include <memory>
#include <string>

#include "kelbo-engine/cmd/kelbosvc/host.h"
#include "kelbo-engine/core/engine.h"
#include "kelbo-engine/kit/kit.h"

namespace kelbo::svc {

// The engine as the host sees it.
class EngineAdapter : public EngineApi {
 public:
  explicit EngineAdapter(std::shared_ptr<core::Engine> engine) : e_(std::move(engine)) {}

  core::Vpn2State State() override;
  void OnState(std::function<void(const core::Vpn2State&)> listener) override;
  base::Status Connect(const base::Context& ctx, const core::Request& req) override;
  void Disconnect(const std::string& reason) override;
  void Wake() override;
  void NetworkChanged(const std::string& key, const std::string& type, bool online) override;
  void TunnelLost(const std::string& why) override;
  base::Status RefreshCatalog(const base::Context& ctx, bool forced) override;
  std::optional<base::Json> CatalogSummary() override;
  void Release(const base::Context& ctx) override;
  base::Result<int> FlushTelemetry(const base::Context& ctx) override;
  void Note(const std::string& name, const std::map<std::string, std::string>& params) override;
  void AppAttempt(const std::string& outcome, const std::string& stage, const std::string& code,
                  const std::string& text, bool kill_switch) override;
  std::optional<core::Vpn2State> HolderState() override;
  std::optional<core::Request> LastRequest() override;

 private:
  std::shared_ptr<core::Engine> e_;
};

// Version, build name and WireGuard version as this program was built, with the kit's flags.
BuildInfo MakeBuildInfo(const kit::Kit& kit);

// Builds the engine's configuration from the kit, the build and the host's hooks.
core::Config MakeEngineConfig(const kit::Kit& kit, const BuildInfo& build, const EngineDeps& deps);
EngineFactory MakeEngineFactory(const kit::Kit& kit, const BuildInfo& build);

// The kernel TUN device: with segmentation and checksum offloads where the kernel gives them,
// else a plain one.
base::Result<std::shared_ptr<wireguard::Tun>> OpenKernelTun(const std::string& name, int mtu);

// main() of kelbosvc with the given kit.
int RunProgram(int argc, char** argv, const kit::Kit& kit);

}  // namespace kelbo::svc
