/*
 * Plays the daemon's side of a line-based JSON protocol on a Unix socket, for tests. The accept
 * thread hands each connection to a detached thread, which reads one line, records it and answers
 * from a scripted handler or a built-in default; "subscribe" keeps the connection open instead.
 * Pushed lines pass through a queue to a separate writer thread. One mutex guards the shared
 * fields, and one condition variable serves all the waits, hence notify_all. start() and stop()
 * may alternate, and stop() returns after the connection threads have signed off.
 */
#include "kelbo/tunnel_client/testing/fake_daemon.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kelbo::tunnel_client::testing {

namespace {

constexpr std::size_t kMaxCall = 64 * 1024;

// An indent of -1 keeps the output on one line, and JSON escapes newlines inside strings, so the
// result is one protocol line. Invalid UTF-8 is replaced instead of making dump() throw.
std::string dumpLine(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reads up to the first newline; false at the end of the stream, a failure or a line too long.
bool readLine(int fd, std::string& line) {
  line.clear();
  char c;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    line += c;
    // 65536 characters before the newline still pass; the 65537th ends the read with false.
    if (line.size() > kMaxCall) return false;
  }
}

// Waits for the peer to send anything or go away.
void waitForPeer(int fd) {
  char buf[256];
  for (;;) {
    // One read is enough: data, the end of the stream or a failure ends the wait. A shutdown()
    // from stop() or dropSubscribers() ends it too.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace

FakeDaemon::Action FakeDaemon::Action::ok(const Json& result) {
  return raw(dumpLine(Json{{"ok", true}, {"result", result}}));
}
FakeDaemon::Action FakeDaemon::Action::ok() { return raw(R"({"ok":true})"); }
FakeDaemon::Action FakeDaemon::Action::error(const std::string& text) {
  return raw(dumpLine(Json{{"ok", false}, {"error", text}}));
}
FakeDaemon::Action FakeDaemon::Action::raw(std::string line, bool newline) {
  return Action{Kind::kReply, std::move(line), !newline};
}

FakeDaemon::FakeDaemon() {
  char tmpl[] = "/tmp/kelbo-fake-daemon-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  state_ = Json{{"phase", "idle"}, {"updated_at", 0}};
  pusher_ = std::thread([this] { pushLoop(); });
  start();
}

FakeDaemon::~FakeDaemon() {
  // Stopping first shuts the connections down, which frees the pusher if it is blocked in a send;
  // otherwise the join below could hang.
  stop();
  {
    std::lock_guard lk(mu_);
    quit_ = true;
    cv_.notify_all();
  }
  pusher_.join();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void FakeDaemon::start() {
  std::lock_guard lk(mu_);
  if (listenFd_ >= 0) return;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path().c_str(), sizeof addr.sun_path - 1);
  ::unlink(path().c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 64) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(std::string("fake daemon: listen: ") + std::strerror(errno));
  }
  listenFd_ = fd;
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  stopping_ = false;
  acceptThread_ = std::thread([this, fd, efd = stopFd_] { acceptLoop(fd, efd); });
}

// The order matters: the accept thread ends first, so open_ can no longer grow, then the
// connections are shut down and waited for. A handler that is still blocked holds this up until it
// returns. A second call finds listenFd_ at -1 and does nothing.
void FakeDaemon::stop() {
  {
    std::lock_guard lk(mu_);
    if (listenFd_ < 0) return;
    stopping_ = true;
    uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(stopFd_, &one, sizeof one);
  }
  // Joined without the lock, because the accept thread may need it to register a last connection.
  acceptThread_.join();
  std::unique_lock lk(mu_);
  ::close(listenFd_);
  ::close(stopFd_);
  listenFd_ = stopFd_ = -1;
  ::unlink(path().c_str());
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  cv_.wait(lk, [this] { return threads_ == 0; });
  subs_.clear();
}

void FakeDaemon::acceptLoop(int listenFd, int stopFd) {
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents & POLLIN) return;
    const int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    {
      std::lock_guard lk(mu_);
      // Registered before the thread exists, so stop() cannot miss a connection that has yet to
      // begin.
      open_.insert(c);
      ++threads_;
    }
    std::thread([this, c] {
      serve(c);
      // Removal and close share one locked section. If the number were closed while still listed,
      // stop() or dropSubscribers() could shut down another socket that had been given it.
      std::lock_guard lk(mu_);
      subs_.erase(c);
      open_.erase(c);
      ::close(c);
      --threads_;
      cv_.notify_all();
    }).detach();
  }
}

