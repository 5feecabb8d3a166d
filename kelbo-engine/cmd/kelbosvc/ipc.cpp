#include "kelbo-engine/cmd/kelbosvc/ipc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "kelbo-engine/base/files.h"
#include "kelbo-engine/base/rate_limit.h"
#include "kelbo-engine/base/text.h"
#include "kelbo-engine/base/unique_fd.h"
#include "kelbo-engine/telemetry/telemetry.h"

namespace kelbo::svc {

namespace {
using base::Json;
using base::OrderedJson;
using Steady = std::chrono::steady_clock;

constexpr const char* kNotJson = R"({"ok":false,"error":"the call is not JSON"})";
constexpr const char* kNotEncoded = R"({"ok":false,"error":"the answer could not be encoded"})";
constexpr const char* kBusy = "the daemon is busy writing long answers to other callers; try again";
// Replies up to this size fit a socket's buffer and are not counted against max_reply_bytes.
constexpr size_t kShortReply = 64 * 1024;
constexpr int64_t kLogTailDefault = 1'048'576;
constexpr int64_t kLogTailMax = 2'097'152;
constexpr auto kCatalogDeadline = std::chrono::seconds(20);
constexpr auto kReleaseDeadline = std::chrono::seconds(10);
constexpr auto kFlushDeadline = std::chrono::seconds(30);
// Notices queued for one subscriber beyond this are a subscriber that does not read.
constexpr size_t kMaxQueuedNotices = 4096;
constexpr uid_t kRoot = 0;

// What any local user hands over on the socket is bounded here, for every command, before any
// of it is stored, logged or broadcast:
// - names (a country, who started a connect, why one ends, an attempt's outcome, stage and
//   code) are short and plain by nature: a call carrying a longer one, or one with a control
//   character, is refused whole and leaves no trace;
// - the free texts of a note or an attempt share kMaxStoredText bytes per call and are cut to
//   it, so that no user can fill root's disk through the telemetry;
// - a call name only reaches the log cut to kMaxLoggedName;
// - every other argument is a number or a flag.
constexpr size_t kMaxName = 64;
constexpr size_t kMaxStoredText = 4096;
constexpr size_t kMaxLoggedName = 64;

// Writes the whole line within `timeout`; false when the peer is gone or too slow.
bool WriteAll(int fd, const std::string& data, std::chrono::milliseconds timeout) {
  const auto deadline = Steady::now() + timeout;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
  return true;
}

std::string Quote(const std::string& s) { return base::Dump(Json(s)); }

// C0 and C1 control characters (the latter as UTF-8) and DEL: a name holding one could forge a
// log line or hide in one.
bool HasControlCharacter(std::string_view s) {
  if (base::HasControl(s)) return true;
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    auto a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]);
    if (a == 0xc2 && b >= 0x80 && b <= 0x9f) return true;
  }
  return false;
}

base::Status CheckName(std::string_view key, const std::string& value) {
  if (value.size() > kMaxName) {
    return base::Fail("args: \"" + std::string(key) + "\" is longer than " +
                      std::to_string(kMaxName) + " bytes");
  }
  if (HasControlCharacter(value)) {
    return base::Fail("args: \"" + std::string(key) + "\" holds a control character");
  }
  return {};
}

// Argument records: a missing or null key keeps its default; a key of another type fails.
class Args {
 public:
  explicit Args(const Json* args) : args_(args) {}
  base::Status Check() const {
    if (args_ && !args_->is_object()) return base::Fail("args: not an object");
    return {};
  }
  base::Status Text(const char* key, std::string& out) const {
    const Json* v = Find(key);
    if (!v) return {};
    if (!v->is_string()) return base::Fail(std::string("args: \"") + key + "\" is not a text");
    out = v->get<std::string>();
    return {};
  }
  // A text that is a name: see CheckName.
  base::Status Name(const char* key, std::string& out) const {
    if (auto st = Text(key, out); !st) return st;
    return CheckName(key, out);
  }
  base::Status Bool(const char* key, bool& out) const {
    const Json* v = Find(key);
    if (!v) return {};
    if (!v->is_boolean()) return base::Fail(std::string("args: \"") + key + "\" is not a boolean");
    out = v->get<bool>();
    return {};
  }
  base::Status Int(const char* key, int64_t& out) const {
    const Json* v = Find(key);
    if (!v) return {};
    if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) {
      return base::Fail(std::string("args: \"") + key + "\" is not an integer");
    }
    out = v->get<int64_t>();
    return {};
  }
  const Json* Find(const char* key) const {
    if (!args_ || !args_->is_object()) return nullptr;
    auto it = args_->find(key);
    if (it == args_->end() || it->is_null()) return nullptr;
    return &*it;
  }

 private:
  const Json* args_;
};

