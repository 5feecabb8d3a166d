#include "kelbo-engine/cmd/kelbosvc/net_linux.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "kelbo-engine/base/exec.h"
#include "kelbo-engine/base/files.h"
#include "kelbo-engine/base/text.h"

namespace kelbo::svc {

const char* const kKillSwitchRuleset =
    "table inet kelbo {\n"
    "  chain output {\n"
    "    type filter hook output priority 0; policy drop;\n"
    "    oifname \"kelbo0\" accept\n"
    "    oif lo accept\n"
    "    meta mark 30320 accept\n"
    "    ct state established ct direction reply accept\n"
    "    udp sport 68 udp dport 67 accept\n"
    "    udp sport 546 udp dport 547 accept\n"
    "    icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-solicit, "
    "nd-router-advert } accept\n"
    "  }\n"
    "}\n";

const char* const kKillSwitchChainBatch =
    "table inet kelbo {\n"
    "  chain output {\n"
    "    type filter hook output priority 0; policy drop;\n"
    "  }\n"
    "}\n"
    "flush table inet kelbo\n";
const char* const kKillSwitchTableBatch = "table inet kelbo\ndelete table inet kelbo\n";

namespace {
constexpr auto kNetlinkDebounce = std::chrono::milliseconds(700);
// Links, IPv4 addresses, IPv4 routes and IPv6 routes.
constexpr uint32_t kNetlinkGroups =
    RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
constexpr int kMaxRuleDeletes = 8;
constexpr std::array<const char*, 2> kFamilies = {"-4", "-6"};

bool IsIPAddress(const std::string& s) {
  in6_addr a6{};
  in_addr a4{};
  return ::inet_pton(AF_INET, s.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

std::string JoinList(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
  return s + "]";
}

using base::Bool;

// The interface as the engine holds it: every operation goes to the device; the first Close
// also reports the loss.
class TunDevice : public wireguard::Tun {
 public:
  TunDevice(std::shared_ptr<wireguard::Tun> inner, std::weak_ptr<Network> net, NetHost& host)
      : inner_(std::move(inner)), net_(std::move(net)), host_(host) {}
  base::Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                         size_t offset) override {
    return inner_->Read(bufs, sizes, offset);
  }
  base::Result<int> Write(std::span<std::span<uint8_t>> bufs, size_t offset) override {
    return inner_->Write(bufs, offset);
  }
  int BatchSize() const override { return inner_->BatchSize(); }
  base::Result<int> MTU() override { return inner_->MTU(); }
  base::Result<std::string> Name() override { return inner_->Name(); }
  wireguard::Channel<wireguard::TunEvent>& Events() override { return inner_->Events(); }
  base::Status Close() override {
    auto st = inner_->Close();
    if (!closed_.exchange(true)) {
      if (auto net = net_.lock()) net->TunClosed();
      host_.TunnelLost("the interface closed");
    }
    return st;
  }

 private:
  std::shared_ptr<wireguard::Tun> inner_;
  std::weak_ptr<Network> net_;
  NetHost& host_;
  std::atomic<bool> closed_{false};
};
}  // namespace

Network::Network(NetHost& host, logx::Logger log, TunFactory tun, NetPaths paths, CommandRunner run)
    : host_(host),
      log_(std::move(log)),
      tun_(std::move(tun)),
      paths_(std::move(paths)),
      run_(std::move(run)) {
  if (!run_) {
    run_ = [](const std::vector<std::string>& argv, const std::string& in) {
      return base::RunCommand(base::Context::Background(), argv, in);
    };
  }
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Network::~Network() {
  StopWatch();
  if (netlink_thread_.joinable()) netlink_thread_.join();
  if (debounce_thread_.joinable()) debounce_thread_.join();
  if (netlink_fd_ >= 0) ::close(netlink_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void Network::StopWatch() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  debounce_cv_.notify_all();
  if (stop_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(stop_fd_, &one, sizeof one);
  }
}

base::Result<std::string> Network::Run(const std::vector<std::string>& argv,
                                       const std::string& in) {
  return run_(argv, in);
}

void Network::Try(const std::vector<std::string>& argv) {
  if (auto r = Run(argv); !r) log_.Debugf("T4R-188: teardown: {}", r.error().message());
}

base::Status Network::Control(int fd) {
  int mark = static_cast<int>(kTunnelMark);
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    return base::Fail(std::string("setsockopt SO_MARK: ") + base::ErrnoText(errno));
  }
  return {};
}

base::Result<std::shared_ptr<wireguard::Tun>> Network::OpenTUN(const core::TunSettings& s) {
  if (!IsIPAddress(s.Address)) {
    return base::Fail("tunnel address " + logx::Quote(s.Address) + ": not an IP address");
  }
  // With the wish on, a table that is installed (a lost tunnel's block, or one kept from an
  // earlier run) stays through the opening: the kill-switch step below replaces it in one
  // transaction, so no packet slips out between the old tunnel and the new one.
  if (!host_.KillSwitchOn()) Unblock("new session");
  DropRules();
  Try({"ip", "link", "del", kTunName});

  auto created = tun_(kTunName, s.MTU);
  if (!created) {
    log_.Errorf(
        "T4R-188: the TUN interface was not created: {} (is /dev/net/tun there, is the "
        "daemon root?)",
        created.error().message());
    return std::unexpected(created.error());
  }
  std::shared_ptr<wireguard::Tun> raw = *created;

  auto failed = [&](const std::string& step,
                    const base::Error& err) -> base::Result<std::shared_ptr<wireguard::Tun>> {
    log_.Errorf("T4R-188: interface setup failed at {}: {}", step, err.message());
    raw->Close();
    Teardown();
    return std::unexpected(err.Wrap(step));
  };

  if (auto r = Run({"ip", "addr", "add", s.Address + "/32", "dev", kTunName}); !r) {
    return failed("address", r.error());
  }
  if (auto r = Run({"ip", "link", "set", "dev", kTunName, "mtu", std::to_string(s.MTU), "up"});
      !r) {
    return failed("link", r.error());
  }
  Try({"sysctl", "-q", "net.ipv4.conf.all.src_valid_mark=1"});
  const bool kill_switch = host_.KillSwitchOn();
  if (kill_switch) {
    if (auto st = Block(); !st) return failed("kill switch", st.error());
  }
  const std::string mark = std::to_string(kTunnelMark);
  for (const auto& fam : kFamilies) {
    base::Status st;
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"ip", fam, "route", "add", "default", "dev", kTunName, "table", mark},
             {"ip", fam, "rule", "add", "pref", std::to_string(kRulePrefTunnel), "not", "fwmark",
              mark, "table", mark},
             {"ip", fam, "rule", "add", "pref", std::to_string(kRulePrefMain), "table", "main",
              "suppress_prefixlength", "0"}}) {
      if (auto r = Run(argv); !r) {
        st = std::unexpected(r.error());
        break;
      }
    }
    if (!st) {
      if (std::string_view(fam) == "-4") return failed("routes", st.error());
      log_.Warnf("T4R-188: no IPv6 routes into the tunnel: {}", st.error().message());
    }
  }
  auto dns = std::make_shared<DnsConfig>();
  if (auto st = SetDns(*dns, s.DNS); !st) return failed("dns", st.error());
  {
    std::lock_guard lk(mu_);
    up_ = true;
    dns_ = dns;
  }
  log_.Infof("T4R-188: interface ready address={} dns={} mtu={} kill_switch={} dns_via={}",
             s.Address, JoinList(s.DNS), s.MTU, Bool(kill_switch), dns->via);
  return std::make_shared<TunDevice>(raw, weak_from_this(), host_);
}

