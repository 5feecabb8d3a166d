#include "kelbo-engine/cmd/kelbosvc/ipc.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "kelbo-engine/base/random.h"
#include "tests/prerequisite.h"

namespace kelbo::svc {
namespace {

using namespace std::chrono_literals;
using base::Json;

class FakeHost : public IpcHost, public EngineCalls {
 public:
  EngineCalls& Engine() override { return *this; }
  core::Vpn2State State() override {
    std::lock_guard lk(mu);
    return state;
  }
  base::Status Connect(const core::Request& req) override {
    last_request = req;
    if (session_running) return base::Fail(core::SessionRunningError());
    if (fail_with) return base::Fail(core::FailureError(fail_with).Wrap("host"));
    return {};
  }
  void Disconnect(const std::string& reason) override { disconnect_reason = reason; }
  base::Status RefreshCatalog(const base::Context&, bool forced) override {
    refreshed = forced ? 2 : 1;
    if (refresh_error) return base::Fail("hub: API unreachable");
    return {};
  }
  std::optional<Json> CatalogSummary() override { return catalog; }
  Json KillSwitchStatus() override { return {{"installed", ks}, {"wanted", ks}, {"armed", false}}; }
  base::Status SetKillSwitch(bool on) override {
    ks = on;
    return {};
  }
  void Release(const base::Context&) override { released = true; }
  base::Result<int> FlushTelemetry(const base::Context&) override {
    if (flush_error) return base::Fail("hub: down");
    return 7;
  }
  void Note(const std::string& name, const std::map<std::string, std::string>& params) override {
    note_name = name;
    note_params = params;
  }
  std::string LogTail(int64_t max) override { return std::string(static_cast<size_t>(max), 'x'); }
  Json Version() override {
    return {{"engine", "1"}, {"app_version", "1.0.0"}, {"build", "dev"}, {"wireguard", ""},
            {"kit", true},   {"network", "net"}};
  }
  void AppAttempt(const std::string& outcome, const std::string&, const std::string&,
                  const std::string& text, bool) override {
    attempt_outcome = outcome;
    attempt_text = text;
  }
  std::optional<core::Vpn2State> HolderState() override { return std::nullopt; }
  std::optional<core::Request> LastRequest() override { return last_request; }
  void Warn(const std::string& line) override {
    std::lock_guard lk(mu);
    warnings.push_back(line);
  }
  void Info(const std::string& line) override {
    std::lock_guard lk(mu);
    infos.push_back(line);
  }

