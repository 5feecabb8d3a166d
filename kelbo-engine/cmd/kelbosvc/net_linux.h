// The daemon's changes to the machine's network: the tunnel interface with its address and
// policy routes, DNS, the kill-switch table, removal of what an earlier run left, and the
// watch of the physical network.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelbo-engine/base/context.h"
#include "kelbo-engine/base/error.h"
#include "kelbo-engine/base/json.h"
#include "kelbo-engine/core/tun_settings.h"
#include "kelbo-engine/logx/logger.h"
#include "kelbo-engine/wireguard/tun.h"

namespace kelbo::svc {

inline constexpr const char* kTunName = "kelbo0";
// One number for the routing table and the firewall mark of the daemon's own sockets.
inline constexpr uint32_t kTunnelMark = 30320;
// Our policy rules carry fixed preferences so that clean-up removes only them, never another
// program's rules. The main-table rule must be looked at before the rule into our table.
inline constexpr int kRulePrefMain = 30318;
inline constexpr int kRulePrefTunnel = 30319;

// The kill-switch ruleset, given to "nft -f -".
extern const char* const kKillSwitchRuleset;
// What goes before the ruleset when the table is installed: in place over an installed table
// of the same shape (or none), or, failing that, replacing the table whole.
extern const char* const kKillSwitchChainBatch;
extern const char* const kKillSwitchTableBatch;

// What the glue needs of the daemon host and the engine.
class NetHost {
 public:
  virtual ~NetHost() = default;
  virtual bool KillSwitchOn() = 0;     // the user's kill-switch wish
  virtual bool StoppedByPerson() = 0;  // the tunnel was ended by a disconnect
  virtual void NetworkChanged(const std::string& key, const std::string& type, bool online) = 0;
  virtual void TunnelLost(const std::string& why) = 0;
};

struct NetPaths {
  std::filesystem::path resolv_conf = "/etc/resolv.conf";
  std::filesystem::path sys_class_net = "/sys/class/net";
  // Debian's resolvconf orders its records by these name patterns.
  std::filesystem::path resolvconf_order = "/etc/resolvconf/interface-order";
  // Holds the backup of resolv.conf while the tunnel's resolvers are written there.
  std::filesystem::path state_dir = "/var/lib/kelbo";
};

struct Physical {
  std::string dev;
  std::string gateway;
  std::string netType = "unknown";
  bool online = false;
  bool operator==(const Physical&) const = default;
};

using TunFactory =
    std::function<base::Result<std::shared_ptr<wireguard::Tun>>(const std::string& name, int mtu)>;
// Runs a command (argv, standard input); the default is base::RunCommand.
using CommandRunner =
    std::function<base::Result<std::string>(const std::vector<std::string>&, const std::string&)>;

class Network : public std::enable_shared_from_this<Network> {
 public:
  Network(NetHost& host, logx::Logger log, TunFactory tun, NetPaths paths = {},
          CommandRunner run = {});
  ~Network();

  // Removes leftovers, starts the netlink watch and takes a first reading.
  void Watch();
  // Lifts the kill switch, drops the policy rules and stops the watch.
  void Close();
  void Refresh(const std::string& reason);
  Physical ReadPhysical();

  base::Result<std::shared_ptr<wireguard::Tun>> OpenTUN(const core::TunSettings& s);
  base::Status SetKillSwitch(bool on);
  base::Json KillSwitchStatus();
  void Unblock(const std::string& reason);

  // The engine's Control hook: marks a socket so it bypasses the tunnel and the kill switch.
  static base::Status Control(int fd);

  // Called by the interface wrapper on its first close.
  void TunClosed();

 private:
  struct DnsConfig {
    std::string via = "none";
    std::string backup;
    std::string record;  // the resolvconf record, when via is "resolvconf"
  };
  base::Result<std::string> Run(const std::vector<std::string>& argv, const std::string& in = "");
  void Try(const std::vector<std::string>& argv);
  base::Status Block();
  void DropRules();
  void Teardown();
  void Recover();
  base::Status SetDns(DnsConfig& cfg, const std::vector<std::string>& resolvers);
  void RestoreDns(DnsConfig& cfg);
  std::string ResolvconfRecord() const;
  std::filesystem::path BackupPath() const { return paths_.state_dir / "resolv.conf.backup"; }
  void WatchNetlink();
  void StopWatch();
  void DebounceLoop();

  NetHost& host_;
  logx::Logger log_;
  TunFactory tun_;
  NetPaths paths_;
  CommandRunner run_;

  std::mutex mu_;  // guards the fields below; never held while a command runs
  bool up_ = false;
  std::shared_ptr<DnsConfig> dns_;
  bool blocking_ = false;
  bool holding_ = false;
  Physical phys_;
  bool started_ = false;
  std::optional<std::chrono::steady_clock::time_point> refresh_at_;  // pending debounce
  std::condition_variable debounce_cv_;

  std::atomic<bool> stopping_{false};
  int stop_fd_ = -1;  // an eventfd, readable once the watch must end
  int netlink_fd_ = -1;
  std::thread netlink_thread_;
  std::thread debounce_thread_;
};

}  // namespace kelbo::svc