void Network::Teardown() {
  std::shared_ptr<DnsConfig> dns;
  {
    std::lock_guard lk(mu_);
    dns.swap(dns_);
    up_ = false;
  }
  if (dns) RestoreDns(*dns);
  DropRules();
  Try({"ip", "link", "del", kTunName});
}

void Network::DropRules() {
  const std::string mark = std::to_string(kTunnelMark);
  // Each rule is named whole, as it was added: another program's rule at the same preference
  // is not ours to remove.
  const std::vector<std::vector<std::string>> ours = {
      {"pref", std::to_string(kRulePrefTunnel), "not", "fwmark", mark, "table", mark},
      {"pref", std::to_string(kRulePrefMain), "table", "main", "suppress_prefixlength", "0"}};
  for (const auto& fam : kFamilies) {
    for (const auto& rule : ours) {
      std::vector<std::string> argv = {"ip", fam, "rule", "del"};
      argv.insert(argv.end(), rule.begin(), rule.end());
      for (int i = 0; i < kMaxRuleDeletes; ++i) {
        if (!Run(argv)) break;
      }
    }
    Run({"ip", fam, "route", "flush", "table", mark});
  }
}

base::Status Network::Block() {
  // One batch, applied by the kernel as a whole, that keeps the output chain registered with
  // its drop policy and only swaps its rules: every packet meets either the old rules or the
  // new ones. Deleting the table inside the batch is not enough, as the chain's hook then
  // changes hands and a packet now and then slips through meanwhile.
  auto r = Run({"nft", "-f", "-"}, std::string(kKillSwitchChainBatch) + kKillSwitchRuleset);
  if (!r) {
    // A table of another shape (an older version's chain) cannot take the new rules in place:
    // replace it whole, still in one batch.
    r = Run({"nft", "-f", "-"}, std::string(kKillSwitchTableBatch) + kKillSwitchRuleset);
  }
  if (!r) {
    std::string out;
    std::string proc = r.error().message();
    if (auto cf = r.error().As<base::CommandFailed>()) {
      out = cf->output;
      proc = cf->exit_status >= 0 ? "exit status " + std::to_string(cf->exit_status) : proc;
    }
    return base::Fail(r.error().Retext("nft -f: " + proc + ": " + out));
  }
  {
    std::lock_guard lk(mu_);
    blocking_ = true;
    holding_ = false;
  }
  log_.Infof(
      "T4R-188: kill switch armed: everything drops except {}, lo and the daemon's own "
      "sockets",
      kTunName);
  return {};
}

