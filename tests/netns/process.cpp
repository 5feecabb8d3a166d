/*
 * Starts child processes with their own network namespace and mounts, and makes sure they are
 * reaped. The parent creates missing mount points and prepares the data the child needs, then
 * forks; the child joins the namespace, binds its private paths and either execs a program (Spawn)
 * or calls a function (RunForked). A pid stays registered with the emergency cleanup from just
 * after the fork until it has been reaped. Process then owns the pid, and its waiting and stopping
 * all go through Running(), the one place where it reaps.
 */
#include "tests/netns/process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "kelbo-engine/base/exec.h"

namespace kelbo::netns_testing {

namespace {

// Runs in the child between fork and exec: only system calls, no allocation.
bool EnterChildMounts(const std::vector<std::pair<std::string, std::string>>& binds) {
  if (binds.empty()) return true;
  if (::unshare(CLONE_NEWNS) != 0) return false;
  // A new mount namespace inherits shared propagation, so without this step the binds below could
  // spread back to the host.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // The pairs come from a std::map and are sorted by target, so a directory is mounted before a
  // path beneath it; the other way round, the later mount would hide the earlier one.
  for (const auto& [target, source] : binds) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  }
  return true;
}

// Mount points must exist before the child binds over them.
base::Status PrepareTargets(const MountPlan& plan) {
  for (const auto& [target, source] : plan.binds) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0)
      return base::Fail("mounts: source " + source + " is missing");
    std::error_code ec;
    // A bind mount needs both ends to be of the same kind, so the source decides whether a
    // directory or an empty file is made. An existing target file is left untouched.
    if (S_ISDIR(st.st_mode)) {
      std::filesystem::create_directories(target, ec);
    } else if (!std::filesystem::exists(target, ec)) {
      std::filesystem::create_directories(std::filesystem::path(target).parent_path(), ec);
      std::ofstream(target).close();
    }
    if (ec) return base::Fail("mounts: " + target + ": " + ec.message());
  }
  return {};
}

}  // namespace

// ---- PrivateDaemonPaths ----

base::Result<PrivateDaemonPaths> PrivateDaemonPaths::Create() {
  // mkdtemp() writes the final name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/kbt-paths-XXXXXX";
  if (!::mkdtemp(tmpl)) return base::Fail(std::string("mounts: mkdtemp: ") + std::strerror(errno));
  PrivateDaemonPaths p;
  // Set before anything else can fail: on an early return the destructor of `p` then removes the
  // partly built tree.
  p.root_ = tmpl;
  const std::pair<const char*, const char*> dirs[] = {{"/var/lib/kelbo", "var-lib-kelbo"},
                                                      {"/var/log/kelbo", "var-log-kelbo"},
                                                      {"/run/kelbo", "run-kelbo"}};
  for (const auto& [target, leaf] : dirs) {
    std::string src = p.root_ + "/" + leaf;
    if (::mkdir(src.c_str(), 0755) != 0) return base::Fail("mounts: mkdir " + src);
    p.plan_.binds[target] = src;
  }
  std::string resolv = p.root_ + "/resolv.conf";
  std::ofstream(resolv) << "nameserver 192.0.2.53\n";
  p.plan_.binds["/etc/resolv.conf"] = resolv;
  return p;
}

PrivateDaemonPaths::PrivateDaemonPaths(PrivateDaemonPaths&& o) noexcept
    : root_(std::move(o.root_)), plan_(std::move(o.plan_)) {
  // A moved-from string has no guaranteed content; if it still held the path, the destructor of
  // `o` would delete the tree now owned here.
  o.root_.clear();
}

PrivateDaemonPaths& PrivateDaemonPaths::operator=(PrivateDaemonPaths&& o) noexcept {
  if (this != &o) {
    if (!root_.empty()) std::filesystem::remove_all(root_);
    root_ = std::move(o.root_);
    plan_ = std::move(o.plan_);
    o.root_.clear();
  }
  return *this;
}

