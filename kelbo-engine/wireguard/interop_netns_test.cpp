// Our device (on a real TUN device) against Debian's wireguard-go, each in a network
// namespace of its own, joined by a veth pair. Needs root; everything made is removed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "kelbo-engine/base/encoding.h"
#include "kelbo-engine/base/exec.h"
#include "kelbo-engine/wireguard/bind_linux.h"
#include "kelbo-engine/wireguard/crypto.h"
#include "kelbo-engine/wireguard/device.h"
#include "kelbo-engine/wireguard/tun_linux.h"
#include "kelbo-engine/wireguard/uapi.h"
#include "tests/prerequisite.h"

namespace kelbo::wireguard {
namespace {

using namespace std::chrono_literals;

// Each command gets its own 30-second deadline, so a hung tool fails the test instead of blocking
// it.
base::Result<std::string> Cmd(const std::vector<std::string>& argv) {
  return base::RunCommand(base::Context::Background().WithTimeout(30s), argv);
}

// A namespace that is deleted (after its processes are killed) on every exit path.
class Netns {
 public:
  explicit Netns(std::string name) : name_(std::move(name)) {
    ok_ = Cmd({"ip", "netns", "add", name_}).has_value();
  }
  ~Netns() {
    // If the add failed, perhaps because the name was taken, this object owns nothing and must not
    // delete a namespace it did not make.
    if (!ok_) return;
    if (auto pids = Cmd({"ip", "netns", "pids", name_})) {
      std::istringstream in(*pids);
      // Daemons such as wireguard-go outlive the command that started them, so they are found
      // through the namespace and told to stop.
      for (pid_t pid; in >> pid;) kill(pid, SIGTERM);
    }
    (void)Cmd({"ip", "netns", "del", name_});
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool ok_ = false;
};

// Moves this thread into a namespace for the scope's life.
class InNetns {
 public:
  explicit InNetns(const std::string& name) {
    // The current namespace is opened before switching, since this descriptor is the way back for
    // the destructor.
    self_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = self_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    // Once setns has returned, the thread's membership no longer depends on this descriptor.
    if (fd >= 0) close(fd);
  }
  ~InNetns() {
    if (self_ >= 0) {
      setns(self_, CLONE_NEWNET);
      close(self_);
    }
  }
  bool ok() const { return ok_; }

 private:
  int self_ = -1;
  bool ok_ = false;
};

// Skips rather than fails where root or the tools are absent. wg is needed beside wireguard-go
// because the test configures and queries the daemon through it.
class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) KELBO_SKIP_WITHOUT("needs root");
    if (base::LookPath("wireguard-go").empty() || base::LookPath("wg").empty())
      KELBO_SKIP_WITHOUT("needs wireguard-go and wg");
  }
};

TEST_F(Interop, HandshakeAndPingBothWaysWithWireguardGo) {
  // The process id keeps namespace names of parallel runs apart; interface names can stay fixed
  // because each namespace has its own set.
  const std::string tag = std::to_string(getpid());
  Netns ours("kwgc" + tag), node("kwgn" + tag);
  ASSERT_TRUE(ours.ok() && node.ok());
  const std::string a = ours.name(), b = node.name();
  for (auto& argv : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "va", "netns", a, "type", "veth", "peer", "name", "vb", "netns",
            b},
           {"ip", "-n", a, "addr", "add", "198.51.100.1/24", "dev", "va"},
           {"ip", "-n", b, "addr", "add", "198.51.100.2/24", "dev", "vb"},
           {"ip", "-n", a, "link", "set", "va", "up"},
           {"ip", "-n", b, "link", "set", "vb", "up"},
           {"ip", "-n", a, "link", "set", "lo", "up"},
           {"ip", "-n", b, "link", "set", "lo", "up"},
           {"ip", "netns", "exec", b, "wireguard-go", "wgn"}}) {
    auto r = Cmd(argv);
    ASSERT_TRUE(r) << r.error().message();
  }
  const Key our_priv = GeneratePrivate(), node_priv = GeneratePrivate();
  const std::string key_file = "/tmp/kwg-key-" + tag;
  {
    // wg reads the private key from a file. The mode is narrowed before the key is written, and
    // leaving the block flushes and closes the file before wg opens it.
    std::ofstream f(key_file);
    chmod(key_file.c_str(), 0600);
    f << base::Base64Encode(node_priv) << "\n";
  }
  // Our peer entry is given no endpoint, so the node cannot make first contact; it learns our
  // address from our handshake.
  auto set = Cmd({"ip", "netns", "exec", b, "wg", "set", "wgn", "listen-port", "51820",
                  "private-key", key_file, "peer", base::Base64Encode(PublicFromPrivate(our_priv)),
                  "allowed-ips", "100.64.0.1/32"});
  // Runs before the assertion so that a failed wg command does not leave the key on disk.
  unlink(key_file.c_str());
  ASSERT_TRUE(set) << set.error().message();
  ASSERT_TRUE(Cmd({"ip", "-n", b, "addr", "add", "100.64.0.2/24", "dev", "wgn"}));
  ASSERT_TRUE(Cmd({"ip", "-n", b, "link", "set", "wgn", "up"}));

  std::unique_ptr<Device> dev;
  {
    // A socket stays in the namespace it was created in, so the device is created and brought up
    // inside this scope and keeps working there after the thread moves back.
    InNetns in(a);
    ASSERT_TRUE(in.ok());
    // 1420 plus 32 bytes of WireGuard framing, 8 of UDP and 20 of IPv4 makes 1480, which fits the
    // veth's default 1500.
    auto tun = CreateTun("kwg0", 1420);
    ASSERT_TRUE(tun) << tun.error().message();
    dev = *Device::Create(*tun, NewLinuxBind(), Logger{});
    dev->DisableSomeRoamingForBrokenMobileSemantics();
    ASSERT_TRUE(dev->IpcSet(
        "private_key=" + KeyHex(our_priv) +
        "\nfwmark=30320\nreplace_peers=true\npublic_key=" + KeyHex(PublicFromPrivate(node_priv)) +
        "\nendpoint=198.51.100.2:51820\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"));
    ASSERT_TRUE(dev->Up());
    // Changes the running peer: update_only keeps this request from creating one, and settings it
    // does not name, such as the endpoint, stay as they were.
    ASSERT_TRUE(dev->IpcSet("public_key=" + KeyHex(PublicFromPrivate(node_priv)) +
                            "\nupdate_only=true\npersistent_keepalive_interval=25\n"));
  }
  ASSERT_TRUE(Cmd({"ip", "-n", a, "addr", "add", "100.64.0.1/24", "dev", "kwg0"}));
  ASSERT_TRUE(Cmd({"ip", "-n", a, "link", "set", "kwg0", "up"}));

  // This side pings first because only it knows the other's endpoint; the second ping then checks
  // the opposite direction.
  auto p1 =
      Cmd({"ip", "netns", "exec", a, "ping", "-c", "3", "-i", "0.2", "-W", "2", "100.64.0.2"});
  EXPECT_TRUE(p1) << p1.error().message();
  auto p2 =
      Cmd({"ip", "netns", "exec", b, "ping", "-c", "3", "-i", "0.2", "-W", "2", "100.64.0.1"});
  EXPECT_TRUE(p2) << p2.error().message();
  const std::string get = *dev->IpcGet();
  EXPECT_NE(get.find("fwmark=30320\n"), std::string::npos);
  // A zero time means no handshake ever completed, so with a single peer the string must be
  // absent.
  EXPECT_EQ(get.find("last_handshake_time_sec=0\n"), std::string::npos) << get;
  auto show = Cmd({"ip", "netns", "exec", b, "wg", "show", "wgn", "latest-handshakes"});
  ASSERT_TRUE(show);
  // wg prints the key, a tab and the time. A real Unix time never starts with 0, so a tab followed
  // by 0 can only mean no handshake.
  EXPECT_EQ(show->find("\t0"), std::string::npos) << *show;

  // Deleting our interface ends the device.
  ASSERT_TRUE(Cmd({"ip", "-n", a, "link", "del", "kwg0"}));
  EXPECT_TRUE(dev->WaitFor(5s));
}