  std::mutex mu;
  core::Vpn2State state;
  bool session_running = false;
  std::shared_ptr<const core::Vpn2Failure> fail_with;
  std::optional<core::Request> last_request;
  std::string disconnect_reason;
  int refreshed = 0;
  bool refresh_error = false;
  std::optional<Json> catalog;
  bool ks = false;
  bool released = false;
  bool flush_error = false;
  std::string note_name;
  std::map<std::string, std::string> note_params;
  std::string attempt_outcome;
  std::string attempt_text;
  std::vector<std::string> warnings;
  std::vector<std::string> infos;
};

TEST(IpcCalls, RepliesAsTheProtocolGivesThem) {
  FakeHost host;
  host.catalog = Json{{"version", 3}, {"countries", Json::array()}, {"chains", nullptr}};
  struct Case {
    const char* call;
    const char* reply;
  } cases[] = {
      {"{nope", R"({"ok":false,"error":"the call is not JSON"})"},
      {"5", R"({"ok":false,"error":"the call is not JSON"})"},
      {R"({"cmd":7})", R"({"ok":false,"error":"the call is not JSON"})"},
      {R"({"cmd":"Subscribe"})", R"({"ok":false,"error":"unknown call: Subscribe"})"},
      {R"({"cmd":"state"})", R"({"ok":true,"result":{"phase":"idle","updated_at":0}})"},
      {R"({"cmd":"holderState"})", R"({"ok":true})"},
      {R"({"cmd":"release","args":null})", R"({"ok":true})"},
      {R"({"cmd":"flush"})", R"({"ok":true,"result":7})"},
      {R"({"cmd":"catalog"})",
       R"({"ok":true,"result":{"chains":null,"countries":[],"version":3}})"},
      {R"({"cmd":"version"})",
       R"({"ok":true,"result":{"app_version":"1.0.0","build":"dev","engine":"1","kit":true,)"
       R"("network":"net","wireguard":""}})"},
      {R"({"cmd":"connect","args":"DE"})",
       R"({"ok":true,"result":{"failure":{"outcome":"C_CONFIG_INVALID","stage":"start",)"
       R"("text":"request is not JSON"},"ok":false}})"},
      {R"({"cmd":"connect","args":{"country":"DE"}})", R"({"ok":true,"result":{"ok":true}})"},
      {R"({"cmd":"logTail","args":{"max":"big"}})",
       R"({"ok":false,"error":"args: \"max\" is not an integer"})"},
      {R"({"cmd":"note","args":{"name":"n","params":{"a":1}}})",
       R"({"ok":false,"error":"args: \"params\" value \"a\" is not a text"})"},
      {R"({"cmd":"killSwitch","args":[true]})", R"({"ok":false,"error":"args: not an object"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(HandleCallLine(host, c.call), c.reply) << c.call;
  EXPECT_EQ(host.last_request->started_by, "app");
  ASSERT_EQ(host.warnings.size(), 1u);
  EXPECT_EQ(host.warnings[0], "T4R-188: unknown call \"Subscribe\"");
}

TEST(IpcCalls, ArgumentsDefaultsAndBounds) {
  FakeHost host;
  struct {
    int64_t max;
    size_t want;
  } tails[] = {
      {0, 1'048'576}, {3'000'000, 1'048'576}, {2'097'152, 2'097'152}, {-5, 1'048'576}, {10, 10}};
  for (auto t : tails) {
    auto reply = base::ParseJson(
        HandleCallLine(host, R"({"cmd":"logTail","args":{"max":)" + std::to_string(t.max) + "}}"));
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["result"].get<std::string>().size(), t.want) << t.max;
  }
  HandleCallLine(host, R"({"cmd":"disconnect","args":{}})");
  EXPECT_EQ(host.disconnect_reason, "user");
  HandleCallLine(host, R"({"cmd":"disconnect","args":{"reason":"switch-server"}})");
  EXPECT_EQ(host.disconnect_reason, "switch-server");
  HandleCallLine(host, R"({"cmd":"note","args":{"name":"x"}})");
  EXPECT_EQ(host.note_name, "x");
  EXPECT_TRUE(host.note_params.empty());