// The bytes a caller may have stored from one call, handed out text by text.
class TextBudget {
 public:
  std::string Cut(const std::string& s) {
    std::string out = base::CutText(s, left_);
    left_ -= out.size();
    return out;
  }

 private:
  size_t left_ = kMaxStoredText;
};

#define KELBO_TRY(expr)                                               \
  do {                                                                \
    if (auto _st = (expr); !_st) return std::unexpected(_st.error()); \
  } while (0)

// A command's result: nothing, or a JSON value.
using CommandResult = base::Result<std::optional<OrderedJson>>;

// Any local user may change the tunnel or lift a block: the log says who, on a line of its own
// just before the lines of the change itself.
void LogCaller(IpcHost& host, uid_t caller, const std::string& what) {
  host.Info("T4R-188: " + what + " asked by uid " + std::to_string(caller));
}

CommandResult RunConnect(IpcHost& host, const Json* args, uid_t caller) {
  auto fail_json = [](const core::Vpn2Failure& f) {
    OrderedJson r = OrderedJson::object();
    r["failure"] = f.ToJson();
    r["ok"] = false;
    return r;
  };
  core::Request req;
  if (args) {
    auto decoded = core::Request::FromJson(OrderedJson(*args));
    if (!decoded) {
      return fail_json(
          core::Vpn2Failure{"C_CONFIG_INVALID", "start", "", "request is not JSON", ""});
    }
    req = *decoded;
  }
  for (const auto& [key, value] :
       {std::pair<const char*, const std::string*>{"country", &req.country},
        {"entry_country", &req.entry_country},
        {"started_by", &req.started_by}}) {
    if (auto st = CheckName(key, *value); !st) {
      return fail_json(
          core::Vpn2Failure{"C_CONFIG_INVALID", "start", "", st.error().message(), ""});
    }
  }
  if (req.started_by.empty()) req.started_by = "app";
  LogCaller(host, caller, "connect");
  auto st = host.Connect(req);
  if (st) return OrderedJson{{"ok", true}};
  if (auto f = core::AsFailure(st.error())) return fail_json(*f);
  return fail_json(core::Vpn2Failure{"X_UNKNOWN", "start", "", st.error().message(), ""});
}

CommandResult RunState(IpcHost& host, const Json*, uid_t) { return host.Engine().State().ToJson(); }

CommandResult RunDisconnect(IpcHost& host, const Json* args, uid_t caller) {
  Args a(args);
  KELBO_TRY(a.Check());
  std::string reason;
  KELBO_TRY(a.Name("reason", reason));
  LogCaller(host, caller, "disconnect");
  host.Disconnect(reason.empty() ? "user" : reason);
  return std::nullopt;
}

CommandResult RunCatalog(IpcHost& host, const Json* args, uid_t) {
  Args a(args);
  KELBO_TRY(a.Check());
  int64_t refresh = 0;
  KELBO_TRY(a.Int("refresh", refresh));
  if (refresh > 0) {
    auto ctx = base::Context::Background().WithTimeout(kCatalogDeadline);
    if (auto st = host.Engine().RefreshCatalog(ctx, refresh > 1); !st) {
      return OrderedJson(Json{{"error", st.error().message()}});
    }
  }
  if (auto cat = host.Engine().CatalogSummary()) return OrderedJson(*cat);
  return OrderedJson(Json{{"error", "no catalog"}});
}

