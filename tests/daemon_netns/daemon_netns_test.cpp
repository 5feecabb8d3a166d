// The real kelbosvc in a client namespace with private /etc/resolv.conf, /var/lib/kelbo,
// /var/log/kelbo and /run/kelbo: start-up, the socket and its bad input, shutdown on signals,
// and the clean-up after a killed run. No VPN service answers here: the test kit points the
// daemon at an address where every connection is refused.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "kelbo-engine/base/files.h"
#include "tests/daemon_netns/daemon_client.h"
#include "tests/prerequisite.h"

namespace kelbo::daemon_testing {
namespace {

using base::Json;
using netns_testing::WaitFor;

int g_seq = 0;

std::string Tag() { return "d" + std::to_string(++g_seq); }

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

bool Contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

int Threads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

class DaemonNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns_testing::Available()) KELBO_SKIP_WITHOUT("needs root and network namespaces");
    auto net = ClientNet::Create(Tag());
    ASSERT_TRUE(net) << net.error().message();
    net_ = std::move(*net);
    auto paths = netns_testing::PrivateDaemonPaths::Create();
    ASSERT_TRUE(paths) << paths.error().message();
    paths_ = std::move(*paths);
  }

  // Starts the daemon and waits for its socket.
  Daemon StartDaemon(const std::vector<std::string>& wrapper = {},
                     const std::string& binary = KELBOSVC_TESTKIT_BIN) {
    auto d = Daemon::Start(binary, net_.client, paths_, wrapper);
    EXPECT_TRUE(d) << d.error().message();
    if (!d) return {};
    EXPECT_TRUE(d->WaitReady()) << d->Output() << d->Log();
    return std::move(*d);
  }

  std::string Sock() const { return paths_.HostPath("/run/kelbo") + "/vpn2.sock"; }
  std::string StateDir() const { return paths_.HostPath("/var/lib/kelbo"); }
  std::string Resolv() const { return paths_.HostPath("/etc/resolv.conf"); }
  std::string Nft() const {
    auto r = net_.client.Exec({"nft", "list", "ruleset"});
    return r ? *r : "error";
  }

  ClientNet net_;
  netns_testing::PrivateDaemonPaths paths_;
};

