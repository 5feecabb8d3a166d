// The daemon's frame: wires the connection engine to the local socket and the network glue,
// and owns start-up, shutdown, the clock-jump watch and the host's connect, disconnect and
// kill-switch operations.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kelbo-engine/base/clock.h"
#include "kelbo-engine/base/context.h"
#include "kelbo-engine/base/json.h"
#include "kelbo-engine/cmd/kelbosvc/ipc.h"
#include "kelbo-engine/cmd/kelbosvc/log.h"
#include "kelbo-engine/cmd/kelbosvc/net_linux.h"
#include "kelbo-engine/core/state.h"
#include "kelbo-engine/core/tun_settings.h"

namespace kelbo::svc {

// What the host needs of the connection engine, besides the calls the socket hands it as they
// are.
class EngineApi : public EngineCalls {
 public:
  virtual void OnState(std::function<void(const core::Vpn2State&)> listener) = 0;
  virtual base::Status Connect(const base::Context& ctx, const core::Request& req) = 0;
  virtual void Disconnect(const std::string& reason) = 0;
  virtual void Wake() = 0;
  virtual void NetworkChanged(const std::string& key, const std::string& type, bool online) = 0;
  virtual void TunnelLost(const std::string& why) = 0;
};

// What the host hands the engine when it builds it.
struct EngineDeps {
  std::filesystem::path state_dir;
  logx::Logger log;
  std::function<base::Result<std::shared_ptr<wireguard::Tun>>(const core::TunSettings&)> open_tun;
  std::function<base::Status(int fd)> control;  // marks every socket the engine dials
  uint32_t fwmark = 0;                          // for the WireGuard sockets
  std::function<std::pair<uint64_t, uint64_t>()> memory;
  std::string os_version;
};
using EngineFactory = std::function<base::Result<std::unique_ptr<EngineApi>>(const EngineDeps&)>;

struct BuildInfo {
  std::string app_version;
  std::string build;
  bool kit_complete = false;
  std::string network_id;
  std::string wireguard_version;
};

struct HostPaths {
  std::filesystem::path log_dir = "/var/log/kelbo";
  std::filesystem::path state_dir = "/var/lib/kelbo";
  IpcOptions ipc;
  NetPaths net;
};

class Host : public IpcHost, public NetHost {
 public:
  // Builds the daemon: directories, file log, network glue, engine, socket server.
  static base::Result<std::unique_ptr<Host>> New(HostPaths paths, BuildInfo build,
                                                 const EngineFactory& engine, TunFactory tun,
                                                 CommandRunner run = {},
                                                 base::Clock* clock = nullptr);
  ~Host() override;

  void Start();
  void Stop(const std::string& reason);
  // Ticks every 5 s until `ctx` ends; a wall-clock step above 30 s is a wake.
  void WatchClock(const base::Context& ctx);
  void Wake();

  // IpcHost
  EngineCalls& Engine() override { return *engine_; }
  base::Status Connect(const core::Request& req) override;
  void Disconnect(const std::string& reason) override;
  base::Json KillSwitchStatus() override;
  base::Status SetKillSwitch(bool on) override;
  std::string LogTail(int64_t max) override;
  base::Json Version() override;
  void Warn(const std::string& line) override;
  void Info(const std::string& line) override;

  // NetHost
  bool KillSwitchOn() override;
  bool StoppedByPerson() override;
  void NetworkChanged(const std::string& key, const std::string& type, bool online) override;
  void TunnelLost(const std::string& why) override;

  IpcServer& ipc() { return *ipc_; }
  Network& net() { return *net_; }
  FileLog& log() { return *log_; }

 private:
  Host() = default;

  HostPaths paths_;
  BuildInfo build_;
  base::Clock* clock_ = nullptr;
  std::unique_ptr<FileLog> log_;
  logx::Logger logger_;
  std::shared_ptr<Network> net_;
  std::unique_ptr<EngineApi> engine_;
  // Shared so that a state change the engine publishes while the host is being torn down
  // finds the server gone rather than freed.
  std::shared_ptr<IpcServer> ipc_;
  std::thread startup_flush_;

  std::mutex mu_;  // guards the fields below; never held while the engine or glue is called
  std::optional<base::Context> cancel_connect_;
  bool kill_switch_ = false;
  bool by_person_ = false;
  bool stopping_ = false;  // Stop has begun: no new connect may bring a tunnel up
};

// The program: "version", usage, the root check, then the daemon until a signal.
int RunMain(int argc, char** argv, const BuildInfo& build, const EngineFactory& engine,
            const TunFactory& tun);

}  // namespace kelbo::svc