CommandResult RunKillSwitchStatus(IpcHost& host, const Json*, uid_t) {
  return OrderedJson(host.KillSwitchStatus());
}

CommandResult RunKillSwitch(IpcHost& host, const Json* args, uid_t caller) {
  Args a(args);
  KELBO_TRY(a.Check());
  bool on = false;
  KELBO_TRY(a.Bool("on", on));
  LogCaller(host, caller, on ? "killSwitch on" : "killSwitch off");
  KELBO_TRY(host.SetKillSwitch(on));
  return OrderedJson(host.KillSwitchStatus());
}

CommandResult RunRelease(IpcHost& host, const Json*, uid_t) {
  host.Engine().Release(base::Context::Background().WithTimeout(kReleaseDeadline));
  return std::nullopt;
}

CommandResult RunFlush(IpcHost& host, const Json*, uid_t) {
  auto n = host.Engine().FlushTelemetry(base::Context::Background().WithTimeout(kFlushDeadline));
  return OrderedJson(n ? *n : -1);
}

CommandResult RunNote(IpcHost& host, const Json* args, uid_t) {
  Args a(args);
  KELBO_TRY(a.Check());
  std::string name;
  KELBO_TRY(a.Text("name", name));
  std::map<std::string, std::string> params;
  if (const Json* p = a.Find("params")) {
    if (!p->is_object()) return base::Fail("args: \"params\" is not an object");
    for (auto it = p->begin(); it != p->end(); ++it) {
      if (!it.value().is_string()) {
        return base::Fail("args: \"params\" value " + Quote(it.key()) + " is not a text");
      }
      params[it.key()] = it.value().get<std::string>();
    }
  }
  TextBudget budget;
  name = budget.Cut(name);
  std::map<std::string, std::string> kept;
  for (const auto& [key, value] : params) {
    std::string k = budget.Cut(key);
    if (k.size() < key.size()) break;  // no room left for this parameter
    kept[k] = budget.Cut(value);
  }
  telemetry::CallerLines theirs;
  host.Engine().Note(name, kept);
  return std::nullopt;
}

CommandResult RunLogTail(IpcHost& host, const Json* args, uid_t) {
  Args a(args);
  KELBO_TRY(a.Check());
  int64_t max = 0;
  KELBO_TRY(a.Int("max", max));
  if (max < 1 || max > kLogTailMax) max = kLogTailDefault;
  return OrderedJson(host.LogTail(max));
}

CommandResult RunVersion(IpcHost& host, const Json*, uid_t) { return OrderedJson(host.Version()); }

CommandResult RunAppAttempt(IpcHost& host, const Json* args, uid_t) {
  Args a(args);
  KELBO_TRY(a.Check());
  std::string outcome, stage, code, text;
  bool kill_switch = false;
  KELBO_TRY(a.Name("outcome", outcome));
  KELBO_TRY(a.Name("stage", stage));
  KELBO_TRY(a.Name("code", code));
  KELBO_TRY(a.Text("text", text));
  KELBO_TRY(a.Bool("kill_switch", kill_switch));
  TextBudget budget;
  text = budget.Cut(text);
  telemetry::CallerLines theirs;
  host.Engine().AppAttempt(outcome, stage, code, text, kill_switch);
  return std::nullopt;
}

CommandResult RunHolderState(IpcHost& host, const Json*, uid_t) {
  if (auto s = host.Engine().HolderState()) return s->ToJson();
  return std::nullopt;
}

CommandResult RunLastRequest(IpcHost& host, const Json*, uid_t) {
  if (auto r = host.Engine().LastRequest()) return r->ToJson();
  return std::nullopt;
}

// Every call the socket answers; "subscribe" is the connection's own and not in here. A new
// call is a handler above and one line here.
struct Command {
  std::string_view name;
  // args: absent or null is nullptr; caller: the uid of the user on the other end
  CommandResult (*run)(IpcHost& host, const Json* args, uid_t caller);
};
constexpr Command kCommands[] = {
    {"connect", RunConnect},
    {"state", RunState},
    {"disconnect", RunDisconnect},
    {"catalog", RunCatalog},
    {"killSwitchStatus", RunKillSwitchStatus},
    {"killSwitch", RunKillSwitch},
    {"release", RunRelease},
    {"flush", RunFlush},
    {"note", RunNote},
    {"logTail", RunLogTail},
    {"version", RunVersion},
    {"appAttempt", RunAppAttempt},
    {"holderState", RunHolderState},
    {"lastRequest", RunLastRequest},
};