// The shipped placeholder kit leaves the kit incomplete: the program says so in its log and
// stops, because the engine cannot be built without a network and a service.
TEST_F(DaemonNetns, ShippedBinaryWithThePlaceholderKit) {
  auto d = Daemon::Start(KELBOSVC_BIN, net_.client, paths_);
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_TRUE(WaitFor([&] { return Contains(d->Log(), "service starting"); }, 15s)) << d->Output();
  if (Contains(d->Log(), "kit=true")) {
    EXPECT_TRUE(d->WaitReady());
    EXPECT_EQ(d->Signal(SIGTERM), 0);
    GTEST_SKIP() << "this build carries a complete kit";
  }
  int status = -1;
  ASSERT_TRUE(d->proc().WaitExit(15s, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(d->Output(), "kelbosvc: core: StateDir, NetworkID and APIBase are required\n");
  const std::string log = d->Log();
  EXPECT_TRUE(
      Contains(log, "error T4R-188: this build carries no connection kit — every call will fail\n"))
      << log;
  EXPECT_TRUE(Contains(log,
                       "error T4R-188: the engine did not start: core: StateDir, NetworkID and "
                       "APIBase are required\n"))
      << log;
  EXPECT_FALSE(std::filesystem::exists(Sock()));
}

TEST_F(DaemonNetns, StartsServesTheSocketAndStops) {
  const std::string before = NetworkSnapshot(net_.client);
  Daemon d = StartDaemon();
  ASSERT_GT(d.proc().pid(), 0);
  const std::string log = d.Log();
  const std::regex start_line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z RIR -> vpn2\[svc\] info T4R-188: service starting — linux version=)" +
      std::string(KELBO_APP_VERSION) + " build=" + KELBO_BUILD_NAME +
      R"( kit=true dir=/var/log/kelbo\n)");
  EXPECT_TRUE(std::regex_search(log, start_line)) << log;
  EXPECT_FALSE(Contains(log, "every call will fail"));
  EXPECT_TRUE(WaitFor(
      [&] {
        return Contains(d.Log(),
                        "T4R-188: network (start): online=true type=wired dev=eth0 gw=198.51.100.1 "
                        "(was online=false dev=)");
      },
      5s))
      << d.Log();

  // Any local user may reach the socket; the state directory is root's alone.
  EXPECT_TRUE(S_ISSOCK(ModeOf(Sock())));
  EXPECT_EQ(ModeOf(Sock()) & 07777, 0666u);
  EXPECT_EQ(ModeOf(StateDir()) & 07777, 0700u);
  EXPECT_EQ(ModeOf(paths_.HostPath("/var/log/kelbo") + "/vpn2.log") & 07777, 0644u);

  auto state = Call(Sock(), "state");
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ((*state)["ok"], true);
  EXPECT_EQ((*state)["result"]["phase"], "idle");

  auto version = Call(Sock(), "version");
  ASSERT_TRUE(version);
  const Json& v = (*version)["result"];
  EXPECT_EQ(v["engine"], "1");
  EXPECT_EQ(v["app_version"], KELBO_APP_VERSION);
  EXPECT_EQ(v["build"], KELBO_BUILD_NAME);
  EXPECT_EQ(v["kit"], true);
  EXPECT_EQ(v["network"], "kelbo-netns-test");
  EXPECT_TRUE(v["wireguard"].is_string() && !v["wireguard"].get<std::string>().empty());

  const Json all_off = {{"blocking", false}, {"holding", false}, {"tunnel", false}};
  EXPECT_EQ(*CallLine(Sock(), R"({"cmd":"killSwitchStatus"})"),
            R"({"ok":true,"result":{"blocking":false,"holding":false,"tunnel":false}})");
  // Turning the kill switch on without a tunnel only stores the wish.
  auto ks = Call(Sock(), "killSwitch", {{"on", true}});
  ASSERT_TRUE(ks);
  EXPECT_EQ((*ks)["result"], all_off);
  EXPECT_FALSE(Contains(Nft(), "kelbo"));
  EXPECT_EQ((*Call(Sock(), "killSwitch", {{"on", false}}))["result"], all_off);

  EXPECT_EQ(*CallLine(Sock(), R"({"cmd":"catalog"})"),
            R"({"ok":true,"result":{"error":"no catalog"}})");
  EXPECT_EQ(*CallLine(Sock(), R"({"cmd":"holderState"})"), R"({"ok":true})");
  EXPECT_EQ(*CallLine(Sock(), R"({"cmd":"lastRequest"})"), R"({"ok":true})");
  EXPECT_EQ(*CallLine(Sock(), R"({"cmd":"note","args":{"name":"test","params":{"a":"b"}}})"),
            R"({"ok":true})");

  auto tail = Call(Sock(), "logTail", {{"max", 200}});
  ASSERT_TRUE(tail);
  const std::string text = (*tail)["result"].get<std::string>();
  EXPECT_LE(text.size(), 200u);
  EXPECT_TRUE(d.Log().ends_with(text) || Contains(d.Log(), text));

  // A subscriber gets the present state at once and is let go when it sends a line.
  auto sub = Conn::Open(Sock());
  ASSERT_TRUE(sub);
  ASSERT_TRUE(sub->Send("{\"cmd\":\"subscribe\"}\n"));
  auto notice = sub->ReadLine();
  ASSERT_TRUE(notice) << notice.error().message();
  EXPECT_EQ(*notice, R"({"data":{"phase":"idle","updated_at":0},"event":"state"})");
  ASSERT_TRUE(sub->Send("bye\n"));
  EXPECT_TRUE(sub->WaitClosed(5s));

  EXPECT_EQ(d.Signal(SIGTERM), 0);
  EXPECT_FALSE(std::filesystem::exists(Sock()));
  EXPECT_EQ(NetworkSnapshot(net_.client), before);
}

