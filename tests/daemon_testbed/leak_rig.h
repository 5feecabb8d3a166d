// The auditor's rig for the kill-switch suites: a sender that fires UDP at an outside address
// every 0.5 ms as an unprivileged user in the client namespace, the whole time, and a counter
// on the client's physical link of every packet that leaves it without the daemon's mark.
// While a tunnel is up the outside address is reached through the tunnel, so a moment without
// the table shows nothing there; a second sender aimed at the client's own subnet (whose
// route in the main table still applies under the tunnel's rules) goes out of the physical
// link unmarked then, and shows such a moment on the counter.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "tests/daemon_testbed/testbed_fixture.h"

namespace kelbo::daemon_testing {

// Nobody's uid and gid: the sender has no right to change anything of the network.
inline constexpr const char* kSenderUid = "65534";
// An outside documentation address that nothing of the testbed holds.
inline constexpr const char* kSenderTarget = "203.0.113.99";
inline constexpr const char* kSenderIntervalUs = "500";
// The local sender fires ten times as often: a gap of a few microseconds must catch one.
inline constexpr const char* kLocalSenderIntervalUs = "50";

class LeakRig {
 public:
  // The counter of every unmarked packet out of eth0 (kLeakWatch), with the sender's share and
  // the destinations of the rest beside it, to tell a leak of the user's traffic from one of
  // the machine's own.
  static constexpr const char* kWatch =
      "  counter leaked { }\n"
      "  counter sender { }\n"
      "  counter after_arming { }\n"
      "  set others { type ipv4_addr . inet_proto; flags dynamic; }\n"
      "  chain out {\n"
      "    type filter hook output priority 10; policy accept;\n"
      "    oifname \"eth0\" meta mark != 30320 meta l4proto != ipv6-icmp counter name leaked\n"
      "    oifname \"eth0\" meta mark != 30320 meta skuid 65534 counter name sender\n"
      "    oifname \"eth0\" meta mark != 30320 meta skuid 65534 udp dport 9 @th,64,8 0xaa "
      "counter name after_arming\n"
      "    oifname \"eth0\" meta mark != 30320 meta skuid != 65534 meta nfproto ipv4 "
      "add @others { ip daddr . meta l4proto }\n"
      "  }\n";

  // Starts the counter, then the sender, and checks that the rig sees the sender: with no
  // kill switch its datagrams leave the physical link.
  base::Status Start(const netns_testing::Netns& client, const std::string& log_path) {
    client_ = &client;
    auto watch = netns_testing::NftTable::Create(client, "leakwatch", kWatch);
    if (!watch) return std::unexpected(watch.error());
    watch_ = std::move(*watch);
    return Spawn(sender_, kSenderTarget, kSenderIntervalUs, log_path);
  }

  // Starts the second sender, at `target` on the client's own subnet; checks that its
  // datagrams leave the physical link, as they must while the tunnel is up without the switch.
  base::Status StartLocal(const std::string& target, const std::string& log_path) {
    return Spawn(local_, target, kLocalSenderIntervalUs, log_path);
  }

  // Makes the sender (or the local one) mark its datagrams as sent before the block again;
  // true once it said so.
  bool ResetArming(bool local = false) {
    netns_testing::Process& p = local ? local_ : sender_;
    const size_t resets = Count(p.Log(), "reset at seq=");
    ::kill(p.pid(), SIGUSR1);
    return netns_testing::WaitFor([&] { return Count(p.Log(), "reset at seq=") > resets; }, 2s);
  }
  // Whether the firewall refused one of the sender's (or the local one's) datagrams since the
  // last reset.
  bool Armed(bool local = false) const {
    const std::string log = (local ? local_ : sender_).Log();
    const auto reset = log.rfind("reset at seq=");
    return log.find("armed at seq=", reset == std::string::npos ? 0 : reset) != std::string::npos;
  }
  // Datagrams of the sender that left eth0 after the firewall had refused one of them.
  uint64_t LeakedAfterArming() const {
    return watch_.CounterPackets("after_arming").value_or(UINT64_MAX / 2);
  }

  // Unmarked packets out of eth0 so far.
  uint64_t Leaked() const { return watch_.CounterPackets("leaked").value_or(UINT64_MAX / 2); }

  // Runs one transition with the sender firing, then lets it fire `settle` longer; adds what
  // left unmarked meanwhile to the transition's tally and returns it.
  uint64_t During(const std::string& transition, const std::function<void()>& step,
                  std::chrono::milliseconds settle = 300ms) {
    const uint64_t before = Leaked();
    step();
    std::this_thread::sleep_for(settle);
    const uint64_t n = Leaked() - before;
    auto& t = tally_[transition];
    t.runs++;
    t.leaked += n;
    return n;
  }

  // One line per transition: runs and packets out.
  std::string Summary() const {
    std::ostringstream o;
    for (const auto& [name, t] : tally_) {
      o << name << ": " << t.runs << " run(s), " << t.leaked << " unmarked packet(s) out\n";
    }
    return o.str();
  }
  uint64_t TotalLeaked() const {
    uint64_t n = 0;
    for (const auto& [name, t] : tally_) n += t.leaked;
    return n;
  }

  // What left unmarked: the sender's packets, and where the others went.
  std::string Seen() const {
    auto r = client_->Exec({"nft", "list", "table", "inet", "leakwatch"});
    return r ? *r : r.error().message();
  }

  // Stops the senders (their last lines say how their sends went) and removes the counter.
  std::string Stop() {
    sender_.Stop();
    local_.Stop();
    watch_ = netns_testing::NftTable();
    return sender_.Log() + local_.Log();
  }

 private:
  // Starts one sender as nobody and waits until the counter on eth0 sees it.
  base::Status Spawn(netns_testing::Process& into, const std::string& target,
                     const char* interval_us, const std::string& log_path) {
    netns_testing::SpawnOptions o;
    o.ns = client_;
    o.log_path = log_path;
    auto p =
        netns_testing::Process::Spawn({"/usr/bin/setpriv", std::string("--reuid=") + kSenderUid,
                                       std::string("--regid=") + kSenderUid, "--clear-groups",
                                       UDP_SENDER_BIN, target, "9", interval_us},
                                      o);
    if (!p) return std::unexpected(p.error());
    into = std::move(*p);
    if (!netns_testing::WaitFor([&] { return Contains(into.Log(), "ready"); }, 5s)) {
      return base::Fail("the sender did not start: " + into.Log());
    }
    if (!Contains(into.Log(), std::string("uid=") + kSenderUid + " ")) {
      return base::Fail("the sender is not unprivileged: " + into.Log());
    }
    const uint64_t at = Leaked();
    if (!netns_testing::WaitFor([&] { return Leaked() >= at + 200; }, 3s)) {
      return base::Fail("the counter on eth0 does not see the sender to " + target);
    }
    return {};
  }

  static size_t Count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
  }
  struct Tally {
    int runs = 0;
    uint64_t leaked = 0;
  };
  const netns_testing::Netns* client_ = nullptr;
  netns_testing::NftTable watch_;
  netns_testing::Process sender_;
  netns_testing::Process local_;
  std::map<std::string, Tally> tally_;
};

}  // namespace kelbo::daemon_testing