CommandResult RunCommand(IpcHost& host, const std::string& cmd, const Json* args, uid_t caller) {
  for (const Command& c : kCommands) {
    if (c.name == cmd) return c.run(host, args, caller);
  }
  // Any local user can send names at will: a short name, and a bounded rate of such lines.
  static base::LineBudget unknown_calls(20, std::chrono::seconds(3));
  if (unknown_calls.Allow())
    host.Warn("T4R-188: unknown call " + Quote(base::CutText(cmd, kMaxLoggedName)));
  return base::Fail("unknown call: " + cmd);
}

struct Call {
  std::string cmd;
  std::optional<Json> args;  // absent or null: defaults
};

std::optional<Call> DecodeCall(const std::string& line) {
  auto j = base::ParseJson(line);
  if (!j || !j->is_object()) return std::nullopt;
  Call c;
  if (auto it = j->find("cmd"); it != j->end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    c.cmd = it->get<std::string>();
  }
  if (auto it = j->find("args"); it != j->end() && !it->is_null()) c.args = *it;
  return c;
}

std::string EncodeReply(const CommandResult& r) {
  OrderedJson reply = OrderedJson::object();
  if (r) {
    reply["ok"] = true;
    if (r->has_value()) reply["result"] = **r;
  } else {
    reply["ok"] = false;
    reply["error"] = r.error().message();
  }
  try {
    return base::Dump(reply);
  } catch (...) {
    return kNotEncoded;
  }
}

// The reply to a call that runs past the configured bound names that bound.
std::string TooLongReply(size_t max_line) {
  return EncodeReply(base::Fail("the call is longer than " + std::to_string(max_line) + " bytes"));
}
}  // namespace

// A notice is built as a map, so its keys go out in ascending byte order.
std::string NoticeLine(const std::string& event, const OrderedJson& data) {
  try {
    return base::Dump(OrderedJson{{"data", data}, {"event", event}}) + "\n";
  } catch (...) {
    return std::string(kNotEncoded) + "\n";
  }
}

std::string HandleCallLine(IpcHost& host, const std::string& line, uid_t caller) {
  auto call = DecodeCall(line);
  if (!call) return kNotJson;
  const Json* args = call->args ? &*call->args : nullptr;
  return EncodeReply(RunCommand(host, call->cmd, args, caller));
}

struct Subscriber {
  int fd = -1;
  int efd = -1;   // signalled when a notice is queued
  std::mutex mu;  // guards queue, queued_bytes and open; taken after IpcServer::Shared::mu
  // One notice's line is shared by every subscriber it is queued for.
  std::deque<std::pair<Steady::time_point, std::shared_ptr<const std::string>>> queue;
  size_t queued_bytes = 0;
  // Cleared under mu before the serving task closes fd: a broadcast that shuts fd down under
  // mu while this holds cannot hit a descriptor number that was already reused.
  bool open = true;
  ~Subscriber() {
    if (efd >= 0) ::close(efd);
  }
};

struct IpcServer::Shared {
  IpcHost& host;
  IpcOptions opts;
  int listen_fd = -1;
  int stop_efd = -1;
  std::atomic<bool> closed{false};
  std::thread accept_thread;

  std::mutex mu;  // guards subs; no write happens under it
  std::set<std::shared_ptr<Subscriber>> subs;

  std::mutex threads_mu;  // guards active, the places and reply_bytes; innermost
  std::condition_variable threads_cv;
  int active = 0;                    // tasks running, the accept loop's included
  std::map<uid_t, size_t> per_user;  // connections being served, by the caller's uid
  size_t connections = 0;            // of every uid but root's
  size_t pooled = 0;                 // those of them beyond their user's reserved places
  size_t reply_bytes = 0;            // long replies to users other than root being written
  // Refusals are counted and reported at a bounded rate: the log must outlive a flood.
  base::LineBudget refusal_lines{5, std::chrono::seconds(10)};
  base::LineBudget failure_lines{5, std::chrono::seconds(10)};