  EXPECT_EQ(HandleCallLine(host, R"({"cmd":"catalog","args":{"refresh":2}})"),
            R"({"ok":true,"result":{"error":"no catalog"}})");
  EXPECT_EQ(host.refreshed, 2);
  host.refresh_error = true;
  EXPECT_EQ(HandleCallLine(host, R"({"cmd":"catalog","args":{"refresh":1}})"),
            R"({"ok":true,"result":{"error":"hub: API unreachable"}})");
  host.flush_error = true;
  EXPECT_EQ(HandleCallLine(host, R"({"cmd":"flush"})"), R"({"ok":true,"result":-1})");
}

TEST(IpcCalls, ConnectFailuresKeepTheirShape) {
  FakeHost host;
  host.session_running = true;
  EXPECT_EQ(HandleCallLine(host, R"({"cmd":"connect","args":{"country":"DE"}})"),
            R"({"ok":true,"result":{"failure":{"outcome":"X_UNKNOWN","stage":"start",)"
            R"("text":"core: a session is already running"},"ok":false}})");
  host.session_running = false;
  host.fail_with = std::make_shared<const core::Vpn2Failure>(
      core::Vpn2Failure{"N_ALL_UDP_EXHAUSTED", "handshake", "", "nothing answered", "abc"});
  EXPECT_EQ(HandleCallLine(host, R"({"cmd":"connect","args":{"country":"DE"}})"),
            R"({"ok":true,"result":{"failure":{"outcome":"N_ALL_UDP_EXHAUSTED","stage":)"
            R"("handshake","text":"nothing answered","attempt_id":"abc"},"ok":false}})");
}

// Names a caller hands over (a country, who started a connect, why it ends, an attempt's
// codes) are short and plain: a call with a longer one or one with a control character is
// refused whole, and nothing of it reaches the host, the engine or the log. Free texts are cut.
TEST(IpcCalls, CallerTextsAreBoundedBeforeAnyOfItIsKept) {
  const std::string n64(64, 'N'), n65(65, 'N');
  struct Case {
    std::string call;
    std::string reply;  // empty: served
  } cases[] = {
      {R"({"cmd":"connect","args":{"country":")" + n65 + R"("}})",
       R"({"ok":true,"result":{"failure":{"outcome":"C_CONFIG_INVALID","stage":"start",)"
       R"("text":"args: \"country\" is longer than 64 bytes"},"ok":false}})"},
      {R"({"cmd":"connect","args":{"country":"DE","entry_country":"N\nL"}})",
       R"({"ok":true,"result":{"failure":{"outcome":"C_CONFIG_INVALID","stage":"start",)"
       R"("text":"args: \"entry_country\" holds a control character"},"ok":false}})"},
      {R"({"cmd":"connect","args":{"country":"DE","started_by":"app\u0085x"}})",
       R"({"ok":true,"result":{"failure":{"outcome":"C_CONFIG_INVALID","stage":"start",)"
       R"("text":"args: \"started_by\" holds a control character"},"ok":false}})"},
      {R"({"cmd":"connect","args":{"country":"DE","started_by":")" + n65 + R"("}})",
       R"({"ok":true,"result":{"failure":{"outcome":"C_CONFIG_INVALID","stage":"start",)"
       R"("text":"args: \"started_by\" is longer than 64 bytes"},"ok":false}})"},
      {R"({"cmd":"disconnect","args":{"reason":")" + n65 + R"("}})",
       R"({"ok":false,"error":"args: \"reason\" is longer than 64 bytes"})"},
      {R"({"cmd":"disconnect","args":{"reason":"user\r"}})",
       R"({"ok":false,"error":"args: \"reason\" holds a control character"})"},
      {R"({"cmd":"appAttempt","args":{"outcome":")" + n65 + R"("}})",
       R"({"ok":false,"error":"args: \"outcome\" is longer than 64 bytes"})"},
      {R"({"cmd":"appAttempt","args":{"outcome":"X","stage":"a\u007fb"}})",
       R"({"ok":false,"error":"args: \"stage\" holds a control character"})"},
      {R"({"cmd":"appAttempt","args":{"outcome":"X","code":")" + n65 + R"("}})",
       R"({"ok":false,"error":"args: \"code\" is longer than 64 bytes"})"},
  };
  for (const auto& c : cases) {
    FakeHost host;
    EXPECT_EQ(HandleCallLine(host, c.call, 1000), c.reply) << c.call.substr(0, 80);
    EXPECT_FALSE(host.last_request) << c.call.substr(0, 80);
    EXPECT_EQ(host.disconnect_reason, "");
    EXPECT_EQ(host.attempt_outcome, "");
    EXPECT_TRUE(host.infos.empty()) << host.infos[0];
    EXPECT_TRUE(host.warnings.empty());
  }

  // At the bound, and with texts outside the C0 and C1 controls, the call is served.
  FakeHost host;
  EXPECT_EQ(HandleCallLine(host, R"({"cmd":"connect","args":{"country":")" + n64 +
                                     R"(","entry_country":"Zürich","started_by":"tray"}})"),
            R"({"ok":true,"result":{"ok":true}})");
  EXPECT_EQ(host.last_request->country, n64);
  EXPECT_EQ(host.last_request->entry_country, "Zürich");
  // The free text of an attempt is cut, not refused.
  EXPECT_EQ(HandleCallLine(host, R"({"cmd":"appAttempt","args":{"outcome":"X_UNKNOWN","text":")" +
                                     std::string(60'000, 't') + R"("}})"),
            R"({"ok":true})");
  EXPECT_EQ(host.attempt_outcome, "X_UNKNOWN");
  EXPECT_EQ(host.attempt_text.size(), 4096u);
}

// Whoever changes the tunnel or the block is named in the log, on a line of its own; calls
// that only read name nobody.
TEST(IpcCalls, StateChangingCallsLogTheCallersUid) {
  struct Case {
    const char* call;
    const char* line;  // nullptr: none
  } cases[] = {
      {R"({"cmd":"connect","args":{"country":"DE"}})", "T4R-188: connect asked by uid 1000"},
      {R"({"cmd":"disconnect"})", "T4R-188: disconnect asked by uid 1000"},
      {R"({"cmd":"killSwitch","args":{"on":false}})", "T4R-188: killSwitch off asked by uid 1000"},
      {R"({"cmd":"killSwitch","args":{"on":true}})", "T4R-188: killSwitch on asked by uid 1000"},
      {R"({"cmd":"killSwitch","args":{"on":"no"}})", nullptr},
      {R"({"cmd":"state"})", nullptr},
      {R"({"cmd":"killSwitchStatus"})", nullptr},
  };
  for (const auto& c : cases) {
    FakeHost host;
    HandleCallLine(host, c.call, 1000);
    if (c.line) {
      EXPECT_EQ(host.infos, std::vector<std::string>{c.line}) << c.call;
    } else {
      EXPECT_TRUE(host.infos.empty()) << c.call;
    }
  }
}