void Network::Unblock(const std::string& reason) {
  bool was;
  {
    std::lock_guard lk(mu_);
    was = blocking_;
    blocking_ = false;
    holding_ = false;
  }
  if (!was) return;
  Try({"nft", "delete", "table", "inet", "kelbo"});
  log_.Infof("T4R-188: kill switch removed ({})", reason);
}

base::Status Network::SetKillSwitch(bool on) {
  bool up, holding;
  {
    std::lock_guard lk(mu_);
    up = up_;
    holding = holding_;
  }
  if (up && on) {
    auto st = Block();
    log_.Infof("T4R-188: Kill Switch on over the live tunnel → {}",
               st ? "ok" : st.error().message());
    return st;
  }
  if (up && !on) {
    Unblock("Kill Switch turned off on the live tunnel");
  } else if (!up && !on && holding) {
    Unblock("Kill Switch turned off while holding");
  }
  return {};
}

base::Json Network::KillSwitchStatus() {
  std::lock_guard lk(mu_);
  return {{"blocking", blocking_}, {"holding", holding_}, {"tunnel", up_}};
}

void Network::TunClosed() {
  Teardown();
  const bool hold = host_.KillSwitchOn() && !host_.StoppedByPerson();
  if (!hold || !Block()) {
    Unblock("interface closed");
    return;
  }
  {
    std::lock_guard lk(mu_);
    holding_ = true;
  }
  log_.Warnf(
      "T4R-188: the tunnel went down under the Kill Switch → the block HOLDS without a tunnel");
}

