// kelbosvc on the DNS set-ups of real desktops: systemd-resolved, which the daemon reaches with
// resolvectl over the system bus, and Debian's resolvconf. Each is the real program, running in
// the client's network namespace and in a mount namespace of the test's own (overlays over /etc
// and /usr, a fresh /run with a private system bus), set up the way the desktop's network manager
// leaves it: the physical link's resolver 198.51.100.1 serves every name. Proven for each: while
// connected the tunnel's resolver answers the system's lookups and not one DNS packet leaves the
// physical link; a disconnect, a SIGKILL and restart, and a SIGTERM give back exactly the
// resolver set-up that was there before.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "tests/daemon_testbed/testbed_fixture.h"

namespace kelbo::daemon_testing {
namespace {

namespace nt = netns_testing;
using base::Json;

// Where scripts/setup unpacks Debian's resolvconf, which cannot be installed beside
// systemd-resolved (the two packages conflict).
constexpr const char* kResolvconfTree = "/usr/local/lib/kelbo-testing/resolvconf";
constexpr const char* kResolvedBinary = "/lib/systemd/systemd-resolved";
// The physical link's own resolver, on the link's subnet like a home router's; it answers the
// test page's name with an address of its own, so an answer shows who gave it.
constexpr const char* kLanResolver = "198.51.100.1";
constexpr const char* kLanAnswer = "198.51.100.80";

// Builds the private view of the system and then holds it: the services and the daemon join
// this mount namespace, so it outlives a daemon's crash and restart. $1 work dir, $2 the
// desktop, $3 resolvconf's tree, $4-$6 the daemon's private /run/kelbo, /var/lib/kelbo,
// /var/log/kelbo, $7 the CA bundle that trusts the API double.
constexpr const char* kHolderScript = R"sh(
set -eu
w=$1 desktop=$2 tree=$3
mount -t tmpfs -o mode=0755 tmpfs "$w/t"
for d in etc usr; do
  mkdir "$w/t/$d-up" "$w/t/$d-work"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$w/t/$d-up,workdir=$w/t/$d-work" "/$d"
done
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /run/kelbo /run/dbus /run/systemd /var/lib/kelbo /var/log/kelbo
mount --bind "$4" /run/kelbo
mount --bind "$5" /var/lib/kelbo
mount --bind "$6" /var/log/kelbo
mount --bind "$7" /etc/ssl/certs/ca-certificates.crt
case "$desktop" in
resolved)
  ln -sfn ../run/systemd/resolve/stub-resolv.conf /etc/resolv.conf
  ;;
resolvconf)
  # A resolvconf desktop has no systemd-resolved, so no resolvectl.
  rm -f /usr/bin/resolvectl /usr/sbin/resolvconf
  cp -a "$tree/etc/resolvconf" /etc/resolvconf
  cp -a "$tree/lib/resolvconf" /usr/lib/resolvconf
  cp -a "$tree/sbin/resolvconf" /usr/sbin/resolvconf
  ln -sfn ../run/resolvconf/resolv.conf /etc/resolv.conf
  # What the package's boot-time start does.
  mkdir -p /run/resolvconf/interface
  : >/run/resolvconf/postponed-update
  resolvconf --enable-updates
  ;;
esac
: >"$w/ready"
exec sleep infinity
)sh";

// The text inside "table inet dnswatch { }": every DNS packet that leaves the physical link.
constexpr const char* kDnsWatch =
    "  counter clear { }\n"
    "  chain out {\n"
    "    type filter hook output priority 10; policy accept;\n"
    "    oifname \"eth0\" udp dport 53 counter name clear\n"
    "    oifname \"eth0\" tcp dport 53 counter name clear\n"
    "  }\n";

