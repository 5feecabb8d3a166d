#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "kelbo-engine/base/exec.h"
#include "kelbo-engine/base/files.h"
#include "kelbo-engine/base/random.h"
#include "kelbo-engine/cmd/kelbosvc/net_linux.h"
#include "kelbo-engine/cmd/kelbosvc/net_test_support.h"
#include "tests/prerequisite.h"

namespace kelbo::svc {
namespace {

using namespace std::chrono_literals;

// Runs `body` in a child process with a network and mount namespace of its own, a dummy
// physical link with a default route, and a private /etc/resolv.conf.
void RunIsolated(const std::function<void()>& body) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto die = [](const char* what) {
      std::perror(what);
      ::_exit(2);
    };
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) die("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("mount private");
    char tmpl[] = "/tmp/kelbo-resolv-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) die("mkstemp");
    ::write(fd, "nameserver 192.0.2.53\n", 22);
    ::close(fd);
    if (::mount(tmpl, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) die("bind resolv.conf");
    // A resolver service of the host must never hear of this namespace's kelbo0: its tools are
    // covered by a file that cannot run, so DNS goes to the private /etc/resolv.conf.
    char hidden[] = "/tmp/kelbo-hidden-XXXXXX";
    int hfd = ::mkstemp(hidden);
    if (hfd < 0) die("mkstemp");
    ::close(hfd);
    for (const char* tool :
         {"/usr/bin/resolvectl", "/usr/sbin/resolvconf", "/bin/resolvectl", "/sbin/resolvconf"}) {
      if (::access(tool, F_OK) == 0 && ::mount(hidden, tool, nullptr, MS_BIND, nullptr) != 0)
        die("hide a DNS tool");
    }
    ::unlink(hidden);
    auto ctx = base::Context::Background();
    for (std::vector<std::string> argv :
         {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
          {"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "peer0"},
          {"ip", "link", "set", "peer0", "up"},
          {"ip", "addr", "add", "192.0.2.10/24", "dev", "eth0"},
          {"ip", "link", "set", "eth0", "up"},
          {"ip", "route", "add", "default", "via", "192.0.2.1", "dev", "eth0"}}) {
      if (auto r = base::RunCommand(ctx, argv); !r) {
        std::fprintf(stderr, "%s\n", r.error().message().c_str());
        ::_exit(2);
      }
    }
    body();
    ::umount("/etc/resolv.conf");
    ::unlink(tmpl);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A real TUN device for the namespace test.
struct KernelTun : NullTun {
  explicit KernelTun(int fd) : fd(fd) {}
  ~KernelTun() override { ::close(fd); }
  int fd;
};

base::Result<std::shared_ptr<wireguard::Tun>> OpenKernelTun(const std::string& name, int) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return base::Fail("open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    ::close(fd);
    return base::Fail("TUNSETIFF");
  }
  return std::make_shared<KernelTun>(fd);
}

std::string Cmd(std::vector<std::string> argv) {
  auto r = base::RunCommand(base::Context::Background(), argv);
  return r ? *r : "ERR " + r.error().message();
}

TEST(NetNamespace, RealInterfaceRulesTableAndCleanup) {
  if (::geteuid() != 0) KELBO_SKIP_WITHOUT("needs root for namespaces");
  RunIsolated([] {
    auto dir = std::filesystem::temp_directory_path() / ("kelbo-netns-" + base::RandomHex(6));
    NetPaths paths;
    paths.state_dir = dir;
    RecordingHost host;
    host.kill_switch = true;
    // Other programs' rules must survive our clean-up: one of our shape at another
    // preference, and others at our preferences.
    Cmd({"ip", "-4", "rule", "add", "pref", "100", "table", "main", "suppress_prefixlength", "0"});
    Cmd({"ip", "-4", "rule", "add", "pref", "30319", "from", "198.51.100.0/24", "table", "100"});
    Cmd({"ip", "-4", "rule", "add", "pref", "30318", "fwmark", "0x64", "table", "main"});
    Cmd({"ip", "-6", "rule", "add", "pref", "30319", "from", "2001:db8::/32", "table", "100"});
    auto net = std::make_shared<Network>(host, logx::Logger(), OpenKernelTun, paths);
    net->Watch();
    EXPECT_EQ(host.Changes(), std::vector<std::string>{"eth0/192.0.2.1 wired online"});

    auto tun = net->OpenTUN({"100.64.0.2", {"198.51.100.53"}, 1280});
    ASSERT_TRUE(tun) << tun.error().message();
    EXPECT_NE(Cmd({"ip", "-4", "addr", "show", "dev", "kelbo0"}).find("100.64.0.2/32"),
              std::string::npos);
    EXPECT_NE(Cmd({"ip", "link", "show", "dev", "kelbo0"}).find("mtu 1280"), std::string::npos);
    std::string rules = Cmd({"ip", "-4", "rule", "show"});
    EXPECT_NE(rules.find("30318:\tfrom all lookup main suppress_prefixlength 0"), std::string::npos)
        << rules;
    EXPECT_NE(rules.find("30319:\tnot from all fwmark 0x7670 lookup 30320"), std::string::npos)
        << rules;
    EXPECT_EQ(Cmd({"ip", "-4", "route", "show", "table", "30320"}),
              "default dev kelbo0 scope link");
    EXPECT_NE(Cmd({"nft", "list", "table", "inet", "kelbo"}).find("policy drop"),
              std::string::npos);
    // Traffic to the internet now goes into the tunnel; marked traffic does not.
    EXPECT_NE(Cmd({"ip", "route", "get", "203.0.113.7"}).find("dev kelbo0"), std::string::npos);
    EXPECT_NE(Cmd({"ip", "route", "get", "203.0.113.7", "mark", "30320"}).find("dev eth0"),
              std::string::npos);

    // The interface disappears under the session: the block holds without a tunnel.
    ASSERT_TRUE((*tun)->Close());
    EXPECT_EQ(net->KillSwitchStatus(),
              (base::Json{{"blocking", true}, {"holding", true}, {"tunnel", false}}));
    EXPECT_NE(Cmd({"nft", "list", "table", "inet", "kelbo"}).find("policy drop"),
              std::string::npos);
    EXPECT_EQ(Cmd({"ip", "-4", "route", "show", "table", "30320"}).find("kelbo0"),
              std::string::npos);
    net->Unblock("user");
    EXPECT_TRUE(Cmd({"nft", "list", "table", "inet", "kelbo"}).starts_with("ERR"));
    rules = Cmd({"ip", "-4", "rule", "show"});
    EXPECT_EQ(rules.find("30319:\tnot from all fwmark"), std::string::npos) << rules;
    EXPECT_EQ(rules.find("30318:\tfrom all lookup main suppress_prefixlength 0"), std::string::npos)
        << rules;
    EXPECT_NE(rules.find("100:\tfrom all lookup main suppress_prefixlength 0"), std::string::npos)
        << rules;
    EXPECT_NE(rules.find("30319:\tfrom 198.51.100.0/24 lookup 100"), std::string::npos) << rules;
    EXPECT_NE(rules.find("30318:\tfrom all fwmark 0x64 lookup main"), std::string::npos) << rules;
    const std::string rules6 = Cmd({"ip", "-6", "rule", "show"});
    EXPECT_NE(rules6.find("30319:\tfrom 2001:db8::/32 lookup 100"), std::string::npos) << rules6;
    EXPECT_EQ(*base::ReadFile("/etc/resolv.conf"), "nameserver 192.0.2.53\n");

    // A burst of route changes gives one reading after it settles.
    Cmd({"ip", "route", "replace", "default", "via", "192.0.2.2", "dev", "eth0"});
    Cmd({"ip", "route", "replace", "default", "via", "192.0.2.3", "dev", "eth0"});
    for (int i = 0; i < 300 && host.Changes().size() < 2; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(900ms);
    EXPECT_EQ(host.Changes().back(), "eth0/192.0.2.3 wired online");
    EXPECT_EQ(host.Changes().size(), 2u);
    net->Close();
    std::filesystem::remove_all(dir);
  });
}

// Installing the table over an installed one never opens the machine, not even for a packet:
// a sender bound to the physical link fires without pause while the table is replaced again
// and again, and every one of its datagrams is refused. Two ways the table gets replaced: the
// switch turned on over the live tunnel, and a daemon started over the table that a dead run
// left (it keeps that table, then opens a tunnel with the switch on). Deleting and defining the
// table anew in one batch let datagrams out in both (90 in 100 replacements, 15 in 20 starts):
// the new chain takes its drop policy only after the old chain has left the hook.
TEST(NetNamespace, ReinstallingTheTableLetsNoPacketOut) {
  if (::geteuid() != 0) KELBO_SKIP_WITHOUT("needs root for namespaces");
  struct Case {
    const char* name;
    int rounds;
    // Replaces the installed table `rounds` times; returns how many replacements went well
    // and sets what lifts the table once the sender has stopped.
    std::function<int(const NetPaths&, RecordingHost&, int, std::function<void()>&)> run;
  };
  const Case cases[] = {
      {"the switch turned on over the live tunnel", 100,
       [](const NetPaths& paths, RecordingHost& host, int rounds, std::function<void()>& done) {
         auto net = std::make_shared<Network>(host, logx::Logger(), OpenKernelTun, paths);
         auto tun = net->OpenTUN({"100.64.0.2", {}, 1280});
         if (!tun) return 0;
         int ok = 0;
         for (int i = 0; i < rounds; ++i) ok += net->SetKillSwitch(true) ? 1 : 0;
         done = [net, tun = *tun] {
           tun->Close();
           net->Close();
         };
         return ok;
       }},
      {"a start over the table a dead run left", 20,
       [](const NetPaths& paths, RecordingHost& host, int rounds, std::function<void()>& done) {
         int ok = 0;
         for (int i = 0; i < rounds; ++i) {
           auto net = std::make_shared<Network>(host, logx::Logger(), OpenKernelTun, paths);
           net->Watch();
           const bool kept = net->KillSwitchStatus() ==
                             base::Json{{"blocking", true}, {"holding", true}, {"tunnel", false}};
           auto tun = net->OpenTUN({"100.64.0.2", {}, 1280});
           ok += kept && tun ? 1 : 0;
           // The run dies: its interface goes with its descriptor, its table and rules stay.
           tun = std::shared_ptr<wireguard::Tun>();
           net.reset();
         }
         done = [&host, paths] {
           auto last = std::make_shared<Network>(host, logx::Logger(), OpenKernelTun, paths);
           last->Watch();
           last->Unblock("user");
           last->Close();
         };
         return ok;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunIsolated([&c] {
      auto dir = std::filesystem::temp_directory_path() / ("kelbo-netns-" + base::RandomHex(6));
      NetPaths paths;
      paths.state_dir = dir;
      RecordingHost host;
      host.kill_switch = true;
      {
        // The first table, installed with a tunnel that is then lost: the block holds.
        auto net = std::make_shared<Network>(host, logx::Logger(), OpenKernelTun, paths);
        auto tun = net->OpenTUN({"100.64.0.2", {}, 1280});
        ASSERT_TRUE(tun) << tun.error().message();
        ASSERT_TRUE((*tun)->Close());
        ASSERT_EQ(net->KillSwitchStatus()["holding"], true);
      }

      std::atomic<bool> stop{false};
      std::atomic<uint64_t> out{0}, refused{0};
      std::thread sender([&] {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "eth0", sizeof "eth0");
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        ::inet_pton(AF_INET, "203.0.113.99", &to.sin_addr);
        while (!stop) {
          const char b = 0;
          if (::sendto(fd, &b, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0) {
            ++out;
          } else if (errno == EPERM) {
            ++refused;
          }
          // No pause: a gap of a few microseconds must meet a datagram.
        }
        ::close(fd);
      });
      std::function<void()> done;
      const int ok = c.run(paths, host, c.rounds, done);
      stop = true;
      sender.join();
      if (done) done();
      EXPECT_EQ(ok, c.rounds);
      EXPECT_GT(refused.load(), 1000u);
      EXPECT_EQ(out.load(), 0u) << "datagrams out of eth0 during " << c.rounds << " replacements";
      std::filesystem::remove_all(dir);
    });
  }
}

}  // namespace
}  // namespace kelbo::svc
