/*
 * Speaks the daemon's line protocol over Unix sockets and prepares the processes and namespaces in
 * which its tests run. Call builds a JSON request and hands it to CallLine, which opens a Conn,
 * sends one line and reads one line back; Daemon::WaitReady probes the daemon by the same route.
 * AsUser runs a function in a forked child under another uid and keeps that child alive, with its
 * open descriptors, until it is released; FloodAsUser uses this to hold many connections. A
 * typical test creates a ClientNet, starts a Daemon in its client side, waits until it is ready,
 * and compares NetworkSnapshot texts taken before and after.
 */
#include "tests/daemon_netns/daemon_client.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "kelbo-engine/base/files.h"

namespace kelbo::daemon_testing {

using Steady = std::chrono::steady_clock;

base::Result<Conn> Conn::Open(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and at most size minus one bytes are copied, so the path always ends in
  // a null byte.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first because close may overwrite errno before the message is built.
    int err = errno;
    ::close(fd);
    return base::Fail("connect " + path + ": " + std::strerror(err));
  }
  Conn c;
  c.fd_ = fd;
  return c;
}

// Closes the connection held so far before taking over the other one, so assigning an empty Conn
// is a way to hang up. The source is left with -1, which keeps its destructor from closing the
// same descriptor again.
Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    buf_ = std::move(o.buf_);
    o.fd_ = -1;
  }
  return *this;
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status Conn::Send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // One send may take just part of the bytes, so the loop goes on from off. MSG_NOSIGNAL turns a
    // peer that has hung up into an error return; otherwise SIGPIPE would end the whole test
    // program.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail(std::string("send: ") + std::strerror(errno));
    off += static_cast<size_t>(n);
  }
  return {};
}

// Looks in the buffer before it looks at the clock, so a line that has already arrived is returned
// even with a zero timeout. If one read brings "a\nb\nc", this call returns "a", the next returns
// "b" without touching the socket, and "c" stays buffered until its newline comes. When the stream
// ends first, the unfinished text is not returned.
base::Result<std::string> Conn::ReadLine(std::chrono::milliseconds timeout) {
  const auto until = Steady::now() + timeout;
  for (;;) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    // Computed afresh on each round, so interruptions and partial lines do not extend the
    // deadline. The cast drops fractions: with 0.4 ms left the count is 0 and the call times out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now());
    if (left.count() <= 0) return base::Fail("read: timed out");
    pollfd p{fd_, POLLIN, 0};
    int pr = ::poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    // On a poll timeout the next round finds no time left and returns the error from there.
    if (pr <= 0) continue;
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return base::Fail("read: end of stream");
    if (n < 0) return base::Fail(std::string("read: ") + std::strerror(errno));
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

// Reads and buffers whatever still arrives until the stream ends or fails. A false result means
// that the deadline passed with the connection still open.
bool Conn::WaitClosed(std::chrono::milliseconds timeout, std::string* rest) {
  const auto until = Steady::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int pr = ::poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) continue;
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      buf_.append(chunk, static_cast<size_t>(n));
      continue;
    }
    // This is the entire buffer, so it also holds text that earlier ReadLine calls received but
    // did not hand out.
    if (rest) *rest = buf_;
    return true;  // end of stream, or reset by the daemon
  }
}

base::Result<AsUser> AsUser::Run(uid_t uid, const std::function<int()>& fn,
                                 std::chrono::milliseconds timeout) {
  // Two pipes tie parent and child together: over done the child sends one byte holding fn's
  // result, and hold keeps the child waiting until the parent closes its end. Close-on-exec keeps
  // both out of programs started later by exec.
  int done[2], hold[2];
  if (::pipe2(done, O_CLOEXEC) != 0)
    return base::Fail("pipe: " + std::string(std::strerror(errno)));
  if (::pipe2(hold, O_CLOEXEC) != 0) {
    ::close(done[0]);
    ::close(done[1]);
    return base::Fail("pipe: " + std::string(std::strerror(errno)));
  }
  pid_t pid = ::fork();
  if (pid < 0) return base::Fail("fork: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Only its own pipe ends: a hold end of another attacker kept open here would keep that
    // one from ever being released.
    const int keep_done = done[1], keep_hold = hold[0];
    for (int fd = 3, top = static_cast<int>(::sysconf(_SC_OPEN_MAX)); fd < top; ++fd) {
      if (fd != keep_done && fd != keep_hold) ::close(fd);
    }
    // Room for every connection the attacker opens; the limit is raised while still root.
    rlimit lim{8192, 8192};
    ::setrlimit(RLIMIT_NOFILE, &lim);
    // The order matters: groups and gid must change while the process is still root, because after
    // setresuid it no longer has the right to. Setting the real, effective and saved ids leaves no
    // way back to root.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0 || ::geteuid() != uid) {
      ::_exit(124);
    }
    // Only the low byte survives, so fn's result should lie between 0 and 255: 256 would arrive as
    // 0, and -1 as 255.
    unsigned char r = static_cast<unsigned char>(fn() & 0xff);
    [[maybe_unused]] auto w = ::write(done[1], &r, 1);
    char c;
    // Nothing is ever written to this pipe. The read returns 0 once the parent's end is closed,
    // and until then the child's open descriptors stay open.
    while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(done[1]);
  ::close(hold[0]);
  // From here the object owns the child, so the failure return below also kills and reaps it
  // through the destructor.
  AsUser a;
  a.pid_ = pid;
  a.hold_fd_ = hold[1];
  pollfd p{done[0], POLLIN, 0};
  int pr = ::poll(&p, 1, static_cast<int>(timeout.count()));
  unsigned char r = 0;
  // A child that exits before reporting, for instance with 124 because it could not change its
  // ids, closes its end of the pipe. The read then gives 0 bytes, which counts as not finished.
  ssize_t n = pr == 1 ? ::read(done[0], &r, 1) : -1;
  ::close(done[0]);
  if (n != 1) return base::Fail("the child as uid " + std::to_string(uid) + " did not finish");
  a.result_ = r;
  return a;
}