TEST_F(DaemonNetns, SignalsShutDownCleanlyWithTheirReasons) {
  struct Case {
    int sig;
    const char* reason;
  };
  for (const Case& c : {Case{SIGTERM, "signal-terminated"}, Case{SIGINT, "signal-interrupt"}}) {
    SCOPED_TRACE(c.reason);
    Daemon d = StartDaemon();
    // A subscriber and a client that never sends its call must not hold the shutdown.
    auto sub = Conn::Open(Sock());
    ASSERT_TRUE(sub);
    ASSERT_TRUE(sub->Send("{\"cmd\":\"subscribe\"}\n"));
    ASSERT_TRUE(sub->ReadLine());
    auto silent = Conn::Open(Sock());
    ASSERT_TRUE(silent);
    const auto t0 = std::chrono::steady_clock::now();
    int status = d.Signal(c.sig);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << d.Output();
    EXPECT_LT(took, 9s);
    EXPECT_TRUE(sub->WaitClosed(1s));
    EXPECT_TRUE(silent->WaitClosed(1s));
    const std::string log = d.Log();
    EXPECT_TRUE(Contains(log, std::string("info T4R-188: service stopping (") + c.reason + ")\n"))
        << log;
    EXPECT_FALSE(std::filesystem::exists(Sock()));
    EXPECT_EQ(d.Output(), "");
  }
}

TEST_F(DaemonNetns, BadInputGetsErrorRepliesAndNeverStopsTheDaemon) {
  Daemon d = StartDaemon();
  struct Case {
    std::string line, reply;
  };
  const std::vector<Case> cases = {
      {"hello", R"({"ok":false,"error":"the call is not JSON"})"},
      {"[1,2]", R"({"ok":false,"error":"the call is not JSON"})"},
      {R"({"cmd":7})", R"({"ok":false,"error":"the call is not JSON"})"},
      {"\x01\xff\xfe", R"({"ok":false,"error":"the call is not JSON"})"},
      {R"({"cmd":"Subscribe"})", R"({"ok":false,"error":"unknown call: Subscribe"})"},
      {R"({"cmd":"nope","args":{}})", R"({"ok":false,"error":"unknown call: nope"})"},
      {R"({"args":{}})", R"({"ok":false,"error":"unknown call: "})"},
      {R"({"cmd":"logTail","args":{"max":"many"}})",
       R"({"ok":false,"error":"args: \"max\" is not an integer"})"},
      {R"({"cmd":"killSwitch","args":{"on":"yes"}})",
       R"({"ok":false,"error":"args: \"on\" is not a boolean"})"},
      {R"({"cmd":"disconnect","args":[1]})", R"({"ok":false,"error":"args: not an object"})"},
      {R"({"cmd":"note","args":{"params":{"a":1}}})",
       R"({"ok":false,"error":"args: \"params\" value \"a\" is not a text"})"},
      {R"({"cmd":"connect","args":"text"})",
       R"({"ok":true,"result":{"failure":{"outcome":"C_CONFIG_INVALID","stage":"start","text":"request is not JSON"},"ok":false}})"},
      {R"({"cmd":"connect","args":{"kill_switch":"on"}})",
       R"({"ok":true,"result":{"failure":{"outcome":"C_CONFIG_INVALID","stage":"start","text":"request is not JSON"},"ok":false}})"},
  };
  for (const Case& c : cases) {
    auto reply = CallLine(Sock(), c.line);
    ASSERT_TRUE(reply) << c.line << ": " << reply.error().message();
    EXPECT_EQ(*reply, c.reply) << c.line;
  }
  EXPECT_TRUE(Contains(d.Log(), "warn T4R-188: unknown call \"nope\"\n"));

  // The silent client and the call without its newline are closed after 10 s with no reply.
  auto silent = Conn::Open(Sock());
  auto unfinished = Conn::Open(Sock());
  ASSERT_TRUE(silent && unfinished);
  ASSERT_TRUE(unfinished->Send(R"({"cmd":"state"})"));
  const auto t0 = std::chrono::steady_clock::now();

  // A line past 64 KiB is refused and the connection closed, however much more follows.
  auto endless = Conn::Open(Sock());
  ASSERT_TRUE(endless);
  const std::string chunk(16 * 1024, 'x');
  size_t sent = 0;
  while (sent < 4 * 1024 * 1024 && endless->Send(chunk)) sent += chunk.size();
  EXPECT_LT(sent, 4u * 1024 * 1024) << "the daemon kept reading an endless line";
  auto refusal = endless->ReadLine(5s);
  ASSERT_TRUE(refusal) << refusal.error().message();
  EXPECT_EQ(*refusal, R"({"ok":false,"error":"the call is longer than 65536 bytes"})");

  // Meanwhile every other client is served.
  EXPECT_TRUE(Call(Sock(), "state"));

  std::string rest = "unread";
  EXPECT_TRUE(silent->WaitClosed(14s, &rest));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(rest, "");
  EXPECT_GT(took, 8s);
  EXPECT_LT(took, 13s);
  rest = "unread";
  EXPECT_TRUE(unfinished->WaitClosed(3s, &rest));
  EXPECT_EQ(rest, "");

  EXPECT_TRUE(d.proc().Running());
  EXPECT_EQ(d.Signal(SIGTERM), 0);
}

