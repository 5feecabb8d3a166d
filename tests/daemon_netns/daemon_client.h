// Drives a running kelbosvc from a test or a benchmark: the socket protocol as a client speaks
// it, and the daemon as a child process in a client namespace with private daemon paths.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kelbo-engine/base/error.h"
#include "kelbo-engine/base/json.h"
#include "tests/netns/netns.h"
#include "tests/netns/process.h"

namespace kelbo::daemon_testing {

using namespace std::chrono_literals;

// One connection to a Unix socket, closed by the destructor.
class Conn {
 public:
  static base::Result<Conn> Open(const std::string& path);
  Conn() = default;
  Conn(Conn&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)) { o.fd_ = -1; }
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  base::Status Send(const std::string& bytes);
  // The next line without its newline; an error at the end of the stream or after `timeout`.
  base::Result<std::string> ReadLine(std::chrono::milliseconds timeout = 5000ms);
  // Waits until the daemon closes the connection; true when it did within `timeout` and sent
  // nothing more than what lands in `rest`.
  bool WaitClosed(std::chrono::milliseconds timeout, std::string* rest = nullptr);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buf_;
};

// A local user other than root, as an attacker: a child process that drops to `uid` (no
// groups, no capabilities), runs `fn`, and then keeps everything `fn` opened until the object
// is destroyed or Release() is called.
class AsUser {
 public:
  // Waits until `fn` returned; its value is ok().
  static base::Result<AsUser> Run(uid_t uid, const std::function<int()>& fn,
                                  std::chrono::milliseconds timeout = 20s);
  AsUser() = default;
  AsUser(AsUser&& o) noexcept;
  AsUser& operator=(AsUser&& o) noexcept;
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;
  ~AsUser();

  int result() const { return result_; }
  // Ends the child (closing what it holds) and waits for it.
  void Release();

 private:
  pid_t pid_ = -1;
  int hold_fd_ = -1;  // the child waits until this closes
  int result_ = -1;
};

// As `uid`: opens `subscriptions` connections that subscribe and `silent` ones that never
// send a byte, and holds them all until released. The socket's directories must be open to
// the user (the socket itself is 0666).
base::Result<AsUser> FloodAsUser(uid_t uid, const std::string& socket, int subscriptions,
                                 int silent);

// One call and its reply line.
base::Result<std::string> CallLine(const std::string& socket, const std::string& line,
                                   std::chrono::milliseconds timeout = 5000ms);
// One call and its reply, decoded.
base::Result<base::Json> Call(const std::string& socket, const std::string& cmd,
                              const base::Json& args = nullptr,
                              std::chrono::milliseconds timeout = 5000ms);

// kelbosvc in `ns` with the private paths mounted over the daemon's own.
class Daemon {
 public:
  // `wrapper` is put in front of the binary (e.g. setpriv with a reduced capability set);
  // `mounts`, when given, replaces the plan of `paths` (it must include it).
  static base::Result<Daemon> Start(const std::string& binary, const netns_testing::Netns& ns,
                                    const netns_testing::PrivateDaemonPaths& paths,
                                    const std::vector<std::string>& wrapper = {},
                                    const netns_testing::MountPlan* mounts = nullptr);
  Daemon() = default;
  Daemon(Daemon&&) noexcept = default;
  Daemon& operator=(Daemon&&) noexcept = default;

  const std::string& socket() const { return socket_; }
  std::string Log() const;     // vpn2.log
  std::string Output() const;  // standard output and error
  netns_testing::Process& proc() { return proc_; }
  // Waits until `state` is answered on the socket.
  bool WaitReady(std::chrono::milliseconds timeout = 15s);
  // Sends `sig` and waits for the exit; the wait status, or -1 when it did not end in time.
  int Signal(int sig, std::chrono::milliseconds timeout = 20s);

 private:
  netns_testing::Process proc_;
  std::string socket_;
  std::string log_;
  std::string output_;
};

// A client namespace with a physical link "eth0" (198.51.100.2/24) to an edge namespace that
// is its default gateway (198.51.100.1) and holds `api_address` on its loopback, where nothing
// listens: the daemon's calls to the service there are refused at once.
struct ClientNet {
  static base::Result<ClientNet> Create(const std::string& tag,
                                        const std::string& api_address = "203.0.113.10");
  netns_testing::Netns client;
  netns_testing::Netns edge;
};

// The text of `nft list ruleset`, `ip rule` for both families and `ip link` of a namespace:
// what the daemon may change.
std::string NetworkSnapshot(const netns_testing::Netns& ns);

}  // namespace kelbo::daemon_testing