AsUser::AsUser(AsUser&& o) noexcept : pid_(o.pid_), hold_fd_(o.hold_fd_), result_(o.result_) {
  o.pid_ = -1;
  o.hold_fd_ = -1;
}

AsUser& AsUser::operator=(AsUser&& o) noexcept {
  if (this != &o) {
    // Ends the child held so far; overwriting pid_ without this would leave it running with nobody
    // to reap it.
    Release();
    pid_ = o.pid_;
    hold_fd_ = o.hold_fd_;
    result_ = o.result_;
    o.pid_ = -1;
    o.hold_fd_ = -1;
  }
  return *this;
}

AsUser::~AsUser() { Release(); }

// May be called repeatedly: both members go back to -1, so a later call, such as the destructor's,
// does nothing.
void AsUser::Release() {
  if (hold_fd_ >= 0) ::close(hold_fd_);
  hold_fd_ = -1;
  if (pid_ > 0) {
    // A child still blocked on the daemon (a connect that is never accepted) ends all the same.
    ::kill(pid_, SIGKILL);
    int status;
    // Waiting until the child is reaped means that its descriptors are closed by the time Release
    // returns.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

base::Result<AsUser> FloodAsUser(uid_t uid, const std::string& socket, int subscriptions,
                                 int silent) {
  return AsUser::Run(uid, [&] {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    const std::string subscribe = "{\"cmd\":\"subscribe\"}\n";
    // A full backlog is waited out briefly; a daemon that stopped accepting altogether must
    // not stop the flood from ending. What is opened stays open until the child is released.
    int stuck = 0;
    for (int i = 0; i < subscriptions + silent && stuck < 20; ++i) {
      // On a non-blocking Unix socket, connect reports a full backlog as EAGAIN at once instead of
      // sleeping, which is what makes the bounded retry below possible.
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd < 0) return 1;
      int tries = 0;
      while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
             errno == EAGAIN && ++tries < 100) {
        ::usleep(1000);
      }
      // A connection gives up after 100 attempts about 1 ms apart, roughly 0.1 s. Twenty such
      // failures in a row end the loop after about 2 s, well inside the default 20 s of
      // AsUser::Run; a success in between sets the count back to 0.
      if (tries >= 100) {
        ++stuck;
        continue;
      }
      stuck = 0;
      // The first connections subscribe and the rest stay silent: with 3 and 2, indexes 0 to 2
      // send the line while 3 and 4 send nothing.
      if (i < subscriptions) (void)::send(fd, subscribe.data(), subscribe.size(), MSG_NOSIGNAL);
    }
    return 0;
  });
}

base::Result<std::string> CallLine(const std::string& socket, const std::string& line,
                                   std::chrono::milliseconds timeout) {
  auto c = Conn::Open(socket);
  if (!c) return std::unexpected(c.error());
  if (auto st = c->Send(line + "\n"); !st) return std::unexpected(st.error());
  // The timeout covers just the wait for the reply, not connecting or sending. The connection
  // closes on return, so each call uses a new one.
  return c->ReadLine(timeout);
}

base::Result<base::Json> Call(const std::string& socket, const std::string& cmd,
                              const base::Json& args, std::chrono::milliseconds timeout) {
  base::Json call = {{"cmd", cmd}};
  // A null args is left out altogether, so a plain call is sent as {"cmd":"state"}.
  if (!args.is_null()) call["args"] = args;
  auto line = CallLine(socket, call.dump(), timeout);
  if (!line) return std::unexpected(line.error());
  auto j = base::ParseJson(*line);
  if (!j) return base::Fail("reply is not JSON: " + *line);
  // A reply with "ok":false is still a successful result here; an error means that no JSON reply
  // came, and callers check "ok" themselves.
  return *j;
}