// A client of the real socket.
class Client {
 public:
  explicit Client(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void Send(const std::string& s) {
    ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
  }
  // Reads one line; empty optional on end of stream or after `timeout`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // True when the daemon closed the connection within `timeout`.
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char c;
    return ::read(fd_, &c, 1) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

class IpcSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    opts_.dir =
        std::filesystem::temp_directory_path() / ("kelbo-ipc-" + base::RandomHex(6)) / "run";
    opts_.call_timeout = 300ms;
    opts_.write_timeout = 300ms;
    opts_.subscriber_lag = 300ms;
    server_ = std::make_unique<IpcServer>(host_, opts_);
    ASSERT_TRUE(server_->Listen());
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(opts_.dir.parent_path());
  }
  void WaitSubscribers(size_t n) {
    for (int i = 0; i < 500 && server_->Subscribers() != n; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(server_->Subscribers(), n);
  }
  FakeHost host_;
  IpcOptions opts_;
  std::unique_ptr<IpcServer> server_;
};

TEST_F(IpcSocket, OneCallOneReplyThenClose) {
  struct stat st {};
  ASSERT_EQ(::stat(server_->SocketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  Client c(server_->SocketPath());
  c.Send("{\"cmd\":\"state\"}\n");
  EXPECT_EQ(c.ReadLine(), R"({"ok":true,"result":{"phase":"idle","updated_at":0}})");
  EXPECT_TRUE(c.ClosedWithin(1s));
}

TEST_F(IpcSocket, SilentOrEndlessClientsAreClosed) {
  Client silent(server_->SocketPath());
  silent.Send("{\"cmd\":\"state\"}");  // no newline: no reply
  EXPECT_TRUE(silent.ClosedWithin(2s));

  Client endless(server_->SocketPath());
  std::string big(70 * 1024, 'a');
  endless.Send("{\"cmd\":\"" + big);
  EXPECT_EQ(endless.ReadLine(), R"({"ok":false,"error":"the call is longer than 65536 bytes"})");
  EXPECT_TRUE(endless.ClosedWithin(1s));

  // The server still serves after both.
  Client c(server_->SocketPath());
  c.Send("{\"cmd\":\"flush\"}\n");
  EXPECT_EQ(c.ReadLine(), R"({"ok":true,"result":7})");
}

// A server given another bound holds calls to that one, and its refusal names it.
TEST_F(IpcSocket, CallsUpToTheConfiguredBoundAreServed) {
  IpcOptions small = opts_;
  small.name = "small.sock";
  small.max_line = 1024;
  IpcServer server(host_, small);
  ASSERT_TRUE(server.Listen());
  const std::string head = R"({"cmd":"flush","pad":")", tail = R"("})";
  struct {
    size_t length;
    const char* reply;
  } cases[] = {
      {1024, R"({"ok":true,"result":7})"},
      {1025, R"({"ok":false,"error":"the call is longer than 1024 bytes"})"},
  };
  for (const auto& c : cases) {
    Client client(server.SocketPath());
    client.Send(head + std::string(c.length - head.size() - tail.size(), 'a') + tail + "\n");
    EXPECT_EQ(client.ReadLine(), c.reply) << c.length;
  }
}

TEST_F(IpcSocket, SubscriberGetsSnapshotThenEveryChangeAndLeavesOnALine) {
  Client sub(server_->SocketPath());
  sub.Send("{\"cmd\":\"subscribe\"}\n");
  EXPECT_EQ(sub.ReadLine(), R"({"data":{"phase":"idle","updated_at":0},"event":"state"})");
  WaitSubscribers(1);
  for (const char* phase : {"catalog", "access", "knocking"}) {
    core::Vpn2State s;
    s.phase = phase;
    s.updated_at = 5;
    server_->Broadcast("state", s.ToJson());
    EXPECT_EQ(sub.ReadLine(), std::string(R"({"data":{"phase":")") + phase +
                                  R"(","updated_at":5},"event":"state"})");
  }
  sub.Send("bye\n");
  EXPECT_TRUE(sub.ClosedWithin(1s));
  WaitSubscribers(0);
}

TEST_F(IpcSocket, StalledSubscriberNeverDelaysBroadcastAndIsDropped) {
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<Client>(server_->SocketPath()));
    idle.back()->Send("{\"cmd\":\"subscribe\"}\n");
  }
  WaitSubscribers(200);
  // None of them reads: a few megabytes of notices fill their socket buffers.
  core::Vpn2State s;
  s.phase = "connected";
  s.city = std::string(16 * 1024, 'c');
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) server_->Broadcast("state", s.ToJson());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Each of them falls behind and is dropped, without any reader's help.
  for (int i = 0; i < 400 && server_->Subscribers() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->Subscribers(), 0u);
}