  Shared(IpcHost& h, IpcOptions o) : host(h), opts(std::move(o)) {}
  ~Shared() {
    if (stop_efd >= 0) ::close(stop_efd);
  }

  void AcceptLoop(std::shared_ptr<Shared> self);
  void Serve(int fd, uid_t uid, bool& placed);
  void Subscribe(int fd, const std::string& pending);
  void Finished() {
    std::lock_guard lk(threads_mu);
    --active;
    threads_cv.notify_all();
  }
  // Takes a place for a connection of `uid` and counts its task; false when the caller is
  // over its share.
  bool Admit(uid_t uid);
  // Takes a place for a connection that already had one, whatever the caps.
  void Readmit(uid_t uid);
  void FreePlace(uid_t uid);
  void Refused(uid_t uid);
  void ServeOne(std::shared_ptr<Shared> self, int fd);
  // Writes a call's last line. The caller knows the call is over once the line's last byte
  // arrives, and may call again at once: the connection's place is given back before that
  // byte can arrive, and taken again only while a long line still waits for the reader.
  void WriteLast(int fd, uid_t uid, bool& placed, const std::string& line);
};

IpcServer::IpcServer(IpcHost& host, IpcOptions opts)
    : opts_(opts), shared_(std::make_shared<Shared>(host, std::move(opts))) {
  shared_->stop_efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

IpcServer::~IpcServer() {
  Close();
  std::unique_lock lk(shared_->threads_mu);
  shared_->threads_cv.wait(lk, [&] { return shared_->active == 0; });
}

base::Status IpcServer::Listen() {
  if (auto st = base::EnsureDir(opts_.dir, 0755); !st) return st;
  const auto path = SocketPath();
  ::unlink(path.c_str());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::Fail(std::string("listen unix: ") + base::ErrnoText(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.string().size() >= sizeof addr.sun_path) {
    return base::Fail("listen unix " + path.string() + ": path too long");
  }
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.Get(), 128) != 0) {
    int err = errno;
    return base::Fail("listen unix " + path.string() + ": " + base::ErrnoText(err));
  }
  // The application runs as the desktop user and must reach the socket.
  if (::chmod(path.c_str(), 0666) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return base::Fail("chmod " + path.string() + ": " + base::ErrnoText(err));
  }
  shared_->listen_fd = fd.Release();
  {
    std::lock_guard lk(shared_->threads_mu);
    ++shared_->active;
  }
  shared_->accept_thread = std::thread([s = shared_] { s->AcceptLoop(s); });
  shared_->accept_thread.detach();
  return {};
}

void IpcServer::Shared::AcceptLoop(std::shared_ptr<Shared> self) {
  auto backoff = std::chrono::milliseconds(50);
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_efd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (closed || (fds[1].revents & POLLIN)) break;
    if (!(fds[0].revents & POLLIN)) continue;
    int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      // Out of descriptors or memory is transient: keep serving once it passes.
      host.Warn(std::string("T4R-188: accept failed: ") + base::ErrnoText(errno) +
                "; retrying in " + std::to_string(backoff.count()) + "ms");
      pollfd s{stop_efd, POLLIN, 0};
      ::poll(&s, 1, static_cast<int>(backoff.count()));
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(50);
    ServeOne(self, c);
  }
  ::close(listen_fd);
  Finished();
}

bool IpcServer::Shared::Admit(uid_t uid) {
  std::lock_guard lk(threads_mu);
  size_t& mine = per_user[uid];
  if (uid != kRoot) {
    const bool reserved = mine < opts.reserved_per_user;
    if (mine >= opts.max_per_user || connections >= opts.max_all_users ||
        (!reserved && pooled >= opts.max_connections)) {
      if (mine == 0) per_user.erase(uid);
      return false;
    }
    if (!reserved) ++pooled;
    ++connections;
  }
  ++mine;
  ++active;
  return true;
}