base::Result<Daemon> Daemon::Start(const std::string& binary, const netns_testing::Netns& ns,
                                   const netns_testing::PrivateDaemonPaths& paths,
                                   const std::vector<std::string>& wrapper,
                                   const netns_testing::MountPlan* mounts) {
  Daemon d;
  // The daemon uses /run/kelbo inside its own mounts. The test sits outside them and has to reach
  // the same socket and log through their host paths.
  d.socket_ = paths.HostPath("/run/kelbo") + "/vpn2.sock";
  d.log_ = paths.HostPath("/var/log/kelbo") + "/vpn2.log";
  d.output_ = paths.root() + "/kelbosvc.out";
  // The wrapper comes first, so its last argument is followed by the binary, which the wrapper is
  // expected to execute.
  std::vector<std::string> argv = wrapper;
  argv.push_back(binary);
  netns_testing::SpawnOptions opts;
  opts.ns = &ns;
  opts.mounts = mounts ? *mounts : paths.plan();
  opts.log_path = d.output_;
  auto p = netns_testing::Process::Spawn(argv, opts);
  if (!p) return std::unexpected(p.error());
  d.proc_ = std::move(*p);
  // The process has been spawned but may not be listening yet; call WaitReady before using the
  // socket.
  return d;
}

std::string Daemon::Log() const {
  auto text = base::ReadFile(log_);
  // A log that does not exist yet reads as empty, so tests can poll for a line from the moment the
  // daemon is spawned.
  return text ? *text : "";
}

std::string Daemon::Output() const {
  auto text = base::ReadFile(output_);
  return text ? *text : "";
}

bool Daemon::WaitReady(std::chrono::milliseconds timeout) {
  return netns_testing::WaitFor(
      [&] {
        // Each probe makes its own connection and waits at most 1 s for the reply. While the
        // socket does not exist yet the connect fails, which counts as not ready.
        auto r = CallLine(socket_, R"({"cmd":"state"})", 1000ms);
        return r && r->starts_with(R"({"ok":true)");
      },
      timeout);
}

int Daemon::Signal(int sig, std::chrono::milliseconds timeout) {
  // The guard matters because kill treats 0 and negative numbers as process groups, or as all
  // processes.
  if (proc_.pid() > 0) ::kill(proc_.pid(), sig);
  int status = -1;
  if (!proc_.WaitExit(timeout, &status)) return -1;
  // This is the raw wait status, not the exit code: exit 0 gives 0, exit 1 gives 256, and a death
  // by SIGKILL gives 9, which equals SIGKILL itself.
  return status;
}

base::Result<ClientNet> ClientNet::Create(const std::string& tag, const std::string& api_address) {
  ClientNet n;
  auto client = netns_testing::Netns::Create(tag + "c");
  if (!client) return std::unexpected(client.error());
  auto edge = netns_testing::Netns::Create(tag + "e");
  if (!edge) return std::unexpected(edge.error());
  n.client = std::move(*client);
  n.edge = std::move(*edge);
  netns_testing::VethSpec spec =
      netns_testing::VethSpec::Addresses("198.51.100.2/24", "198.51.100.1/24");
  // Both ends can carry the same name because they live in different namespaces.
  spec.name_a = "eth0";
  spec.name_b = "eth0";
  if (auto st = netns_testing::ConnectVeth(n.client, n.edge, spec); !st) {
    return std::unexpected(st.error());
  }
  if (auto r = n.client.Ip({"-4", "route", "add", "default", "via", "198.51.100.1"}); !r) {
    return std::unexpected(r.error());
  }
  // The client has no specific route to this address, so its packets go to the default gateway,
  // which is the edge, and are delivered locally there.
  if (auto r = n.edge.Ip({"addr", "add", api_address + "/32", "dev", "lo"}); !r) {
    return std::unexpected(r.error());
  }
  // The edge sends back through the client whatever it has no nearer route for, so replies to
  // other source addresses return the same way.
  if (auto r = n.edge.Ip({"-4", "route", "add", "default", "via", "198.51.100.2"}); !r) {
    return std::unexpected(r.error());
  }
  return n;
}

// Joins the commands' output in a fixed order, each part under its command line, so that two
// snapshots can be compared as plain strings and a difference can be traced to its command.
std::string NetworkSnapshot(const netns_testing::Netns& ns) {
  std::string out;
  for (const std::vector<std::string>& argv :
       std::vector<std::vector<std::string>>{{"nft", "list", "ruleset"},
                                             {"ip", "-4", "rule"},
                                             {"ip", "-6", "rule"},
                                             {"ip", "-4", "route", "show", "table", "all"},
                                             {"ip", "-o", "link"}}) {
    auto r = ns.Exec(argv);
    out += "$";
    for (const auto& a : argv) out += " " + a;
    // A failing command puts its error text into the snapshot instead of stopping it, so a failure
    // on one side alone shows up as a difference.
    std::string text = r ? *r : "error: " + r.error().message();
    // `ip` names a veth's peer namespace by asking for its id, and says so on stderr when that
    // namespace's id changes under it (another test creating or removing namespaces at the
    // same moment): a remark about the name, not a change in this namespace's state.
    static constexpr std::string_view kPeerRemark = "Error: Peer netns reference is invalid.\n";
    for (size_t at; (at = text.find(kPeerRemark)) != std::string::npos;) {
      text.erase(at, kPeerRemark.size());
    }
    out += "\n" + text + "\n";
  }
  return out;
}

}  // namespace kelbo::daemon_testing