// A subscriber that does not read is dropped once its notices outgrow their bytes, long before
// their count or the write time-out would drop it.
TEST_F(IpcSocket, SubscriberIsDroppedOnceItsNoticesOutgrowTheirBytes) {
  IpcOptions patient = opts_;
  patient.name = "patient.sock";
  patient.write_timeout = 60s;
  patient.subscriber_lag = 60s;
  IpcServer server(host_, patient);
  ASSERT_TRUE(server.Listen());
  Client sub(server.SocketPath());
  sub.Send("{\"cmd\":\"subscribe\"}\n");
  for (int i = 0; i < 500 && server.Subscribers() != 1; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server.Subscribers(), 1u);
  core::Vpn2State s;
  s.phase = "connected";
  s.city = std::string(64 * 1024, 'c');
  // 4 MiB of notices, far below 4,096 of them.
  for (int i = 0; i < 64; ++i) server.Broadcast("state", s.ToJson());
  for (int i = 0; i < 400 && server.Subscribers() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server.Subscribers(), 0u);
}

// A local user other than root, in a child process: it opens `hold` subscriptions and `stall`
// calls of `call` whose replies it never reads, then makes `calls` calls of `call` one after
// another, reports how many subscriptions were served and how many calls answered "ok", and
// keeps what it opened until it is destroyed. The test process has threads, so the child runs
// system calls only.
class User {
 public:
  struct Served {
    int held = -1;
    int calls = -1;
  };