// The desktop's DNS service, also the mechanism the daemon's log names: "resolved" or
// "resolvconf".
class DesktopDns : public DaemonTestbed, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    DaemonTestbed::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    desktop_ = GetParam();
    if (desktop_ == "resolvconf") {
      ASSERT_TRUE(std::filesystem::exists(std::string(kResolvconfTree) + "/sbin/resolvconf"))
          << "Debian's resolvconf is not unpacked at " << kResolvconfTree << ": run scripts/setup";
    } else {
      ASSERT_TRUE(std::filesystem::exists(kResolvedBinary) &&
                  !base::LookPath("resolvectl").empty() && !base::LookPath("dbus-daemon").empty())
          << "systemd-resolved and dbus are not installed: run scripts/setup";
    }
    char tmpl[] = "/tmp/kbt-dns-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    work_ = tmpl;
    ASSERT_EQ(::mkdir((work_ + "/t").c_str(), 0755), 0);

    auto lan = testbed::NameResolver::Start(tb_->InternetNs(), kLanResolver,
                                            {{tb_->PageName(), kLanAnswer}});
    ASSERT_TRUE(lan) << lan.error().message();
    lan_ = std::move(*lan);

    nt::SpawnOptions o;
    o.ns = &Client();
    o.log_path = work_ + "/holder.log";
    auto holder = nt::Process::Spawn(
        {"unshare", "--mount", "--propagation", "private", "sh", "-c", kHolderScript, "holder",
         work_, desktop_, kResolvconfTree, paths_.HostPath("/run/kelbo"),
         paths_.HostPath("/var/lib/kelbo"), paths_.HostPath("/var/log/kelbo"), tb_->CaBundlePath()},
        o);
    ASSERT_TRUE(holder) << holder.error().message();
    holder_ = std::move(*holder);
    ASSERT_TRUE(nt::WaitFor([&] { return std::filesystem::exists(work_ + "/ready"); }, 10s))
        << holder_.Log();
    mnt_ = "--mount=/proc/" + std::to_string(holder_.pid()) + "/ns/mnt";

    if (desktop_ == "resolved") {
      bus_ = Service({"dbus-daemon", "--system", "--nofork", "--nopidfile", "--nosyslog"}, "bus");
      ASSERT_TRUE(nt::WaitFor(
          [&] {
            return In({"test", "-S", "/run/dbus/system_bus_socket"}).has_value();
          },
          10s))
          << bus_.Log();
      resolved_ = Service({kResolvedBinary}, "resolved");
      ASSERT_TRUE(nt::WaitFor(
          [&] {
            return In({"resolvectl", "dns"}).has_value();
          },
          10s))
          << resolved_.Log();
      // What NetworkManager tells resolved for the physical link.
      ASSERT_TRUE(In({"resolvectl", "dns", "eth0", kLanResolver}));
      ASSERT_TRUE(In({"resolvectl", "default-route", "eth0", "true"}));
    } else {
      // What dhclient's hook hands resolvconf for the physical link.
      ASSERT_TRUE(In({"resolvconf", "-a", "eth0.dhclient"},
                     std::string("nameserver ") + kLanResolver + "\n"));
    }
    auto watch = nt::NftTable::Create(Client(), "dnswatch", kDnsWatch);
    ASSERT_TRUE(watch) << watch.error().message();
    watch_ = std::move(*watch);
    // Before the daemon: the system resolves through the physical link's resolver.
    ASSERT_EQ(Lookup(), kLanAnswer) << DnsSetup();
    dns_before_ = DnsSetup();
    net_before_ = NetState();
  }

  void TearDown() override {
    daemon_ = Daemon();
    resolved_ = nt::Process();
    bus_ = nt::Process();
    holder_ = nt::Process();
    if (!work_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(work_, ec);
    }
  }

  // A command in the client's namespaces as the desktop sees them.
  base::Result<std::string> In(const std::vector<std::string>& argv,
                               const std::string& input = "") const {
    std::vector<std::string> full = {"nsenter", "--net=/run/netns/" + Client().name(), mnt_, "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return nt::HostCommand(full, input);
  }

  nt::Process Service(const std::vector<std::string>& argv, const std::string& tag) {
    std::vector<std::string> full = {"nsenter", mnt_, "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    nt::SpawnOptions o;
    o.ns = &Client();
    o.log_path = work_ + "/" + tag + ".log";
    auto p = nt::Process::Spawn(full, o);
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nt::Process();
  }

  // The address the system's own lookup gives for the test page, as any program would get it.
  std::string Lookup(const std::string& name = "") const {
    auto r = In({"getent", "ahostsv4", name.empty() ? tb_->PageName() : name});
    if (!r) return "";
    return r->substr(0, r->find_first_of(" \t\n"));
  }

  // Everything that says where the system's names are resolved.
  std::string DnsSetup() const {
    std::vector<std::vector<std::string>> cmds = {{"readlink", "/etc/resolv.conf"},
                                                  {"cat", "/etc/resolv.conf"}};
    if (desktop_ == "resolved") {
      cmds.push_back({"resolvectl", "dns"});
      cmds.push_back({"resolvectl", "domain"});
      cmds.push_back({"resolvectl", "default-route"});
      cmds.push_back({"cat", "/run/systemd/resolve/resolv.conf"});
    } else {
      cmds.push_back({"resolvconf", "-l"});
    }
    std::string out;
    for (const auto& argv : cmds) {
      auto r = In(argv);
      out += "$ " + argv[0] + " " + argv.back() + "\n" +
             (r ? *r : "error: " + r.error().message()) + "\n";
    }
    return out;
  }

  // The network as the daemon may change it, without the leak counter's running count.
  std::string NetState() const {
    std::string out;
    std::istringstream in(NetworkSnapshot(Client()));
    for (std::string line; std::getline(in, line);) {
      if (!Contains(line, "packets ")) out += line + "\n";
    }
    return out;
  }

  void StartDaemon() {
    nt::MountPlan none;
    auto d = Daemon::Start(KELBOSVC_TESTBED_BIN, Client(), paths_, {"nsenter", mnt_, "--"}, &none);
    ASSERT_TRUE(d) << d.error().message();
    daemon_ = std::move(*d);
    ASSERT_TRUE(daemon_.WaitReady()) << daemon_.Output() << daemon_.Log();
  }

  // Connected: the tunnel's resolver answers the system's lookups and nothing of DNS leaves
  // the physical link while it does.
  void ConnectAndResolveThroughTheTunnel(const std::string& country) {
    Json reply = Connect(country, false);
    ASSERT_EQ(reply["result"]["ok"], true) << reply.dump() << "\n" << daemon_.Log();
    EXPECT_TRUE(Contains(daemon_.Log(), "dns_via=" + desktop_)) << daemon_.Log();
    auto state = Call(Sock(), "state");
    ASSERT_TRUE(state);
    const std::string node = (*state)["result"]["node_id"].get<std::string>();
    const uint64_t clear = watch_.CounterPackets("clear").value_or(999);
    const int lan = lan_->queries();
    const int tunnel = tb_->ResolverQueries(node);
    EXPECT_EQ(Lookup(), testbed::kPageAddress) << DnsSetup();
    // Names the tunnel's resolver does not know, so that no cache can answer for it.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(Lookup("n" + std::to_string(i) + "-" + country + "." + tb_->PageName()), "");
    }
    EXPECT_GT(tb_->ResolverQueries(node), tunnel);
    EXPECT_EQ(lan_->queries(), lan) << "the physical link's resolver was asked\n" << DnsSetup();
    EXPECT_EQ(watch_.CounterPackets("clear").value_or(999), clear)
        << "DNS left the physical link in the clear\n"
        << DnsSetup();
  }

  // The resolver set-up, and the rest of the network, are what they were before the daemon.
  void ExpectSetupAsBefore(const std::string& after) {
    EXPECT_TRUE(nt::WaitFor([&] { return DnsSetup() == dns_before_; }, 10s))
        << "after " << after << ":\n"
        << DnsSetup() << "\nwas\n"
        << dns_before_ << "\n"
        << daemon_.Log();
    EXPECT_TRUE(nt::WaitFor([&] { return NetState() == net_before_; }, 10s))
        << "after " << after << ":\n"
        << NetState() << "\nwas\n"
        << net_before_;
    EXPECT_EQ(Lookup(), kLanAnswer) << "after " << after;
  }

  std::string desktop_;
  std::string work_;
  std::string mnt_;
  std::unique_ptr<testbed::NameResolver> lan_;
  nt::Process holder_;
  nt::Process bus_;
  nt::Process resolved_;
  nt::NftTable watch_;
  Daemon daemon_;
  std::string dns_before_;
  std::string net_before_;
};

TEST_P(DesktopDns, TunnelResolvesAndEveryEndGivesTheSetupBack) {
  StartDaemon();
  ConnectAndResolveThroughTheTunnel("DE");
  EXPECT_EQ(*CallLine(Sock(), R"({"cmd":"disconnect","args":{"reason":"user"}})", 30s),
            R"({"ok":true})");
  ExpectSetupAsBefore("a disconnect");

  // A crash leaves the daemon no chance to clean up; the next start must.
  ConnectAndResolveThroughTheTunnel("NL");
  EXPECT_EQ(daemon_.Signal(SIGKILL), SIGKILL);
  StartDaemon();
  ExpectSetupAsBefore("a SIGKILL and restart");

  ConnectAndResolveThroughTheTunnel("US");
  EXPECT_EQ(daemon_.Signal(SIGTERM), 0);
  ExpectSetupAsBefore("a SIGTERM");
}

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopDns,
                         ::testing::Values(std::string("resolved"), std::string("resolvconf")),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kelbo::daemon_testing
