// A stand-in for kelbosvc on a temporary Unix socket, for tests of the application's client.
// It speaks the daemon's line protocol on real sockets from threads of its own, so the client
// under test runs unchanged on the application's main loop. Replies are scriptable per command,
// including silence, a close without a reply, raw (hostile) lines and an endless line; the
// subscription can be fed notices or raw lines and dropped on demand.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelbo::tunnel_client::testing {

class FakeDaemon {
 public:
  using Json = nlohmann::json;

  struct Action {
    enum class Kind { kReply, kSilent, kClose, kEndless };
    Kind kind = Kind::kReply;
    std::string line;  // kReply: sent as is, followed by a newline unless `noNewline`
    bool noNewline = false;

    static Action ok(const Json& result);
    static Action ok();
    static Action error(const std::string& text);
    static Action raw(std::string line, bool newline = true);
    static Action silent() { return Action{Kind::kSilent, {}, false}; }
    static Action close() { return Action{Kind::kClose, {}, false}; }
    static Action endless() { return Action{Kind::kEndless, {}, false}; }
  };
  // Runs on the connection's thread; it may block (tests release it with their own latch).
  using Handler = std::function<Action(const Json& args)>;

  // Listens on a fresh socket in a private temporary directory.
  FakeDaemon();
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  std::string path() const { return (dir_ / "vpn2.sock").string(); }

  // The daemon state answered to "state" and sent as the subscription's first notice.
  void setState(Json state);
  void on(const std::string& cmd, Handler handler);
  void on(const std::string& cmd, Action action);

  // Sends {"event":"state","data":data} to every subscriber, or a raw line. Lines go out in
  // order from a thread of the daemon's own, so a test may push more than the socket holds
  // and then run the main loop to read it.
  void notify(const Json& data);
  void pushRaw(const std::string& line);
  // Closes every subscription connection (the daemon went away for a moment).
  void dropSubscribers();

  // Stops listening and closes every connection, as a daemon that exits; start() listens again
  // on the same path.
  void stop();
  void start();

  int callCount(const std::string& cmd) const;
  std::vector<Json> calls(const std::string& cmd) const;  // each call's "args" (null if none)
  std::vector<std::string> rawCalls() const;              // every first line, in order
  int subscriberCount() const;
  int subscribeCount() const;  // subscriptions ever opened

 private:
  void acceptLoop(int listenFd, int stopFd);
  void serve(int fd);
  void subscribe(int fd);
  bool writeLine(int fd, const std::string& line);

  std::filesystem::path dir_;
  mutable std::mutex mu_;  // guards every field below; never held while a handler runs
  std::condition_variable cv_;
  Json state_;
  std::map<std::string, Handler> handlers_;
  std::vector<std::string> rawCalls_;
  std::vector<std::pair<std::string, Json>> calls_;
  std::set<int> subs_;
  std::set<int> open_;  // every connection being served
  int subscribeCount_ = 0;
  int listenFd_ = -1;
  int stopFd_ = -1;
  bool stopping_ = false;
  int threads_ = 0;
  std::thread acceptThread_;
  std::deque<std::string> pushQueue_;
  int pushing_ = 0;  // lines taken from the queue and not yet written
  bool quit_ = false;
  std::thread pusher_;
  void pushLoop();

 public:
  // Waits (real time) until every pushed line has been handed to the sockets.
  void flushPushes();
};

}  // namespace kelbo::tunnel_client::testing