void IpcServer::Shared::Readmit(uid_t uid) {
  std::lock_guard lk(threads_mu);
  size_t& mine = per_user[uid];
  if (uid != kRoot) {
    if (mine >= opts.reserved_per_user) ++pooled;
    ++connections;
  }
  ++mine;
}

void IpcServer::Shared::FreePlace(uid_t uid) {
  std::lock_guard lk(threads_mu);
  auto it = per_user.find(uid);
  if (it == per_user.end()) return;
  if (uid != kRoot) {
    if (it->second > opts.reserved_per_user) --pooled;
    --connections;
  }
  if (--it->second == 0) per_user.erase(it);
}

void IpcServer::Shared::WriteLast(int fd, uid_t uid, bool& placed, const std::string& line) {
  if (placed) FreePlace(uid);
  placed = false;
  ssize_t n;
  do {
    n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
  const size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
  if (sent == line.size()) return;
  Readmit(uid);
  placed = true;
  WriteAll(fd, line.substr(sent), opts.write_timeout);
}

void IpcServer::Shared::Refused(uid_t uid) {
  uint64_t held = 0;
  if (!refusal_lines.Allow(&held)) return;
  size_t mine, all;
  {
    std::lock_guard lk(threads_mu);
    auto it = per_user.find(uid);
    mine = it == per_user.end() ? 0 : it->second;
    all = connections;
  }
  host.Warn("T4R-188: connection of uid " + std::to_string(uid) + " refused: it holds " +
            std::to_string(mine) + ", " + std::to_string(all) + " open of all users (" +
            std::to_string(held) + " more refused since the last report)");
}

// Every failure here ends this one connection; the loop and the daemon go on.
void IpcServer::Shared::ServeOne(std::shared_ptr<Shared> self, int c) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    ::close(c);
    return;
  }
  const uid_t uid = cred.uid;
  if (!Admit(uid)) {
    ::close(c);
    Refused(uid);
    return;
  }
  try {
    std::thread([self, c, uid] {
      bool placed = true;
      try {
        self->Serve(c, uid, placed);
      } catch (const std::exception& e) {
        // A call that ran out of memory ends its own connection, not the daemon.
        self->host.Warn(std::string("T4R-188: a call failed: ") + e.what());
      }
      // The place is free before the caller can see the connection closed.
      if (placed) self->FreePlace(uid);
      ::close(c);
      self->Finished();
    }).detach();
  } catch (const std::exception& e) {
    // Out of threads or memory: this caller goes unserved, the next one may not.
    FreePlace(uid);
    ::close(c);
    Finished();
    uint64_t held = 0;
    if (failure_lines.Allow(&held)) {
      host.Warn(std::string("T4R-188: a connection could not be served: ") + e.what() + " (" +
                std::to_string(held) + " more since the last report)");
    }
  }
}

void IpcServer::Shared::Serve(int fd, uid_t uid, bool& placed) {
  const auto deadline = Steady::now() + opts.call_timeout;
  std::string buf;
  size_t newline = std::string::npos;
  char chunk[65536];
  while (newline == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    if (left.count() <= 0) return;
    // A connection still waiting for its call is not carrying a command yet: the server's
    // close ends it at once instead of holding the shutdown for up to the call's time-out.
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_efd, POLLIN, 0}};
    int pr = ::poll(p, 2, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0 || closed) return;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    size_t from = buf.size();
    buf.append(chunk, static_cast<size_t>(n));
    newline = buf.find('\n', from);
    if ((newline == std::string::npos && buf.size() > opts.max_line) ||
        (newline != std::string::npos && newline > opts.max_line)) {
      WriteLast(fd, uid, placed, TooLongReply(opts.max_line) + "\n");
      return;
    }
  }
  std::string line = buf.substr(0, newline);
  std::string rest = buf.substr(newline + 1);
  auto call = DecodeCall(line);
  if (call && call->cmd == "subscribe") {
    Subscribe(fd, rest);
    return;
  }
  std::string reply;
  if (!call) {
    reply = kNotJson;
  } else {
    const Json* args = call->args ? &*call->args : nullptr;
    reply = EncodeReply(RunCommand(host, call->cmd, args, uid));
  }
  reply += "\n";
  // A long reply waits in memory for as long as its reader takes, up to the write time-out:
  // those of users other than root share a bound in bytes, past which they are refused.
  size_t held = 0;
  if (uid != kRoot && reply.size() > kShortReply) {
    std::lock_guard lk(threads_mu);
    if (reply_bytes + reply.size() > opts.max_reply_bytes) {
      reply = EncodeReply(base::Fail(kBusy)) + "\n";
    } else {
      held = reply.size();
      reply_bytes += held;
    }
  }
  WriteLast(fd, uid, placed, reply);
  if (held > 0) {
    std::lock_guard lk(threads_mu);
    reply_bytes -= held;
  }
}