TEST_F(DaemonNetns, HundredsOfIdleSubscribersAndAFailedConnect) {
  Daemon d = StartDaemon();
  const int base_threads = Threads(d.proc().pid());
  constexpr int kSubscribers = 300;
  std::vector<Conn> subs;
  for (int i = 0; i < kSubscribers; ++i) {
    auto c = Conn::Open(Sock());
    ASSERT_TRUE(c) << i << ": " << c.error().message();
    ASSERT_TRUE(c->Send("{\"cmd\":\"subscribe\"}\n"));
    subs.push_back(std::move(*c));
  }
  for (auto& c : subs) {
    auto n = c.ReadLine();
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, R"({"data":{"phase":"idle","updated_at":0},"event":"state"})");
  }
  // One more that never reads: it must not hold anyone else's notices.
  auto deaf = Conn::Open(Sock());
  ASSERT_TRUE(deaf && deaf->Send("{\"cmd\":\"subscribe\"}\n"));

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(Call(Sock(), "state"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  // No service answers: the connect fails at its first phase, and every subscriber sees each
  // phase it passed.
  auto reply = Call(Sock(), "connect", {{"country", "DE"}, {"kill_switch", true}}, 120s);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ((*reply)["ok"], true);
  const Json& result = (*reply)["result"];
  EXPECT_EQ(result["ok"], false) << result.dump();
  // The test kit's service address refuses every connection.
  const std::string outcome = result["failure"]["outcome"].get<std::string>();
  EXPECT_EQ(outcome, "A_API_UNREACHABLE") << result.dump();
  EXPECT_EQ(result["failure"]["stage"], "catalog") << result.dump();
  for (int i : {0, kSubscribers / 2, kSubscribers - 1}) {
    std::vector<std::string> phases;
    while (phases.empty() || phases.back() != "failed") {
      auto n = subs[i].ReadLine(10s);
      ASSERT_TRUE(n) << i << ": " << n.error().message();
      auto j = base::ParseJson(*n);
      ASSERT_TRUE(j) << *n;
      EXPECT_EQ((*j)["event"], "state");
      phases.push_back((*j)["data"]["phase"].get<std::string>());
      if (phases.back() == "failed") {
        EXPECT_EQ((*j)["data"]["failure"]["outcome"], outcome);
      }
    }
    EXPECT_EQ(phases.front(), "catalog") << i;
  }
  // The failed connect left no firewall table, rule or interface behind.
  EXPECT_EQ(*CallLine(Sock(), R"({"cmd":"killSwitchStatus"})"),
            R"({"ok":true,"result":{"blocking":false,"holding":false,"tunnel":false}})");
  EXPECT_FALSE(Contains(Nft(), "kelbo"));
  auto last = Call(Sock(), "lastRequest");
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["result"]["country"], "DE");
  EXPECT_EQ((*last)["result"]["started_by"], "app");
  auto holder = Call(Sock(), "holderState");
  ASSERT_TRUE(holder);
  EXPECT_EQ((*holder)["result"]["phase"], "failed");
  EXPECT_EQ(*CallLine(Sock(), R"({"cmd":"disconnect"})"), R"({"ok":true})");

  // Every subscription's task ends with its connection.
  subs.clear();
  deaf = Conn();
  EXPECT_TRUE(WaitFor([&] { return Threads(d.proc().pid()) <= base_threads + 2; }, 10s))
      << Threads(d.proc().pid()) << " threads, " << base_threads << " at start";
  EXPECT_EQ(d.Signal(SIGTERM), 0);
}

