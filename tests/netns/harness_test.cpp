// The harness itself: namespaces, links and processes come and go as promised, also when
// the test process dies from a signal.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/netns/netns.h"
#include "tests/netns/process.h"
#include "tests/netns/services.h"
#include "tests/netns/wggo.h"
#include "tests/prerequisite.h"

namespace kelbo::netns_testing {
namespace {

// `ip netns add` makes a file of that name in /run/netns, so a stat on it tells whether the
// namespace is there.
bool NamespaceExists(const std::string& name) {
  struct stat st {};
  return ::stat(("/run/netns/" + name).c_str(), &st) == 0;
}

// A zombie waiting for a reaper counts as gone.
bool PidAlive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  // The command name may itself hold spaces and parentheses, so the search runs from the end. In
  // "42 (sh) Z 1" the last ')' is at 6 and the state letter at 8.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

#define REQUIRE_NETNS() \
  if (!Available()) KELBO_SKIP_WITHOUT("needs root and network namespaces")

TEST(NetnsHarness, NamespaceIsRemovedWithItsObject) {
  REQUIRE_NETNS();
  std::string name;
  {
    auto ns = Netns::Create("life");
    ASSERT_TRUE(ns) << ns.error().what();
    name = ns->name();
    EXPECT_TRUE(NamespaceExists(name));
    // The pid in the name is what SweepStale uses to find the owner.
    EXPECT_NE(name.find(std::to_string(::getpid())), std::string::npos);
    auto lo = ns->Ip({"-o", "link", "show", "lo"});
    ASSERT_TRUE(lo);
    // A new namespace starts with its loopback down; Create must have raised it.
    EXPECT_NE(lo->find("UP"), std::string::npos);
  }
  EXPECT_FALSE(NamespaceExists(name));
}

TEST(NetnsHarness, VethCarriesPingAndThreadsSeeTheirNamespace) {
  REQUIRE_NETNS();
  auto a = Netns::Create("a");
  auto b = Netns::Create("b");
  ASSERT_TRUE(a && b);
  VethSpec spec;
  spec.name_a = "up0";
  spec.name_b = "down0";
  spec.addr_a = "198.51.100.1/24";
  spec.addr_b = "198.51.100.2/24";
  ASSERT_TRUE(ConnectVeth(*a, *b, spec));
  EXPECT_TRUE(Ping(*a, "198.51.100.2", 1)) << "veth does not carry traffic";
  // A host-namespace thread must not see the namespace's links; ours must.
  EXPECT_EQ(::if_nametoindex("down0"), 0u);
  // Written by the thread and read only after Join, so it needs no lock. NsThread skips the
  // function if it cannot enter the namespace, and the 0 then fails the check below.
  unsigned seen = 0;
  NsThread t(*b, [&] { seen = ::if_nametoindex("down0"); });
  t.Join();
  EXPECT_NE(seen, 0u);
  {
    ScopedNetns in(*a);
    ASSERT_TRUE(in.ok());
    EXPECT_NE(::if_nametoindex("up0"), 0u);
  }
  // Shows that the end of the scope brought this thread back to the host namespace.
  EXPECT_EQ(::if_nametoindex("up0"), 0u);
}

TEST(NetnsHarness, StaleNamespacesOfDeadProcessesAreSwept) {
  REQUIRE_NETNS();
  // This yields a pid that is surely dead. The waitpid matters: an unreaped zombie would still
  // answer kill(pid, 0) and pass for a live owner.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  std::string stale = std::string(kNamePrefix) + std::to_string(dead) + "-0-stale";
  // Made by hand and thus not in the emergency registry, so the test has to delete it itself at
  // the end.
  std::string mine = std::string(kNamePrefix) + std::to_string(::getpid()) + "-999-live";
  // A harness process running beside this one may sweep the stale name as soon as it exists,
  // while `ip` is still setting it up: that attempt fails, and another one is made.
  auto added = HostCommand({"ip", "netns", "add", stale});
  for (int i = 0; i < 3 && !added; ++i) added = HostCommand({"ip", "netns", "add", stale});
  ASSERT_TRUE(added) << added.error().message();
  ASSERT_TRUE(HostCommand({"ip", "netns", "add", mine}));
  // Called directly, because Netns::Create sweeps only on its first call in a process.
  SweepStale();
  EXPECT_FALSE(NamespaceExists(stale));
  EXPECT_TRUE(NamespaceExists(mine)) << "a live process's namespace was swept";
  (void)HostCommand({"ip", "netns", "del", mine});
}

TEST(NetnsHarness, SignalPathRemovesNamespacesAndProcesses) {
  REQUIRE_NETNS();
  for (int sig : {SIGINT, SIGTERM, SIGABRT}) {
    std::string out = "/tmp/kbt-sigtest-" + std::to_string(::getpid()) + "-" + std::to_string(sig);
    SpawnOptions opts;
    opts.log_path = out + ".log";
    auto child = Process::Spawn({NETNS_SIGNAL_CHILD_BIN, std::to_string(sig), out}, opts);
    ASSERT_TRUE(child) << child.error().what();
    int status = 0;
    ASSERT_TRUE(child->WaitExit(std::chrono::seconds(30), &status));
    // The handler cleans up and then raises the signal again with its default action, so the child
    // must show up as killed by that signal and not as a normal exit.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig)
        << "status " << status << ": " << child->Log();
    ::unlink(opts.log_path.c_str());
    std::ifstream in(out);
    std::string name;
    pid_t grandchild = 0;
    in >> name >> grandchild;
    ::unlink(out.c_str());
    // With an empty name the next check would look at the /run/netns directory itself, which
    // exists.
    ASSERT_FALSE(name.empty());
    EXPECT_FALSE(NamespaceExists(name)) << "signal " << sig << " left " << name;
    // The grandchild is killed but not waited for by its dying parent, so it may take a moment to
    // disappear.
    EXPECT_TRUE(WaitFor([&] { return !PidAlive(grandchild); }, std::chrono::seconds(5)))
        << "signal " << sig << " left process " << grandchild;
  }
}

TEST(NetnsHarness, WireguardGoNodesHandshakeAndCarryPing) {
  REQUIRE_NETNS();
  auto a = Netns::Create("wga");
  auto b = Netns::Create("wgb");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(ConnectVeth(*a, *b, VethSpec::Addresses("192.0.2.1/24", "192.0.2.2/24")));
  auto ka = GenerateKeyPair();
  auto kb = GenerateKeyPair();
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(ka->PublicHex(), KeyB64ToHex(ka->public_b64));
  EXPECT_EQ(ka->PublicHex().size(), 64u);
  // Kept outside the scope, because the socket check at the end runs after both nodes are
  // destroyed.
  std::string node_a_ifname;
  {
    auto na = WireguardGoNode::Start(*a, WgNodeSpec::OnePeer(*ka, "100.64.0.1/24", kb->public_b64,
                                                             "192.0.2.2:51820", {"100.64.0.2/32"}));
    ASSERT_TRUE(na) << na.error().what();
    // This node gets no endpoint for its peer and must learn it from incoming traffic, which the
    // PeerEndpoint check below confirms.
    auto nb = WireguardGoNode::Start(
        *b, WgNodeSpec::OnePeer(*kb, "100.64.0.2/24", ka->public_b64, "", {"100.64.0.1/32"}));
    ASSERT_TRUE(nb) << nb.error().what();
    node_a_ifname = na->ifname();
    // The ping has to start from `a`, the only side that knows where to send a handshake. The
    // handshake time, endpoint and transfer checks rely on this traffic.
    EXPECT_TRUE(Ping(*a, "100.64.0.2", 3));
    auto hs = nb->LatestHandshake(ka->public_b64);
    ASSERT_TRUE(hs);
    EXPECT_GT(*hs, 0);
    auto ep = nb->PeerEndpoint(ka->public_b64);
    ASSERT_TRUE(ep);
    EXPECT_EQ(*ep, "192.0.2.1:51820");
    auto tr = nb->Transfer(ka->public_b64);
    ASSERT_TRUE(tr);
    EXPECT_GT(tr->first, 0u);
  }
  EXPECT_FALSE(::access(("/var/run/wireguard/" + node_a_ifname + ".sock").c_str(), F_OK) == 0);
}

// Sends one DNS query from `ns` to addr:53 and returns the answer (empty on time-out).
std::vector<uint8_t> QueryDns(const Netns& ns, const std::string& addr) {
  // Only the creation of the socket needs the namespace; the send and receive below work from the
  // caller's own.
  int fd;
  {
    ScopedNetns in(ns);
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  const uint8_t q[] = {0x12, 0x34, 1,   0,   0, 1,   0,   0,   0,   0, 0, 0, 5, 'p',
                       'r',  'o',  'b', 'e', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  ::sendto(fd, q, sizeof(q), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  pollfd p{fd, POLLIN, 0};
  std::vector<uint8_t> r;
  // A time-out leaves the result empty after one second, and a failed recv (n is -1) is resized to
  // empty as well. Callers take empty as "no answer".
  if (::poll(&p, 1, 1000) == 1) {
    r.resize(512);
    ssize_t n = ::recv(fd, r.data(), r.size(), 0);
    r.resize(n > 0 ? n : 0);
  }
  ::close(fd);
  return r;
}

TEST(NetnsHarness, DnsAnswererAndNftHelpers) {
  REQUIRE_NETNS();
  auto c = Netns::Create("dnsc");
  auto s = Netns::Create("dnss");
  ASSERT_TRUE(c && s);
  ASSERT_TRUE(ConnectVeth(*c, *s, VethSpec::Addresses("203.0.113.1/24", "203.0.113.53/24")));
  auto dns = DnsAnswerer::Start(*s, "203.0.113.53");
  ASSERT_TRUE(dns) << dns.error().what();
  // In place before the first query, so that the counters below can be compared with exact
  // numbers.
  auto mark = NftTable::CountMarkedUdp(*c, 30320);
  ASSERT_TRUE(mark) << mark.error().what();

  auto ans = QueryDns(*c, "203.0.113.53");
  // The answer repeats the 28-byte query and adds one address record: 2 bytes of name pointer, 2
  // type, 2 class, 4 lifetime, 2 length and 4 address make 16. The assert also guards the indexing
  // below.
  ASSERT_GE(ans.size(), 28u + 16u);
  EXPECT_EQ(ans[0], 0x12);
  EXPECT_EQ(ans[1], 0x34);
  // The top bit of this byte marks a DNS message as a response.
  EXPECT_TRUE(ans[2] & 0x80);
  EXPECT_EQ(ans[7], 1);  // one answer record
  EXPECT_EQ(std::vector<uint8_t>(ans.end() - 4, ans.end()),
            (std::vector<uint8_t>{203, 0, 113, 77}));
  EXPECT_EQ((*dns)->queries(), 1);
  EXPECT_EQ(*mark->CounterPackets("udp_out"), 1u);
  EXPECT_EQ(*mark->CounterPackets("marked"), 0u);

  // A marked socket is counted as marked.
  {
    ScopedNetns in(*c);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Must equal the mark given to CountMarkedUdp above.
    int m = 30320;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_MARK, &m, sizeof(m)), 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(9);
    ::inet_pton(AF_INET, "203.0.113.53", &sa.sin_addr);
    ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    ::close(fd);
  }
  EXPECT_EQ(*mark->CounterPackets("marked"), 1u);

  auto drop = NftTable::DropUdp(*s, 53);
  ASSERT_TRUE(drop) << drop.error().what();
  // The rule sits in the server's namespace, so the query leaves the client and is lost on
  // arrival. The counter then shows that the rule, and not a dead server, caused the silence.
  EXPECT_TRUE(QueryDns(*c, "203.0.113.53").empty());
  EXPECT_EQ(*drop->CounterPackets("dropped"), 1u);
  *drop = NftTable();  // removes the table
  EXPECT_FALSE(QueryDns(*c, "203.0.113.53").empty());
}

TEST(NetnsHarness, ServfailAnswer) {
  // Works on bytes alone, so unlike the other tests it needs neither root nor namespaces.
  std::vector<uint8_t> q = {0xab, 0xcd, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'x', 0, 0, 1, 0, 1};
  auto r = DnsAnswerFor(q, {1, 2, 3, 4}, 2);
  // An error answer carries no record, so it is as long as the query, 19 bytes.
  ASSERT_EQ(r.size(), q.size());
  // The low four bits hold the response code; 2 is SERVFAIL, as passed in.
  EXPECT_EQ(r[3] & 0x0f, 2);
  EXPECT_EQ(r[7], 0);
  EXPECT_TRUE(DnsAnswerFor({1, 2, 3}, {1, 2, 3, 4}, 0).empty());
  // Offset 12 is the first label length, right after the 12-byte header. It now claims 40 bytes
  // where only 6 follow.
  q[12] = 40;  // label runs past the end
  EXPECT_TRUE(DnsAnswerFor(q, {1, 2, 3, 4}, 0).empty());
}

TEST(NetnsHarness, PrivateDaemonPathsHideTheHostsFiles) {
  REQUIRE_NETNS();
  auto paths = PrivateDaemonPaths::Create();
  ASSERT_TRUE(paths);
  auto ns = Netns::Create("mnt");
  ASSERT_TRUE(ns);
  std::string marker = "kbt-marker-" + std::to_string(::getpid());
  // The function runs in a forked child, so it reports through its return value: 10 means the
  // private resolv.conf was not seen, 11 that the loopback link was missing.
  auto code = RunForked(&*ns, paths->plan(), [&] {
    std::ifstream resolv("/etc/resolv.conf");
    std::string line;
    std::getline(resolv, line);
    if (line != "nameserver 192.0.2.53") return 10;
    // The temporary stream is closed at the end of the statement, so the data is written out
    // before the child ends.
    std::ofstream("/var/lib/kelbo/" + marker) << "x";
    std::ofstream("/etc/resolv.conf") << "nameserver 198.51.100.53\n";
    return ::if_nametoindex("lo") ? 0 : 11;
  });
  ASSERT_TRUE(code) << code.error().what();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(::access(("/var/lib/kelbo/" + marker).c_str(), F_OK), -1)
      << "wrote through to the host";
  // The same file must turn up in the private directory behind the path, which proves that the
  // write did happen.
  EXPECT_EQ(::access((paths->HostPath("/var/lib/kelbo") + "/" + marker).c_str(), F_OK), 0);
  std::ifstream host_resolv(paths->HostPath("/etc/resolv.conf"));
  std::string line;
  std::getline(host_resolv, line);
  EXPECT_EQ(line, "nameserver 198.51.100.53");
}

// A child given its own HOME must not keep the default one: with a name twice in the
// environment, programs read the first, and a user-facing program then writes into /root.
TEST(NetnsHarness, SpawnedEnvironmentReplacesTheDefaults) {
  REQUIRE_NETNS();
  // mkdtemp writes the final name into this array, so it cannot be a string literal.
  char tmpl[] = "/tmp/kbt-env-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string log = std::string(tmpl) + "/out";
  SpawnOptions opts;
  opts.env = {"HOME=/nonexistent/e2e-home", "EXTRA=1"};
  opts.log_path = log;
  // env(1) prints its environment as given, every entry; a shell would merge the names.
  auto child = Process::Spawn({"env"}, opts);
  ASSERT_TRUE(child) << child.error().what();
  // The log is read only after the child has ended, when its output is complete.
  ASSERT_TRUE(child->WaitExit(std::chrono::seconds(10)));
  const std::string out = child->Log();
  EXPECT_NE(out.find("HOME=/nonexistent/e2e-home\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("HOME=/root"), std::string::npos) << out;
  EXPECT_NE(out.find("EXTRA=1\n"), std::string::npos) << out;
  // A variable that the caller did not name must survive: the given entries are merged into the
  // defaults and do not replace the whole set.
  EXPECT_NE(out.find("PATH="), std::string::npos) << out;
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace kelbo::netns_testing
