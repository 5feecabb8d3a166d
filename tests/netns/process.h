// A child process started inside a network namespace (and, when asked, a private mount
// namespace), stopped by its destructor and by the emergency cleanup of netns.h.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "kelbo-engine/base/error.h"
#include "tests/netns/netns.h"

namespace kelbo::netns_testing {

// A private view of the daemon's paths for a child process: each entry bind-mounts a host
// directory or file (made by the test) over a system path, in a mount namespace of the
// child's own, so that the child may write /etc/resolv.conf or /var/lib/kelbo freely.
struct MountPlan {
  // target path -> source path. Directories and files; the target must exist (directories
  // under /var/lib, /var/log and /run are created when missing).
  std::map<std::string, std::string> binds;
  bool empty() const { return binds.empty(); }
};

// A temporary directory tree with one source per daemon path, and the plan that mounts
// them: /etc/resolv.conf (a file with "nameserver 192.0.2.53"), /var/lib/kelbo,
// /var/log/kelbo and /run/kelbo. Removed by the destructor.
class PrivateDaemonPaths {
 public:
  static base::Result<PrivateDaemonPaths> Create();
  PrivateDaemonPaths() = default;
  PrivateDaemonPaths(PrivateDaemonPaths&&) noexcept;
  PrivateDaemonPaths& operator=(PrivateDaemonPaths&&) noexcept;
  ~PrivateDaemonPaths();

  const MountPlan& plan() const { return plan_; }
  // Where the child's view of `target` lives on the host (empty for an unknown target).
  std::string HostPath(const std::string& target) const;
  const std::string& root() const { return root_; }

 private:
  std::string root_;
  MountPlan plan_;
};

struct SpawnOptions {
  const Netns* ns = nullptr;  // nullptr: the caller's namespace
  MountPlan mounts;
  std::vector<std::string> env;  // "KEY=value" added to a minimal environment, replacing its own
  std::string log_path;          // stdout and stderr go here; empty: /dev/null
};

class Process {
 public:
  // argv[0] is looked up on the fixed command path unless it holds a slash.
  static base::Result<Process> Spawn(const std::vector<std::string>& argv, SpawnOptions opts = {});

  Process() = default;
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  bool Running();
  // SIGTERM, then SIGKILL after `grace`; returns the wait status (or -1).
  int Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
  // Waits up to `timeout` for the process to end by itself; true when it did.
  bool WaitExit(std::chrono::milliseconds timeout, int* status = nullptr);
  // The resident set size in KiB from /proc/<pid>/status (0 when unknown).
  long RssKiB() const;
  const std::string& log_path() const { return log_path_; }
  std::string Log() const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string log_path_;
};

// Forks a child that enters `ns` (and `mounts`, when given) and runs `fn` there; returns
// fn's value as the exit status (or 128 + signal). For in-process code that needs its own
// mount namespace, which a multi-threaded process cannot unshare.
base::Result<int> RunForked(const Netns* ns, const MountPlan& mounts,
                            const std::function<int()>& fn,
                            std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Polls `cond` every 20 ms until it holds or `timeout` passes.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

}  // namespace kelbo::netns_testing