// What any local user can send to be stored or logged stays bounded. Connects whose names are
// 60 KB long are refused and leave nothing behind: no request or state file, no telemetry, no
// log line, no notice. Notes and attempts of 60 KB are cut to a few KiB and kept apart from the
// device's own telemetry, within their own bytes, and never push the device's lines out; floods
// of attempts and unknown calls leave the log its history.
TEST_F(DaemonNetns, TextsFromAnyUserAreBoundedInTelemetryAndLog) {
  // The device's own buffer is near its limit from an earlier run.
  const std::string buffer = StateDir() + "/telemetry.jsonl";
  const std::string theirs = StateDir() + "/telemetry-callers.jsonl";
  {
    std::ofstream seed(buffer);
    for (int i = 0; i < 1990; ++i) seed << R"({"kind":"log","name":"earlier","n":)" << i << "}\n";
  }
  ASSERT_EQ(::chmod(buffer.c_str(), 0600), 0);
  const std::string own_before = base::ReadFile(buffer).value_or("");
  Daemon d = StartDaemon();
  ASSERT_EQ(::chmod(paths_.root().c_str(), 0755), 0);
  auto sub = Conn::Open(Sock());
  ASSERT_TRUE(sub && sub->Send("{\"cmd\":\"subscribe\"}\n"));
  ASSERT_TRUE(sub->ReadLine());
  const std::string big(60'000, 'x');
  const std::string name(60'000, 'A');
  auto attacker = AsUser::Run(
      65534,
      [&] {
        int failed = 0;
        for (int i = 0; i < 80; ++i) {
          for (const char* key : {"country", "entry_country", "started_by"}) {
            Json args = {{"country", "DE"}};
            args[key] = name;
            auto r = Call(Sock(), "connect", args);
            failed += !r || (*r)["result"]["failure"]["outcome"] != "C_CONFIG_INVALID";
          }
        }
        for (int i = 0; i < 100; ++i) {
          Json note = {{"cmd", "note"},
                       {"args", {{"name", "flood" + std::to_string(i)}, {"params", {{"p", big}}}}}};
          failed += CallLine(Sock(), note.dump()).value_or("") != R"({"ok":true})";
        }
        for (int i = 0; i < 150; ++i) {
          Json attempt = {{"cmd", "appAttempt"},
                          {"args", {{"outcome", "X_UNKNOWN"}, {"stage", "start"}, {"text", big}}}};
          failed += CallLine(Sock(), attempt.dump()).value_or("") != R"({"ok":true})";
          failed += !CallLine(Sock(), R"({"cmd":")" + big + R"("})");
        }
        failed +=
            CallLine(Sock(), R"({"cmd":"flush"})").value_or("") != R"({"ok":true,"result":0})";
        return failed;
      },
      120s);
  ASSERT_TRUE(attacker) << attacker.error().message();
  EXPECT_EQ(attacker->result(), 0);

  // The refused connects: nothing of them anywhere.
  EXPECT_FALSE(std::filesystem::exists(StateDir() + "/connect-request.json"));
  EXPECT_FALSE(std::filesystem::exists(StateDir() + "/state.json"));
  const std::string marker(64, 'A');
  auto notice = sub->ReadLine(500ms);
  EXPECT_FALSE(notice) << notice->substr(0, 200);

  // The device's own lines are as they were; the callers' lines stay within their bytes, the
  // newest kept, none carrying more than 4 KiB of the caller's text.
  EXPECT_TRUE(base::ReadFile(buffer).value_or("") == own_before) << "the device's lines changed";
  const std::string stored = base::ReadFile(theirs).value_or("");
  EXPECT_LE(stored.size(), 1024u * 1024u);
  EXPECT_FALSE(Contains(stored, marker));
  EXPECT_TRUE(Contains(stored, R"("name":"flood99")"));
  std::istringstream lines(stored);
  std::string line;
  int notes = 0, attempts = 0;
  while (std::getline(lines, line)) {
    auto j = base::ParseJson(line);
    ASSERT_TRUE(j) << line.substr(0, 200);
    if ((*j)["name"].is_string() && (*j)["name"].get<std::string>().starts_with("flood")) {
      ++notes;
      EXPECT_LE((*j)["params"]["p"].get<std::string>().size(), 4096u);
    }
    if ((*j)["kind"] == "attempt") {
      ++attempts;
      EXPECT_LE((*j)["error_text"].get<std::string>().size(), 4096u);
    }
  }
  EXPECT_GT(notes, 0);
  EXPECT_GT(attempts, 100);

  // The log keeps its start, has not rotated, and shows the flood in short, few lines.
  const std::string log = d.Log();
  EXPECT_TRUE(Contains(log, "T4R-188: service starting"));
  EXPECT_FALSE(Contains(log, marker));
  EXPECT_FALSE(Contains(log, "asked by uid 65534"));
  EXPECT_FALSE(std::filesystem::exists(paths_.HostPath("/var/log/kelbo") + "/vpn2.log.1"));
  EXPECT_LT(log.size(), 100'000u);
  EXPECT_TRUE(Contains(log, "attempt "));
  EXPECT_TRUE(Contains(log, "T4R-188: unknown call \"xxxx"));
  EXPECT_TRUE(Call(Sock(), "state"));
  EXPECT_EQ(d.Signal(SIGTERM), 0);
}

// The daemon's tasks held at their limit (a cgroup's pids.max): a connection whose thread
// cannot start is closed and logged, and the daemon serves again once threads can be made.
class PidsLimit {
 public:
  // The pids controller's hierarchy where one is mounted; empty when none is.
  static std::string Root() {
    for (const char* dir : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
      if (std::filesystem::exists(std::string(dir) + "/cgroup.procs") &&
          (std::string(dir).ends_with("pids") ||
           Contains(base::ReadFile(std::string(dir) + "/cgroup.subtree_control").value_or(""),
                    "pids"))) {
        return dir;
      }
    }
    return "";
  }
  PidsLimit(const std::string& root, pid_t pid)
      : root_(root), dir_(root + "/kbt" + std::to_string(::getpid()) + "-ipc"), pid_(pid) {
    ok_ = ::mkdir(dir_.c_str(), 0755) == 0 && Write("cgroup.procs", std::to_string(pid));
  }
  ~PidsLimit() {
    Write("pids.max", "max");
    std::ofstream(root_ + "/cgroup.procs") << pid_;
    for (int i = 0; i < 50 && ::rmdir(dir_.c_str()) != 0; ++i) {
      std::this_thread::sleep_for(20ms);
    }
  }
  bool ok() const { return ok_; }
  int Current() const {
    return std::atoi(base::ReadFile(dir_ + "/pids.current").value_or("-1").c_str());
  }
  bool Write(const std::string& file, const std::string& value) {
    std::ofstream out(dir_ + "/" + file);
    out << value;
    out.flush();
    return static_cast<bool>(out);
  }

 private:
  std::string root_, dir_;
  pid_t pid_;
  bool ok_ = false;
};

TEST_F(DaemonNetns, AConnectionWithoutAThreadNeverEndsTheDaemon) {
  const std::string root = PidsLimit::Root();
  if (root.empty()) KELBO_SKIP_WITHOUT("no pids cgroup controller here");
  Daemon d = StartDaemon();
  {
    PidsLimit limit(root, d.proc().pid());
    ASSERT_TRUE(limit.ok());
    ASSERT_TRUE(limit.Write("pids.max", std::to_string(limit.Current())));
    int unanswered = 0;
    for (int i = 0; i < 20; ++i) unanswered += !CallLine(Sock(), R"({"cmd":"state"})", 2s);
    EXPECT_EQ(unanswered, 20);
    EXPECT_TRUE(d.proc().Running()) << d.Output();
  }
  EXPECT_TRUE(d.proc().Running()) << d.Output();
  auto state = Call(Sock(), "state");
  ASSERT_TRUE(state) << state.error().message() << "\n" << d.Output();
  EXPECT_EQ((*state)["result"]["phase"], "idle");
  EXPECT_TRUE(Contains(d.Log(), "T4R-188: a connection could not be served: ")) << d.Log();
  EXPECT_EQ(d.Signal(SIGTERM), 0);
}

// What a connected run killed with SIGKILL leaves: the tunnel interface, the policy rules and
// the route of table 30320, the kill-switch table and resolv.conf pointing at the tunnel. The
// next start removes all of it but the kill-switch table, and nothing of another program's:
// the block the user was promised holds until the user's disconnect, which gives back exactly
// the network there was. Both runs keep only the capability the systemd unit grants.
TEST_F(DaemonNetns, NextStartAfterAKillLeavesNothingBehind) {
  const std::vector<std::string> net_admin_only = {
      "/usr/bin/setpriv", "--bounding-set=-all,+net_admin", "--inh-caps=-all"};
  const auto& ns = net_.client;
  ASSERT_TRUE(
      ns.Ip({"-4", "rule", "add", "pref", "100", "table", "main", "suppress_prefixlength", "0"}));
  const std::string before = NetworkSnapshot(ns);
  const std::string resolv_before = base::ReadFile(Resolv()).value_or("");

  Daemon first = StartDaemon(net_admin_only);
  ASSERT_TRUE(first.proc().Running());
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"ip", "tuntap", "add", "dev", "kelbo0", "mode", "tun"},
           {"ip", "addr", "add", "100.64.0.2/32", "dev", "kelbo0"},
           {"ip", "link", "set", "dev", "kelbo0", "mtu", "1280", "up"},
           {"ip", "-4", "route", "add", "default", "dev", "kelbo0", "table", "30320"},
           {"ip", "-4", "rule", "add", "pref", "30319", "not", "fwmark", "30320", "table", "30320"},
           {"ip", "-4", "rule", "add", "pref", "30318", "table", "main", "suppress_prefixlength",
            "0"},
           {"ip", "-6", "rule", "add", "pref", "30319", "not", "fwmark", "30320", "table", "30320"},
           {"ip", "-6", "rule", "add", "pref", "30318", "table", "main", "suppress_prefixlength",
            "0"}}) {
    auto r = ns.Exec(argv);
    ASSERT_TRUE(r) << r.error().message();
  }
  const std::string ruleset =
      "table inet kelbo {\n  chain output {\n    type filter hook output priority 0; policy drop;\n"
      "    oifname \"kelbo0\" accept\n    oif lo accept\n    meta mark 30320 accept\n  }\n}\n";
  ASSERT_TRUE(ns.Exec({"nft", "-f", "-"}, ruleset));
  ASSERT_TRUE(base::WriteFileAtomic(StateDir() + "/resolv.conf.backup", resolv_before, 0600));
  ASSERT_TRUE(base::WriteFileInPlace(
      Resolv(), "# Kelbo: restored when the tunnel goes down\nnameserver 100.64.0.53\n", 0644));

  EXPECT_EQ(first.Signal(SIGKILL), SIGKILL);
  ASSERT_TRUE(std::filesystem::exists(Sock())) << "a killed run leaves its socket file";

  Daemon second = StartDaemon(net_admin_only);
  ASSERT_TRUE(second.proc().Running()) << second.Output();
  EXPECT_EQ(*CallLine(Sock(), R"({"cmd":"killSwitchStatus"})"),
            R"({"ok":true,"result":{"blocking":true,"holding":true,"tunnel":false}})");
  EXPECT_TRUE(Contains(Nft(), "table inet kelbo")) << Nft();
  EXPECT_EQ(base::ReadFile(Resolv()).value_or(""), resolv_before);
  EXPECT_FALSE(std::filesystem::exists(StateDir() + "/resolv.conf.backup"));
  const std::string log = second.Log();
  EXPECT_TRUE(Contains(log,
                       "warn T4R-188: a kill-switch table from a previous run is still installed "
                       "→ the block HOLDS until a disconnect, the Kill Switch turned off, or a new "
                       "tunnel\n"))
      << log;
  EXPECT_EQ(*CallLine(Sock(), R"({"cmd":"disconnect","args":{"reason":"user"}})", 30s),
            R"({"ok":true})");
  EXPECT_TRUE(Contains(second.Log(), "T4R-188: kill switch removed (disconnect: user)"));
  EXPECT_EQ(NetworkSnapshot(ns), before);
  EXPECT_EQ(second.Signal(SIGTERM), 0);
  EXPECT_EQ(NetworkSnapshot(ns), before);

  // Killed again with the table in place, then stopped cleanly: the stop lifts it too.
  ASSERT_TRUE(ns.Exec({"nft", "-f", "-"}, ruleset));
  Daemon third = StartDaemon(net_admin_only);
  EXPECT_TRUE(Contains(Nft(), "table inet kelbo"));
  EXPECT_EQ(third.Signal(SIGTERM), 0);
  EXPECT_EQ(NetworkSnapshot(ns), before);
  EXPECT_TRUE(
      Contains(third.Log(), "T4R-188: kill switch removed (disconnect: signal-terminated)"));
}

}  // namespace
}  // namespace kelbo::daemon_testing