void FakeDaemon::serve(int fd) {
  std::string line;
  if (!readLine(fd, line)) return;
  // Malformed text yields a discarded value instead of an exception; it fails is_object() and is
  // still recorded, with an empty command and null args.
  Json call = Json::parse(line, nullptr, false);
  std::string cmd;
  Json args;
  if (call.is_object()) {
    if (auto it = call.find("cmd"); it != call.end() && it->is_string()) cmd = *it;
    if (auto it = call.find("args"); it != call.end()) args = *it;
  }
  Handler handler;
  Json state;
  {
    std::lock_guard lk(mu_);
    rawCalls_.push_back(line);
    calls_.emplace_back(cmd, args);
    // The handler and the state are copied so that the lock is free when the handler runs; a
    // handler may then call setState() or on() without deadlock.
    if (auto it = handlers_.find(cmd); it != handlers_.end()) handler = it->second;
    state = state_;
  }
  if (!call.is_object()) {
    writeLine(fd, R"({"ok":false,"error":"the call is not JSON"})");
    return;
  }
  // Tested before the handler, so one registered for "subscribe" is not run.
  if (cmd == "subscribe") {
    subscribe(fd);
    return;
  }
  Action action;
  if (handler) {
    action = handler(args);
  } else if (cmd == "state") {
    action = Action::ok(state);
  } else if (cmd == "connect") {
    action = Action::ok(Json{{"ok", true}});
  } else if (cmd == "disconnect" || cmd == "release" || cmd == "note") {
    action = Action::ok();
  } else if (cmd == "flush") {
    action = Action::ok(0);
  } else if (cmd == "killSwitchStatus") {
    action = Action::ok(Json{{"blocking", false}});
  } else if (cmd == "catalog") {
    action = Action::ok(Json{{"error", "no catalog"}});
  } else if (cmd == "logTail") {
    action = Action::ok("");
  } else {
    action = Action::error("unknown call: " + cmd);
  }
  switch (action.kind) {
    case Action::Kind::kReply: {
      std::string out = action.line;
      if (!action.noNewline) out += '\n';
      std::size_t off = 0;
      while (off < out.size()) {
        const ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      return;
    }
    case Action::Kind::kSilent:
      waitForPeer(fd);
      return;
    case Action::Kind::kClose:
      return;
    case Action::Kind::kEndless: {
      const std::string chunk(64 * 1024, 'x');
      while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
      }
      return;
    }
  }
}

void FakeDaemon::subscribe(int fd) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    subs_.insert(fd);
    ++subscribeCount_;
    // Under the lock, so that no notice overtakes the snapshot.
    writeLine(fd, dumpLine(Json{{"data", state_}, {"event", "state"}}));
  }
  waitForPeer(fd);
  std::lock_guard lk(mu_);
  subs_.erase(fd);
}

bool FakeDaemon::writeLine(int fd, const std::string& line) {
  const std::string out = line + "\n";
  std::size_t off = 0;
  while (off < out.size()) {
    // A send may take only part of the line: 5 of 12 bytes leaves 7 for the next pass.
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE, which would
    // end the test process by default.
    const ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Changes what later "state" calls and new subscriptions see; current subscribers hear nothing
// until notify() is called.
void FakeDaemon::setState(Json state) {
  std::lock_guard lk(mu_);
  state_ = std::move(state);
}

void FakeDaemon::on(const std::string& cmd, Handler handler) {
  std::lock_guard lk(mu_);
  handlers_[cmd] = std::move(handler);
}

void FakeDaemon::on(const std::string& cmd, Action action) {
  on(cmd, [action](const Json&) { return action; });
}

void FakeDaemon::notify(const Json& data) {
  pushRaw(dumpLine(Json{{"data", data}, {"event", "state"}}));
}

void FakeDaemon::pushRaw(const std::string& line) {
  std::lock_guard lk(mu_);
  pushQueue_.push_back(line);
  cv_.notify_all();
}

void FakeDaemon::flushPushes() {
  std::unique_lock lk(mu_);
  // An empty queue is not enough, since the pusher takes a line out before writing it; pushing_
  // covers that gap.
  cv_.wait(lk, [this] { return pushQueue_.empty() && pushing_ == 0; });
}

void FakeDaemon::pushLoop() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return quit_ || !pushQueue_.empty(); });
    // quit_ wins over a filled queue, so lines still waiting at destruction are dropped.
    if (quit_) return;
    std::string line = std::move(pushQueue_.front());
    pushQueue_.pop_front();
    ++pushing_;
    // Copies of the descriptors, so that a connection closing meanwhile cannot hand its number
    // to another socket while this line is written without the lock.
    std::vector<int> fds;
    for (int fd : subs_) fds.push_back(::dup(fd));
    lk.unlock();
    for (int fd : fds) {
      if (fd < 0) continue;
      writeLine(fd, line);
      ::close(fd);
    }
    lk.lock();
    --pushing_;
    cv_.notify_all();
  }
}

void FakeDaemon::dropSubscribers() {
  std::lock_guard lk(mu_);
  for (int fd : subs_) ::shutdown(fd, SHUT_RDWR);
  subs_.clear();
}

int FakeDaemon::callCount(const std::string& cmd) const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& c : calls_) n += c.first == cmd;
  return n;
}

std::vector<nlohmann::json> FakeDaemon::calls(const std::string& cmd) const {
  std::lock_guard lk(mu_);
  std::vector<Json> out;
  for (const auto& c : calls_) {
    if (c.first == cmd) out.push_back(c.second);
  }
  return out;
}

std::vector<std::string> FakeDaemon::rawCalls() const {
  std::lock_guard lk(mu_);
  return rawCalls_;
}

int FakeDaemon::subscriberCount() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(subs_.size());
}

int FakeDaemon::subscribeCount() const {
  std::lock_guard lk(mu_);
  // Not lowered when a subscription ends: one drop and one reconnect leave 2 here and 1 in
  // subscriberCount().
  return subscribeCount_;
}

}  // namespace kelbo::tunnel_client::testing