PrivateDaemonPaths::~PrivateDaemonPaths() {
  if (!root_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

std::string PrivateDaemonPaths::HostPath(const std::string& target) const {
  // Matches whole targets only: "/run/kelbo" is found, "/run/kelbo/x" gives "".
  auto it = plan_.binds.find(target);
  return it == plan_.binds.end() ? "" : it->second;
}

// ---- Process ----

base::Result<Process> Process::Spawn(const std::vector<std::string>& argv, SpawnOptions opts) {
  if (argv.empty()) return base::Fail("process: no command");
  std::string prog = base::LookPath(argv[0]);
  if (prog.empty()) return base::Fail("process: " + argv[0] + " not found");
  if (auto st = PrepareTargets(opts.mounts); !st) return std::unexpected(st.error());

  // Copied before the fork because the child must not allocate: another thread may have held the
  // heap lock at that moment.
  std::vector<std::pair<std::string, std::string>> binds(opts.mounts.binds.begin(),
                                                         opts.mounts.binds.end());
  // The caller's entries replace the defaults of the same name: with a name twice, getenv()
  // finds the first.
  std::vector<std::string> env;
  for (std::string d : {std::string("PATH=") + base::kCommandPath, std::string("HOME=/root"),
                        std::string("LANG=C")}) {
    // The key includes '=', so a caller's "PATHX=1" does not displace the default PATH.
    const std::string key = d.substr(0, d.find('=') + 1);
    bool replaced = false;
    for (const auto& e : opts.env) replaced = replaced || e.rfind(key, 0) == 0;
    if (!replaced) env.push_back(d);
  }
  env.insert(env.end(), opts.env.begin(), opts.env.end());
  // These arrays point into the strings of `argv` and `env`, so neither may change from here until
  // the exec.
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  std::string log = opts.log_path.empty() ? "/dev/null" : opts.log_path;
  // Opened in the parent so that a bad path is an ordinary error. Close-on-exec applies to this
  // descriptor only; the dup2() copies survive the exec.
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return base::Fail("process: open " + log + ": " + std::strerror(errno));
  int nsfd = opts.ns ? opts.ns->fd() : -1;
  int err_pipe[2];
  // Close-on-exec makes this pipe report the exec: success closes the child's end and the parent
  // reads end of file, while failure sends two bytes, the stage and the errno.
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out);
    return base::Fail("process: pipe");
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out);
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    return base::Fail(std::string("process: fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    // The child dies with the thread that started it, so a killed test leaves no process.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The signal mask survives exec, so a signal blocked in the calling thread, SIGTERM for
    // instance, would stay blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Until the exec the child still has the parent's handlers, including the cleanup ones of
    // netns.h, and ignored signals would stay ignored even after it. The calls for SIGKILL and
    // SIGSTOP simply fail.
    for (int sig = 1; sig < 32; ++sig) ::signal(sig, SIG_DFL);
    int code = 0;
    if (nsfd >= 0 && ::setns(nsfd, CLONE_NEWNET) != 0) code = 1;
    if (code == 0 && !EnterChildMounts(binds)) code = 2;
    if (code == 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
      int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, 0);
      ::execve(prog.c_str(), cargv.data(), cenv.data());
      // Reached only when execve() failed, since it does not return on success.
      code = 3;
    }
    int e = errno;
    char msg[2] = {static_cast<char>(code), static_cast<char>(e & 0x7f)};
    (void)!::write(err_pipe[1], msg, sizeof(msg));
    ::_exit(127);
  }
  ::close(out);
  ::close(err_pipe[1]);
  RegisterChild(pid);
  char msg[2] = {};
  // Blocks until the exec succeeds or the child reports failure. The parent's copy of the write
  // end must be closed by now, or end of file would never come.
  ssize_t n = ::read(err_pipe[0], msg, sizeof(msg));
  ::close(err_pipe[0]);
  if (n > 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    UnregisterChild(pid);
    // Indexed by the child's stage code, 1 to 3; a failed setns() with EPERM reads "entering the
    // namespace: Operation not permitted".
    static const char* kStage[] = {"", "entering the namespace", "mounting", "exec"};
    return base::Fail("process: " + argv[0] + ": " + kStage[msg[0] & 3] + ": " +
                      std::strerror(msg[1]));
  }
  Process p;
  p.pid_ = pid;
  p.log_path_ = opts.log_path;
  return p;
}

Process::Process(Process&& o) noexcept
    : pid_(o.pid_), status_(o.status_), log_path_(std::move(o.log_path_)) {
  o.pid_ = -1;
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // The process held so far is stopped and reaped before its pid is overwritten.
    Stop();
    pid_ = o.pid_;
    status_ = o.status_;
    log_path_ = std::move(o.log_path_);
    o.pid_ = -1;
  }
  return *this;
}

Process::~Process() { Stop(); }

bool Process::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  // Once reaped, the pid may be reused by the kernel, so it is unregistered and forgotten here;
  // otherwise a later Stop() or cleanup could signal a stranger.
  if (r == pid_) {
    UnregisterChild(pid_);
    status_ = status;
    pid_ = -1;
    return false;
  }
  return true;
}

// Checks before looking at the clock, so a zero timeout still polls once. `status` is written only
// when the result is true.
bool Process::WaitExit(std::chrono::milliseconds timeout, int* status) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (status) *status = status_;
  return true;
}

// Returns the raw wait status: death by SIGTERM gives 15, exit code 1 gives 256. A repeated call
// returns the stored value.
int Process::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return status_;
  ::kill(pid_, SIGTERM);
  if (!WaitExit(grace)) {
    ::kill(pid_, SIGKILL);
    WaitExit(std::chrono::seconds(10));
  }
  return status_;
}

long Process::RssKiB() const {
  if (pid_ <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // strtol() skips the blanks after the six-character label and stops at the unit: "VmRSS:  5120
    // kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

std::string Process::Log() const {
  if (log_path_.empty()) return "";
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- RunForked ----

base::Result<int> RunForked(const Netns* ns, const MountPlan& mounts,
                            const std::function<int()>& fn, std::chrono::milliseconds timeout) {
  if (auto st = PrepareTargets(mounts); !st) return std::unexpected(st.error());
  std::vector<std::pair<std::string, std::string>> binds(mounts.binds.begin(), mounts.binds.end());
  int nsfd = ns ? ns->fd() : -1;
  pid_t pid = ::fork();
  if (pid < 0) return base::Fail(std::string("process: fork: ") + std::strerror(errno));
  // The child leaves through _exit(), so exit handlers inherited from the parent do not run in it.
  // Only the low 8 bits of fn's value survive: 256 becomes 0.
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // 125 and 126 are reserved for setup failures, so `fn` must not return them.
    if (nsfd >= 0 && ::setns(nsfd, CLONE_NEWNET) != 0) ::_exit(125);
    if (!EnterChildMounts(binds)) ::_exit(126);
    ::_exit(fn() & 0xff);
  }
  RegisterChild(pid);
  auto until = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      UnregisterChild(pid);
      return base::Fail("process: forked child timed out");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  UnregisterChild(pid);
  // A child killed by SIGSEGV (11) gives 139.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  int code = WEXITSTATUS(status);
  if (code == 125) return base::Fail("process: forked child could not enter the namespace");
  if (code == 126) return base::Fail("process: forked child could not mount its private paths");
  return code;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so `cond` runs at least once even with a zero timeout. A slow
    // `cond` is not interrupted and can overrun the timeout.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace kelbo::netns_testing