void IpcServer::Shared::Subscribe(int fd, const std::string& pending) {
  auto sub = std::make_shared<Subscriber>();
  sub->fd = fd;
  sub->efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (sub->efd < 0) return;
  {
    std::lock_guard lk(mu);
    if (closed) return;
    subs.insert(sub);
  }
  auto remove = [&] {
    {
      std::lock_guard lk(mu);
      subs.erase(sub);
    }
    std::lock_guard lk(sub->mu);
    sub->open = false;
  };
  // Added before the snapshot is read, so no later change is missed.
  bool ok = WriteAll(fd, NoticeLine("state", host.Engine().State().ToJson()), opts.write_timeout);
  // Any further line from the client ends the subscription.
  bool ended = pending.find('\n') != std::string::npos;
  while (ok && !ended) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {sub->efd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char chunk[4096];
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
      if (n > 0 && std::memchr(chunk, '\n', static_cast<size_t>(n))) break;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] auto r = ::read(sub->efd, &v, sizeof v);
    }
    for (;;) {
      std::pair<Steady::time_point, std::shared_ptr<const std::string>> item;
      {
        std::lock_guard lk(sub->mu);
        if (sub->queue.empty()) break;
        item = std::move(sub->queue.front());
        sub->queue.pop_front();
        sub->queued_bytes -= item.second->size();
      }
      if (Steady::now() - item.first > opts.subscriber_lag ||
          !WriteAll(fd, *item.second, opts.write_timeout)) {
        ok = false;
        break;
      }
    }
  }
  remove();
}

void IpcServer::Broadcast(const std::string& event, const base::OrderedJson& data) {
  const auto line = std::make_shared<const std::string>(NoticeLine(event, data));
  std::vector<std::shared_ptr<Subscriber>> list;
  {
    std::lock_guard lk(shared_->mu);
    list.assign(shared_->subs.begin(), shared_->subs.end());
  }
  const auto now = Steady::now();
  for (auto& s : list) {
    {
      std::lock_guard lk(s->mu);
      if (!s->open) continue;
      if (s->queue.size() >= kMaxQueuedNotices ||
          s->queued_bytes + line->size() > shared_->opts.max_queued_bytes) {
        // A subscriber this far behind is not reading: end it rather than hold its backlog.
        // Under its lock, so the descriptor is still the subscriber's own.
        ::shutdown(s->fd, SHUT_RDWR);
        continue;
      }
      s->queue.emplace_back(now, line);
      s->queued_bytes += line->size();
    }
    uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(s->efd, &one, sizeof one);
  }
}

void IpcServer::Close() {
  if (shared_->closed.exchange(true)) return;
  uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(shared_->stop_efd, &one, sizeof one);
  if (shared_->listen_fd >= 0) ::unlink(SocketPath().c_str());
  std::lock_guard lk(shared_->mu);
  for (auto& s : shared_->subs) ::shutdown(s->fd, SHUT_RDWR);
}

size_t IpcServer::Connections() const {
  std::lock_guard lk(shared_->threads_mu);
  return shared_->connections;
}

size_t IpcServer::Subscribers() const {
  std::lock_guard lk(shared_->mu);
  return shared_->subs.size();
}

}  // namespace kelbo::svc