base::Status Network::SetDns(DnsConfig& cfg, const std::vector<std::string>& resolvers) {
  std::vector<std::string> list;
  for (const auto& r : resolvers) {
    if (IsIPAddress(r)) list.push_back(r);
  }
  if (list.empty()) return {};
  // A mechanism whose tool is missing fails to start, which moves DNS to the next one.
  std::vector<std::string> argv = {"resolvectl", "dns", kTunName};
  argv.insert(argv.end(), list.begin(), list.end());
  if (Run(argv)) {
    Run({"resolvectl", "domain", kTunName, "~."});
    Run({"resolvectl", "default-route", kTunName, "true"});
    Run({"resolvectl", "flush-caches"});
    cfg.via = "resolved";
    return {};
  }
  std::string text;
  for (const auto& r : list) text += "nameserver " + r + "\n";
  const std::string record = ResolvconfRecord();
  if (Run({"resolvconf", "-a", record, "-m", "0", "-x"}, text)) {
    cfg.via = "resolvconf";
    cfg.record = record;
    return {};
  }
  auto old = base::ReadFile(paths_.resolv_conf);
  if (!old) {
    return base::Fail(old.error().Wrap("no resolver mechanism and /etc/resolv.conf unreadable"));
  }
  // The previous content goes to disk first, so that a crash cannot leave the machine with the
  // tunnel's resolvers: the next start puts it back.
  if (auto st = base::EnsureDir(paths_.state_dir, 0700); !st) {
    return base::Fail(st.error().Wrap("could not point DNS at the tunnel"));
  }
  if (auto st = base::WriteFileAtomic(BackupPath(), *old, 0600); !st) {
    return base::Fail(st.error().Wrap("could not point DNS at the tunnel"));
  }
  std::string content = "# Kelbo: restored when the tunnel goes down\n" + text;
  if (auto st = base::WriteFileInPlace(paths_.resolv_conf, content, 0644); !st) {
    ::unlink(BackupPath().c_str());
    return base::Fail(st.error().Wrap("could not point DNS at the tunnel"));
  }
  cfg.backup = *old;
  cfg.via = "file";
  return {};
}

void Network::RestoreDns(DnsConfig& cfg) {
  if (cfg.via == "resolved") {
    Run({"resolvectl", "revert", kTunName});
  } else if (cfg.via == "resolvconf") {
    Run({"resolvconf", "-d", cfg.record});
  } else if (cfg.via == "file") {
    if (base::WriteFileInPlace(paths_.resolv_conf, cfg.backup, 0644))
      ::unlink(BackupPath().c_str());
  }
  cfg.via = "none";
}

// Debian's resolvconf ignores "-m 0 -x" and lists the resolvers of its records in the order of
// the name patterns in interface-order, where a plain "kelbo0" sorts after every physical link:
// the link's resolver would be asked first, outside the tunnel. Its first plain "prefix*"
// pattern ("tun*" as shipped) puts a record named "<prefix>.kelbo0" ahead of them. Other
// resolvconf programs have no such file and get "kelbo0".
std::string Network::ResolvconfRecord() const {
  auto order = base::ReadFile(paths_.resolvconf_order);
  if (!order) return kTunName;
  std::istringstream in(*order);
  for (std::string line; std::getline(in, line);) {
    line = base::TrimSpace(line);
    if (line.size() < 2 || line.back() != '*') continue;
    const std::string prefix = line.substr(0, line.size() - 1);
    if (std::all_of(prefix.begin(), prefix.end(),
                    [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; })) {
      return prefix + "." + kTunName;
    }
  }
  return kTunName;
}

void Network::Recover() {
  // A table left by a run that did not stop cleanly is the block the user was promised: it
  // stays until the user lets go of it, as a block that holds after a lost tunnel would.
  if (Run({"nft", "list", "table", "inet", "kelbo"})) {
    {
      std::lock_guard lk(mu_);
      blocking_ = true;
      holding_ = true;
    }
    log_.Warnf(
        "T4R-188: a kill-switch table from a previous run is still installed → the block HOLDS "
        "until a disconnect, the Kill Switch turned off, or a new tunnel");
  }
  DropRules();
  Try({"ip", "link", "del", kTunName});
  // A resolv.conf that a crashed run left pointing at its tunnel gets its old content back.
  if (auto backup = base::ReadFile(BackupPath())) {
    if (base::WriteFileInPlace(paths_.resolv_conf, *backup, 0644)) {
      log_.Warnf("T4R-188: /etc/resolv.conf still pointed at a previous run's tunnel → restored");
      ::unlink(BackupPath().c_str());
    }
  }
  // A resolvconf record that a crashed run left still lists the dead tunnel's resolvers
  // (where there is none, this changes nothing).
  Try({"resolvconf", "-d", ResolvconfRecord()});
}

