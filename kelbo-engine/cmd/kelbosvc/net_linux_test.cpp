#include "kelbo-engine/cmd/kelbosvc/net_linux.h"
#include "kelbo-engine/cmd/kelbosvc/net_test_support.h"

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "kelbo-engine/base/exec.h"
#include "kelbo-engine/base/files.h"
#include "kelbo-engine/base/random.h"

namespace kelbo::svc {
namespace {

using namespace std::chrono_literals;

std::string Join(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Runs no program: records each command and fails those whose text starts with a prefix in
// `fail`.
struct FakeRunner {
  std::vector<std::string> log;
  std::vector<std::string> inputs;  // standard input of each command, in step with `log`
  std::vector<std::string> fail;
  std::string route4 = "default via 192.0.2.1 dev eth0 proto static";
  CommandRunner Fn() {
    return [this](const std::vector<std::string>& argv,
                  const std::string& in) -> base::Result<std::string> {
      std::string cmd = Join(argv);
      log.push_back(cmd);
      inputs.push_back(in);
      for (const auto& f : fail) {
        if (cmd.starts_with(f) || (!in.empty() && !f.empty() && in.starts_with(f)))
          return base::Fail(
              base::Error::With(base::CommandFailed{1, "boom"}, cmd + ": exit status 1: boom"));
      }
      if (cmd == "ip -4 route show default") return route4;
      return std::string();
    };
  }
  bool Ran(const std::string& cmd) const {
    return std::find(log.begin(), log.end(), cmd) != log.end();
  }
  // The nft commands since `from`, each with its input when it has one.
  std::vector<std::string> Nft(size_t from = 0) const {
    std::vector<std::string> out;
    for (size_t i = from; i < log.size(); ++i) {
      if (log[i].starts_with("nft "))
        out.push_back(log[i] + (inputs[i].empty() ? "" : "\n") + inputs[i]);
    }
    return out;
  }
};

class NetUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kelbo-net-" + base::RandomHex(6));
    std::filesystem::create_directories(dir_ / "sys" / "wlan0" / "wireless");
    std::filesystem::create_directories(dir_ / "state");
    ASSERT_TRUE(base::WriteFileInPlace(dir_ / "resolv.conf", "nameserver 192.0.2.53\n", 0644));
    paths_.resolv_conf = dir_ / "resolv.conf";
    paths_.sys_class_net = dir_ / "sys";
    paths_.state_dir = dir_ / "state";
    paths_.resolvconf_order = dir_ / "interface-order";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::shared_ptr<Network> Make() {
    return std::make_shared<Network>(
        host_, logx::Logger([this](logx::Level, const std::string& t) { lines_.push_back(t); }),
        [this](const std::string&, int) -> base::Result<std::shared_ptr<wireguard::Tun>> {
          tun_ = std::make_shared<NullTun>();
          return tun_;
        },
        paths_, runner_.Fn());
  }
  std::filesystem::path dir_;
  NetPaths paths_;
  RecordingHost host_;
  FakeRunner runner_;
  std::shared_ptr<NullTun> tun_;
  std::vector<std::string> lines_;
};

TEST_F(NetUnit, ReadsThePhysicalNetwork) {
  auto net = Make();
  struct {
    std::string route4;
    Physical want;
  } cases[] = {
      {"default via 192.0.2.1 dev wlan0 proto dhcp metric 600",
       {"wlan0", "192.0.2.1", "wifi", true}},
      {"default via 192.0.2.1 dev eth0", {"eth0", "192.0.2.1", "wired", true}},
      {"default dev wwan0 scope link", {"wwan0", "", "cellular", true}},
      {"default dev ppp0", {"ppp0", "", "other", true}},
      {"default dev kelbo0 table main", {"", "", "unknown", false}},
      {"", {"", "", "unknown", false}},
  };
  for (const auto& c : cases) {
    runner_.route4 = c.route4;
    EXPECT_EQ(net->ReadPhysical(), c.want) << c.route4;
  }
}

TEST_F(NetUnit, RefreshReportsOnlyChanges) {
  auto net = Make();
  net->Refresh("start");
  net->Refresh("netlink");
  runner_.route4 = "default via 192.0.2.9 dev eth0";
  net->Refresh("netlink");
  EXPECT_EQ(host_.Changes(), (std::vector<std::string>{"eth0/192.0.2.1 wired online",
                                                       "eth0/192.0.2.9 wired online"}));
}

TEST_F(NetUnit, OpenTunRunsItsStepsAndFallsBackToTheResolvFile) {
  host_.kill_switch = true;
  runner_.fail = {"resolvectl", "resolvconf"};
  auto net = Make();
  auto tun = net->OpenTUN({"100.64.0.2", {"198.51.100.53", "not-an-ip"}, 1280});
  ASSERT_TRUE(tun) << tun.error().message();
  for (const char* cmd :
       {"ip addr add 100.64.0.2/32 dev kelbo0", "ip link set dev kelbo0 mtu 1280 up", "nft -f -",
        "ip -4 route add default dev kelbo0 table 30320",
        "ip -4 rule add pref 30319 not fwmark 30320 table 30320",
        "ip -4 rule add pref 30318 table main suppress_prefixlength 0",
        "resolvectl dns kelbo0 198.51.100.53"}) {
    EXPECT_TRUE(runner_.Ran(cmd)) << cmd;
  }
  EXPECT_EQ(*base::ReadFile(paths_.resolv_conf),
            "# Kelbo: restored when the tunnel goes down\nnameserver 198.51.100.53\n");
  EXPECT_EQ(lines_.back(),
            "T4R-188: interface ready address=100.64.0.2 dns=[198.51.100.53 not-an-ip] mtu=1280 "
            "kill_switch=true dns_via=file");
  EXPECT_EQ(net->KillSwitchStatus(),
            (base::Json{{"blocking", true}, {"holding", false}, {"tunnel", true}}));

  // Lost on its own with the wish on: the block holds, DNS and rules are undone.
  ASSERT_TRUE((*tun)->Close());
  ASSERT_TRUE((*tun)->Close());
  EXPECT_EQ(host_.lost, std::vector<std::string>{"the interface closed"});
  EXPECT_EQ(net->KillSwitchStatus(),
            (base::Json{{"blocking", true}, {"holding", true}, {"tunnel", false}}));
  EXPECT_EQ(*base::ReadFile(paths_.resolv_conf), "nameserver 192.0.2.53\n");
  EXPECT_FALSE(std::filesystem::exists(paths_.state_dir / "resolv.conf.backup"));
  // Each rule is deleted whole, never by its preference alone (another program's rule).
  EXPECT_TRUE(runner_.Ran("ip -4 rule del pref 30319 not fwmark 30320 table 30320"));
  EXPECT_TRUE(runner_.Ran("ip -6 rule del pref 30318 table main suppress_prefixlength 0"));
  EXPECT_FALSE(runner_.Ran("ip -4 rule del pref 30319"));
  EXPECT_FALSE(runner_.Ran("ip -6 rule del pref 30318"));

  ASSERT_TRUE(net->SetKillSwitch(false));
  EXPECT_EQ(net->KillSwitchStatus(),
            (base::Json{{"blocking", false}, {"holding", false}, {"tunnel", false}}));
}

// While the wish is on there is never a moment without the table: every install replaces
// an installed table in one nft batch, and a new opening leaves an installed table in place
// until that batch. With the wish off a new opening lifts it. A table an earlier run left is
// kept as a holding block.
TEST_F(NetUnit, KillSwitchTableIsReplacedNeverDroppedWhileTheWishIsOn) {
  const std::string replace =
      std::string("nft -f -\n") + kKillSwitchChainBatch + kKillSwitchRuleset;
  const std::string lift = "nft delete table inet kelbo";
  const base::Json holding{{"blocking", true}, {"holding", true}, {"tunnel", false}};
  struct {
    const char* name;
    bool wish;
    std::vector<std::string> want_open;  // nft runs of the opening after the held table
    bool blocking_after_open;
  } cases[] = {
      {"wish on: the held table is replaced", true, {replace}, true},
      {"wish off: the held table is lifted", false, {lift}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner_ = FakeRunner{};
    lines_.clear();
    host_.kill_switch = true;
    host_.stopped_by_person = false;
    auto net = Make();
    // The first opening and the loss install the table twice, each time by replacing.
    auto tun = net->OpenTUN({"100.64.0.2", {}, 1280});
    ASSERT_TRUE(tun);
    (*tun)->Close();
    EXPECT_EQ(runner_.Nft(), (std::vector<std::string>{replace, replace}));
    EXPECT_EQ(net->KillSwitchStatus(), holding);

    host_.kill_switch = c.wish;
    const size_t mark = runner_.log.size();
    ASSERT_TRUE(net->OpenTUN({"100.64.0.3", {}, 1280}));
    EXPECT_EQ(runner_.Nft(mark), c.want_open);
    EXPECT_EQ(net->KillSwitchStatus()["blocking"], c.blocking_after_open);
    const bool lifted = std::find(lines_.begin(), lines_.end(),
                                  "T4R-188: kill switch removed (new session)") != lines_.end();
    EXPECT_EQ(lifted, !c.wish);

    // Turned on over the live tunnel: installed (or replaced) in one batch, never lifted first.
    const size_t live = runner_.log.size();
    ASSERT_TRUE(net->SetKillSwitch(true));
    EXPECT_EQ(runner_.Nft(live), std::vector<std::string>{replace});
  }
}

// A table whose chain cannot take the rules in place (another version's) is replaced whole,
// still in one batch; when that fails too, the error names nft.
TEST_F(NetUnit, KillSwitchTableOfAnotherShapeIsReplacedWhole) {
  host_.kill_switch = true;
  runner_.fail = {kKillSwitchChainBatch};
  auto net = Make();
  ASSERT_TRUE(net->SetKillSwitch(true));
  ASSERT_TRUE(net->OpenTUN({"100.64.0.2", {}, 1280}));
  EXPECT_EQ(runner_.Nft(),
            (std::vector<std::string>{
                std::string("nft -f -\n") + kKillSwitchChainBatch + kKillSwitchRuleset,
                std::string("nft -f -\n") + kKillSwitchTableBatch + kKillSwitchRuleset}));
  EXPECT_EQ(net->KillSwitchStatus()["blocking"], true);
  runner_.fail = {"nft -f"};
  auto st = net->SetKillSwitch(true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "nft -f: exit status 1: boom");
}

// A run that ended without its clean stop left the table: the next start keeps it and holds,
// until the wish is turned off (or a disconnect, or a new tunnel); a clean stop lifts it.
TEST_F(NetUnit, TableOfAnEarlierRunHoldsAfterStart) {
  struct {
    const char* name;
    bool table_there;
    std::function<void(Network&)> then;
    std::vector<std::string> want_nft;  // after the start's own look at the table
  } cases[] = {
      {"no table: nothing installed", false, [](Network&) {}, {}},
      {"kept, then the wish turned off",
       true,
       [](Network& n) { ASSERT_TRUE(n.SetKillSwitch(false)); },
       {"nft delete table inet kelbo"}},
      {"kept, then the host lifts it",
       true,
       [](Network& n) { n.Unblock("disconnect: user"); },
       {"nft delete table inet kelbo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner_ = FakeRunner{};
    lines_.clear();
    if (!c.table_there) runner_.fail = {"nft list table inet kelbo"};
    auto net = Make();
    net->Watch();
    EXPECT_EQ(runner_.Nft(), std::vector<std::string>{"nft list table inet kelbo"});
    EXPECT_EQ(
        net->KillSwitchStatus(),
        (base::Json{{"blocking", c.table_there}, {"holding", c.table_there}, {"tunnel", false}}));
    const bool warned =
        std::find(lines_.begin(), lines_.end(),
                  "T4R-188: a kill-switch table from a previous run is still installed → the "
                  "block HOLDS until a disconnect, the Kill Switch turned off, or a new "
                  "tunnel") != lines_.end();
    EXPECT_EQ(warned, c.table_there);
    // The wish turned on without a tunnel changes nothing on the system.
    ASSERT_TRUE(net->SetKillSwitch(true));
    const size_t mark = runner_.log.size();
    c.then(*net);
    EXPECT_EQ(runner_.Nft(mark), c.want_nft);
    EXPECT_EQ(net->KillSwitchStatus()["blocking"], false);
    net->Close();
  }
  // A clean stop lifts a kept table.
  runner_ = FakeRunner{};
  auto net = Make();
  net->Watch();
  net->Close();
  EXPECT_EQ(runner_.Nft(),
            (std::vector<std::string>{"nft list table inet kelbo", "nft delete table inet kelbo"}));
}

TEST_F(NetUnit, SetupFailuresNameTheirStep) {
  struct {
    std::string fail;
    std::string error_prefix;
  } cases[] = {{"ip addr add", "address: "},
               {"ip link set", "link: "},
               {"nft -f", "kill switch: nft -f: exit status 1: boom"},
               {"ip -4 rule add", "routes: "}};
  for (const auto& c : cases) {
    runner_ = FakeRunner{};
    runner_.fail = {c.fail};
    host_.kill_switch = true;
    auto net = Make();
    auto tun = net->OpenTUN({"100.64.0.2", {}, 1280});
    ASSERT_FALSE(tun) << c.fail;
    EXPECT_TRUE(tun.error().message().starts_with(c.error_prefix)) << tun.error().message();
    EXPECT_EQ(tun_->closes, 1);
    EXPECT_TRUE(host_.lost.empty());  // the raw device closed, not the wrapper
    EXPECT_TRUE(runner_.Ran("ip link del kelbo0"));
  }
  runner_ = FakeRunner{};
  runner_.fail = {"ip -6 route add"};
  auto net = Make();
  EXPECT_TRUE(net->OpenTUN({"100.64.0.2", {}, 1280}));
  EXPECT_TRUE(std::any_of(lines_.begin(), lines_.end(), [](const std::string& l) {
    return l.starts_with("T4R-188: no IPv6 routes into the tunnel: ");
  }));
  EXPECT_FALSE(net->OpenTUN({"100.64.0.300", {}, 1280}));
}

TEST_F(NetUnit, DisconnectedTunnelDoesNotHoldAndStartRestoresACrashedResolvFile) {
  host_.kill_switch = true;
  host_.stopped_by_person = true;
  runner_.fail = {"resolvectl", "resolvconf"};
  {
    auto net = Make();
    auto tun = net->OpenTUN({"100.64.0.2", {"198.51.100.53"}, 1280});
    ASSERT_TRUE(tun);
    (*tun)->Close();
    EXPECT_EQ(net->KillSwitchStatus()["blocking"], false);
  }
  // A run that died with the tunnel's resolvers in place.
  {
    auto net = Make();
    ASSERT_TRUE(net->OpenTUN({"100.64.0.2", {"198.51.100.53"}, 1280}));
  }
  EXPECT_NE(*base::ReadFile(paths_.resolv_conf), "nameserver 192.0.2.53\n");
  auto next = Make();
  next->Watch();
  EXPECT_EQ(*base::ReadFile(paths_.resolv_conf), "nameserver 192.0.2.53\n");
  next->Close();
}

// The resolvconf record takes the place Debian's interface-order gives tunnels, ahead of the
// physical links; a later start removes the record a crashed run left.
TEST_F(NetUnit, ResolvconfRecordIsNamedForTheTunnelsPlace) {
  struct {
    const char* order;  // nullptr: no interface-order file (openresolv)
    std::string record;
  } cases[] = {
      {nullptr, "kelbo0"},
      {"# interface-order(5)\nlo.inet6\nlo.@(dnsmasq|pdnsd)\nlo\ntun*\ntap*\neth*\n*\n",
       "tun.kelbo0"},
      {"lo\n  vpn*  \n", "vpn.kelbo0"},
      {"lo.inet\neth*([^.]).inet\n*\n", "kelbo0"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(paths_.resolvconf_order);
    if (c.order) {
      ASSERT_TRUE(base::WriteFileInPlace(paths_.resolvconf_order, c.order, 0644));
    }
    runner_ = FakeRunner{};
    runner_.fail = {"resolvectl"};
    auto net = Make();
    auto tun = net->OpenTUN({"100.64.0.2", {"198.51.100.53"}, 1280});
    ASSERT_TRUE(tun) << tun.error().message();
    EXPECT_TRUE(runner_.Ran("resolvconf -a " + c.record + " -m 0 -x")) << c.record;
    (*tun)->Close();
    EXPECT_TRUE(runner_.Ran("resolvconf -d " + c.record)) << c.record;
    runner_.log.clear();
    auto next = Make();
    next->Watch();
    EXPECT_TRUE(runner_.Ran("resolvconf -d " + c.record)) << c.record;
    next->Close();
  }
}

}  // namespace
}  // namespace kelbo::svc