  User(uid_t uid, const std::filesystem::path& socket, int hold, int calls,
       const char* call = "{\"cmd\":\"state\"}\n", int stall = 0) {
    char path[sizeof(sockaddr_un{}.sun_path)] = {};
    std::strncpy(path, socket.c_str(), sizeof path - 1);
    int report[2], keep[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(keep, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(keep[1]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
          ::setresuid(uid, uid, uid) != 0) {
        ::_exit(1);
      }
      int served[2] = {0, 0};
      for (int i = 0; i < stall; ++i) {
        int fd = Dial(path);
        if (fd >= 0) (void)::send(fd, call, std::strlen(call), MSG_NOSIGNAL);
      }
      for (int i = 0; i < hold + calls; ++i) {
        const bool sub = i < hold;
        int fd = Dial(path);
        const char* line = sub ? "{\"cmd\":\"subscribe\"}\n" : call;
        bool ok = false;
        if (fd >= 0 && ::send(fd, line, std::strlen(line), MSG_NOSIGNAL) > 0 && GotLine(fd, ok)) {
          if (sub || ok) ++served[sub ? 0 : 1];
          if (sub) continue;  // held until the child ends
        }
        if (fd >= 0) ::close(fd);
      }
      [[maybe_unused]] auto w = ::write(report[1], served, sizeof served);
      char c;
      [[maybe_unused]] auto r = ::read(keep[0], &c, 1);
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(keep[0]);
    report_ = report[0];
    keep_ = keep[1];
  }
  ~User() {
    if (keep_ >= 0) ::close(keep_);
    if (report_ >= 0) ::close(report_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // What was served, once the child is done calling.
  Served Wait() {
    Served s;
    pollfd p{report_, POLLIN, 0};
    int got[2];
    if (::poll(&p, 1, 20'000) == 1 && ::read(report_, got, sizeof got) == sizeof got) {
      s.held = got[0];
      s.calls = got[1];
    }
    return s;
  }

 private:
  static int Dial(const char* path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, sizeof addr.sun_path);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // True when a whole line arrived within 2 s (a refused connection is closed without one);
  // `ok` tells whether it began as a served call's reply.
  static bool GotLine(int fd, bool& ok) {
    static constexpr char kOk[] = "{\"ok\":true";
    char buf[65536];
    size_t total = 0;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) != 1) return false;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      if (total == 0)
        ok = static_cast<size_t>(n) >= sizeof kOk - 1 && !std::memcmp(buf, kOk, sizeof kOk - 1);
      total += static_cast<size_t>(n);
      if (std::memchr(buf, '\n', static_cast<size_t>(n))) return true;
    }
  }

  pid_t pid_ = -1;
  int report_ = -1;
  int keep_ = -1;
};

// Users who hold all the shared places leave one who holds only a few served, and none of them
// gets more than its own share.
TEST_F(IpcSocket, NoGroupOfUsersShutsOutOneWhoHoldsOnlyAFew) {
  if (::geteuid() != 0) KELBO_SKIP_WITHOUT("needs root to act as other users");
  IpcOptions caps = opts_;
  caps.name = "caps.sock";
  caps.max_per_user = 6;
  caps.reserved_per_user = 2;
  caps.max_connections = 8;
  caps.subscriber_lag = 60s;
  IpcServer server(host_, caps);
  ASSERT_TRUE(server.Listen());
  // Two users take every shared place, and try for more than their share.
  User a(61001, server.SocketPath(), 10, 0), b(61002, server.SocketPath(), 10, 0);
  EXPECT_EQ(a.Wait().held, 6);
  EXPECT_EQ(b.Wait().held, 6);
  // A third is served while it holds no more than its reserved places, and refused beyond.
  User c(61003, server.SocketPath(), 1, 20);
  User::Served got = c.Wait();
  EXPECT_EQ(got.held, 1);
  EXPECT_EQ(got.calls, 20);
  User d(61004, server.SocketPath(), 4, 0);
  EXPECT_EQ(d.Wait().held, 2);
  EXPECT_EQ(server.Connections(), 6u + 6u + 1u + 2u);
  // Root is never refused.
  Client root(server.SocketPath());
  root.Send("{\"cmd\":\"state\"}\n");
  EXPECT_TRUE(root.ReadLine());
}

// A caller that holds all but one of its places and calls again as soon as each reply has
// arrived is served every time: a connection's place is free before its reply is complete.
TEST_F(IpcSocket, APlaceIsFreeOnceItsReplyHasArrived) {
  if (::geteuid() != 0) KELBO_SKIP_WITHOUT("needs root to act as other users");
  IpcOptions caps = opts_;
  caps.name = "again.sock";
  caps.max_per_user = 4;
  caps.subscriber_lag = 60s;
  IpcServer server(host_, caps);
  ASSERT_TRUE(server.Listen());
  User u(61005, server.SocketPath(), 3, 500);
  User::Served got = u.Wait();
  EXPECT_EQ(got.held, 3);
  EXPECT_EQ(got.calls, 500);
}

// Long replies that wait for readers who never read are bounded together: past the bound, a
// long reply to another user is refused as busy, while short ones are served.
TEST_F(IpcSocket, LongRepliesWaitingForUsersAreBoundedTogether) {
  if (::geteuid() != 0) KELBO_SKIP_WITHOUT("needs root to act as other users");
  IpcOptions caps = opts_;
  caps.name = "long.sock";
  caps.write_timeout = 30s;
  caps.max_reply_bytes = 3 * 1024 * 1024;
  IpcServer server(host_, caps);
  ASSERT_TRUE(server.Listen());
  const char* tail = "{\"cmd\":\"logTail\",\"args\":{\"max\":1048576}}\n";
  // Three replies of 1 MiB wait for a reader who does not read.
  User stalled(61006, server.SocketPath(), 0, 0, tail, 3);
  EXPECT_EQ(stalled.Wait().calls, 0);
  std::this_thread::sleep_for(300ms);
  User other(61007, server.SocketPath(), 0, 2, tail);
  EXPECT_EQ(other.Wait().calls, 0);
  User brief(61008, server.SocketPath(), 0, 2);
  EXPECT_EQ(brief.Wait().calls, 2);
  // Root is not bound by it.
  Client root(server.SocketPath());
  root.Send(tail);
  auto r = root.ReadLine();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->starts_with("{\"ok\":true")) << r->substr(0, 100);
}

TEST_F(IpcSocket, CloseEndsSubscriptionsAndRemovesTheSocket) {
  Client sub(server_->SocketPath());
  sub.Send("{\"cmd\":\"subscribe\"}\n");
  ASSERT_TRUE(sub.ReadLine());
  WaitSubscribers(1);
  server_->Close();
  EXPECT_TRUE(sub.ClosedWithin(2s));
  for (int i = 0; i < 200 && std::filesystem::exists(server_->SocketPath()); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(std::filesystem::exists(server_->SocketPath()));
  EXPECT_FALSE(Client(server_->SocketPath()).connected());
}

}  // namespace
}  // namespace kelbo::svc
