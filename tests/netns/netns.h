// Throwaway network namespaces for tests that change network state.
//
// Every namespace is named "kbt<pid>-<n>-<tag>" so that concurrent test binaries never
// collide and a later run can sweep what a crashed run left behind (a name whose pid no
// longer lives). Namespaces and the processes started in them are registered process-wide:
// the destructor removes them, and SIGINT/SIGTERM/SIGABRT/SIGSEGV handlers and an exit hook
// remove whatever is still registered before the process dies.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kelbo-engine/base/error.h"

namespace kelbo::netns_testing {

// The only address blocks test traffic may use.
inline constexpr const char* kNetA = "192.0.2";     // 192.0.2.0/24
inline constexpr const char* kNetB = "198.51.100";  // 198.51.100.0/24
inline constexpr const char* kNetC = "203.0.113";   // 203.0.113.0/24
inline constexpr const char* kNetCgn = "100.64";    // 100.64.0.0/10

// Prefix of every namespace this library makes.
inline constexpr const char* kNamePrefix = "kbt";

// True when the caller may create namespaces (root, /run/netns writable, `ip` present).
// Tests skip themselves when this is false.
bool Available();

// Removes namespaces with our prefix whose creating process is gone. Runs once
// automatically before the first namespace of a process is made.
void SweepStale();

// Runs `argv` (searched on the fixed command path) and returns its trimmed combined output.
base::Result<std::string> HostCommand(const std::vector<std::string>& argv,
                                      const std::string& stdin_text = "");

class Netns {
 public:
  // Creates a namespace with loopback up.
  static base::Result<Netns> Create(const std::string& tag);

  Netns() = default;
  Netns(Netns&&) noexcept;
  Netns& operator=(Netns&&) noexcept;
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  ~Netns();

  const std::string& name() const { return name_; }
  bool valid() const { return !name_.empty(); }
  // An O_RDONLY descriptor of the namespace (owned by this object).
  int fd() const { return fd_; }

  // `ip netns exec <name> argv...`; returns the trimmed combined output.
  base::Result<std::string> Exec(const std::vector<std::string>& argv,
                                 const std::string& stdin_text = "") const;
  // `ip -n <name> args...`.
  base::Result<std::string> Ip(const std::vector<std::string>& args) const;

  // Deletes the namespace now (kills nothing: stop processes first). Idempotent.
  base::Status Remove();

 private:
  std::string name_;
  int fd_ = -1;
};

// Moves the calling thread into `ns` for the scope's life and back afterwards. Threads,
// sockets and TUN devices created meanwhile belong to `ns`.
class ScopedNetns {
 public:
  explicit ScopedNetns(const Netns& ns);
  ~ScopedNetns();
  ScopedNetns(const ScopedNetns&) = delete;
  ScopedNetns& operator=(const ScopedNetns&) = delete;
  bool ok() const { return ok_; }

 private:
  int saved_ = -1;
  bool ok_ = false;
};

// A thread that runs `fn` inside `ns`. Joined by the destructor.
class NsThread {
 public:
  NsThread(const Netns& ns, std::function<void()> fn);
  ~NsThread();
  NsThread(const NsThread&) = delete;
  NsThread& operator=(const NsThread&) = delete;
  void Join();

 private:
  std::thread t_;
};

// A veth pair between two namespaces with an address on each end. Removed with either
// namespace; Remove() deletes it earlier.
struct VethSpec {
  std::string name_a = "veth0";
  std::string name_b = "veth0";
  std::string addr_a;  // "192.0.2.1/24"; empty: no address
  std::string addr_b;
  int mtu = 0;  // 0: the kernel's default

  static VethSpec Addresses(std::string a, std::string b) {
    VethSpec s;
    s.addr_a = std::move(a);
    s.addr_b = std::move(b);
    return s;
  }
};
base::Status ConnectVeth(const Netns& a, const Netns& b, const VethSpec& spec);

// Registry hooks used by Process: a child pid that the emergency cleanup must kill.
void RegisterChild(pid_t pid);
void UnregisterChild(pid_t pid);

// A link name unique on the machine: the first 3 letters of `prefix`, the pid, "x" and a
// counter (fits IFNAMSIZ).
std::string UniqueIfName(const std::string& prefix);

}  // namespace kelbo::netns_testing