// Not a benchmark (that lives under bench/): a quick look at bulk TCP through two of our
// devices, printed for whoever runs it.
TEST_F(Interop, BulkTcpBetweenTwoOfOurDevices) {
  if (base::LookPath("iperf3").empty()) KELBO_SKIP_WITHOUT("needs iperf3");
  const std::string tag = std::to_string(getpid());
  Netns na("kwgx" + tag), nb("kwgy" + tag);
  ASSERT_TRUE(na.ok() && nb.ok());
  const std::string a = na.name(), b = nb.name();
  for (auto& argv : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "va", "netns", a, "type", "veth", "peer", "name", "vb", "netns",
            b},
           {"ip", "-n", a, "addr", "add", "198.51.100.1/24", "dev", "va"},
           {"ip", "-n", b, "addr", "add", "198.51.100.2/24", "dev", "vb"},
           {"ip", "-n", a, "link", "set", "va", "up"},
           {"ip", "-n", b, "link", "set", "vb", "up"}}) {
    ASSERT_TRUE(Cmd(argv));
  }
  const Key ka = GeneratePrivate(), kb = GeneratePrivate();
  std::unique_ptr<Device> da, db;
  // Builds one end in its own namespace. The peer argument is the other side's private key, from
  // which the public key is derived. The device goes out through a reference because ASSERT macros
  // need a function returning void.
  const auto make = [&](const std::string& ns, const Key& priv, const Key& peer, const char* ep,
                        const char* ip, std::unique_ptr<Device>& out) {
    InNetns in(ns);
    ASSERT_TRUE(in.ok());
    auto tun = CreateTun("kwg0", 1420);
    ASSERT_TRUE(tun);
    out = *Device::Create(*tun, NewLinuxBind(), Logger{});
    ASSERT_TRUE(out->IpcSet("private_key=" + KeyHex(priv) +
                            "\nlisten_port=51820\npublic_key=" + KeyHex(PublicFromPrivate(peer)) +
                            "\nendpoint=" + ep + "\nallowed_ip=100.64.0.0/24\n"));
    ASSERT_TRUE(out->Up());
    ASSERT_TRUE(Cmd({"ip", "-n", ns, "addr", "add", ip, "dev", "kwg0"}));
    ASSERT_TRUE(Cmd({"ip", "-n", ns, "link", "set", "kwg0", "up"}));
  };
  // Both ends can listen on 51820 since they sit in different namespaces, and each knows the
  // other's endpoint, so either may start the handshake.
  make(a, ka, kb, "198.51.100.2:51820", "100.64.0.1/24", da);
  make(b, kb, ka, "198.51.100.1:51820", "100.64.0.2/24", db);
  // The server runs in the background so that the command returns, and it exits after one client.
  ASSERT_TRUE(Cmd({"ip", "netns", "exec", b, "iperf3", "-s", "-D", "-1"}));
  // Gives the background server time to start listening before the client connects.
  std::this_thread::sleep_for(300ms);
  // A 5-second transfer stays well inside Cmd's 30-second deadline.
  auto r = Cmd({"ip", "netns", "exec", a, "iperf3", "-c", "100.64.0.2", "-t", "5", "-f", "m"});
  ASSERT_TRUE(r) << r.error().message();
  std::cout << *r << std::endl;
}

}  // namespace
}  // namespace kelbo::wireguard