void Network::Watch() {
  Recover();
  netlink_thread_ = std::thread([this] { WatchNetlink(); });
  debounce_thread_ = std::thread([this] { DebounceLoop(); });
  Refresh("start");
}

void Network::Close() {
  Unblock("daemon stopping");
  DropRules();
  StopWatch();
}

void Network::WatchNetlink() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    log_.Warnf("T4R-188: network changes are not being watched: {}", base::ErrnoText(errno));
    return;
  }
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = kNetlinkGroups;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    log_.Warnf("T4R-188: network changes are not being watched: {}", base::ErrnoText(errno));
    ::close(fd);
    return;
  }
  netlink_fd_ = fd;
  std::vector<char> buf(64 * 1024);
  while (!stopping_) {
    // No time-out: an idle daemon must not wake up for nothing. A stop arrives on stop_fd_.
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int pr = ::poll(p, 2, -1);
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) return;
    if (stopping_ || (p[1].revents & POLLIN)) return;
    if (!(p[0].revents & (POLLIN | POLLERR))) continue;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EAGAIN) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOBUFS) {
      // The kernel dropped messages for us: something changed, so read the network anyway.
    } else if (n <= 0) {
      return;
    }
    std::lock_guard lk(mu_);
    refresh_at_ = std::chrono::steady_clock::now() + kNetlinkDebounce;
    debounce_cv_.notify_all();
  }
}

void Network::DebounceLoop() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    if (!refresh_at_) {
      debounce_cv_.wait(lk);
      continue;
    }
    auto at = *refresh_at_;
    if (debounce_cv_.wait_until(lk, at) == std::cv_status::timeout && refresh_at_ == at) {
      refresh_at_.reset();
      lk.unlock();
      Refresh("netlink");
      lk.lock();
    }
  }
}

Physical Network::ReadPhysical() {
  Physical offline;
  std::string out;
  for (const char* fam : {"-4", "-6"}) {
    auto r = Run({"ip", fam, "route", "show", "default"});
    if (r && !r->empty()) {
      out = *r;
      break;
    }
  }
  if (out.empty()) return offline;
  std::string first = out.substr(0, out.find('\n'));
  std::vector<std::string> words;
  std::istringstream in(first);
  for (std::string w; in >> w;) words.push_back(w);
  Physical p;
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "dev") p.dev = words[i + 1];
    if (words[i] == "via") p.gateway = words[i + 1];
  }
  if (p.dev.empty() || p.dev == kTunName || p.dev.find('/') != std::string::npos ||
      p.dev.find("..") != std::string::npos) {
    return offline;
  }
  p.online = true;
  std::error_code ec;
  if (std::filesystem::exists(paths_.sys_class_net / p.dev / "wireless", ec) ||
      std::filesystem::exists(paths_.sys_class_net / p.dev / "phy80211", ec)) {
    p.netType = "wifi";
  } else if (p.dev.starts_with("ww")) {
    p.netType = "cellular";
  } else if (p.dev.starts_with("en") || p.dev.starts_with("eth")) {
    p.netType = "wired";
  } else {
    p.netType = "other";
  }
  return p;
}

void Network::Refresh(const std::string& reason) {
  Physical now = ReadPhysical();
  Physical prev;
  bool had;
  {
    std::lock_guard lk(mu_);
    prev = phys_;
    phys_ = now;
    had = started_;
    started_ = true;
  }
  if (had && now == prev) return;
  log_.Infof("T4R-188: network ({}): online={} type={} dev={} gw={} (was online={} dev={})", reason,
             Bool(now.online), now.netType, now.dev, now.gateway, Bool(prev.online), prev.dev);
  host_.NetworkChanged(now.dev + "/" + now.gateway, now.netType, now.online);
}

}  // namespace kelbo::svc
