/*
 * Creates, links, enters and removes Linux network namespaces, using the `ip` tool for setup and
 * setns to move threads. A namespace goes into a fixed registry before it is made and leaves it
 * after it is removed, and child pids have a similar table. The first Create installs signal
 * handlers and an exit hook that clean up from these tables, then sweeps namespaces whose owner
 * has died. Ownership rests on the pid inside each name. ScopedNetns moves the current thread for
 * a scope, while NsThread runs a function on a new thread.
 */
#include "tests/netns/netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "kelbo-engine/base/context.h"
#include "kelbo-engine/base/exec.h"

namespace kelbo::netns_testing {

namespace {

constexpr const char* kNetnsDir = "/run/netns";

// The emergency registry is read from signal handlers, so it is plain fixed storage with an
// atomic "in use" flag per slot; the text is written before the flag is raised.
constexpr size_t kMaxNamespaces = 128;
constexpr size_t kMaxChildren = 256;
constexpr size_t kMaxName = 96;

struct NsSlot {
  std::atomic<bool> used{false};
  // Room for "/run/netns/" (11 characters), a name of up to 96 and the final zero: 108 of 112
  // bytes.
  char path[kMaxName + 16] = {};
};
struct ChildSlot {
  // 0 marks a free slot.
  std::atomic<pid_t> pid{0};
};

std::array<NsSlot, kMaxNamespaces> g_ns;
std::array<ChildSlot, kMaxChildren> g_children;
std::mutex g_slots_mu;  // serialises slot claims among normal threads (never in handlers)
std::atomic<int> g_counter{0};

// Runs in signal handlers as well as at exit, so it keeps to atomics and plain system calls: no
// locks, no allocation, no `ip`. Clearing the flag makes a second run pass over the slot.
void EmergencyCleanup() {
  for (auto& c : g_children) {
    pid_t p = c.pid.load();
    if (p > 0) ::kill(p, SIGKILL);
  }
  for (auto& s : g_ns) {
    if (s.used.load()) {
      ::umount2(s.path, MNT_DETACH);
      ::unlink(s.path);
      s.used.store(false);
    }
  }
}

void OnFatalSignal(int sig) {
  // The default action is restored and the signal raised again afterwards, so that the parent
  // still sees a death by this signal. It stays blocked until the handler returns and takes effect
  // then.
  EmergencyCleanup();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void InstallHandlersOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
      struct sigaction sa {};
      struct sigaction old {};
      ::sigaction(sig, nullptr, &old);
      // Leave a handler that someone else installed (a sanitizer, a debugger) in place.
      if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) continue;
      // A signal that the parent chose to ignore, as nohup does with SIGHUP, stays ignored.
      if (old.sa_handler == SIG_IGN) continue;
      sa.sa_handler = OnFatalSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESETHAND;
      ::sigaction(sig, &sa, nullptr);
    }
    std::atexit(EmergencyCleanup);
    SweepStale();
  });
}

void RegisterNamespace(const std::string& name) {
  std::lock_guard lock(g_slots_mu);
  // If all 128 slots are taken the name is not recorded, and the emergency cleanup will not know
  // of it; Remove still deletes it.
  for (auto& s : g_ns) {
    if (!s.used.load()) {
      std::string path = std::string(kNetnsDir) + "/" + name;
      std::snprintf(s.path, sizeof(s.path), "%s", path.c_str());
      s.used.store(true);
      return;
    }
  }
}

void UnregisterNamespace(const std::string& name) {
  std::lock_guard lock(g_slots_mu);
  std::string path = std::string(kNetnsDir) + "/" + name;
  for (auto& s : g_ns) {
    if (s.used.load() && path == s.path) {
      s.used.store(false);
      return;
    }
  }
}

// The pid inside "kbt<pid>-...", or -1.
pid_t OwnerOf(const std::string& name) {
  std::string prefix = kNamePrefix;
  // "kbt4321-0-a" gives 4321, while "kbt-x" (no digits) and "kbt12a-0" (a letter) give -1.
  if (name.rfind(prefix, 0) != 0) return -1;
  size_t dash = name.find('-', prefix.size());
  if (dash == std::string::npos || dash == prefix.size()) return -1;
  pid_t pid = 0;
  for (size_t i = prefix.size(); i < dash; ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    pid = pid * 10 + (name[i] - '0');
    // Checked after each digit, so the number stops growing long before it could overflow.
    if (pid > 1 << 23) return -1;
  }
  return pid;
}

}  // namespace

base::Result<std::string> HostCommand(const std::vector<std::string>& argv,
                                      const std::string& stdin_text) {
  // The limit keeps a hanging command from blocking a test run forever.
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(60));
  return base::RunCommand(ctx, argv, stdin_text);
}

bool Available() {
  if (::geteuid() != 0) return false;
  if (base::LookPath("ip").empty()) return false;
  ::mkdir(kNetnsDir, 0755);
  // The mkdir result is ignored, as the directory often exists already; this check decides.
  return ::access(kNetnsDir, W_OK) == 0;
}

void SweepStale() {
  DIR* d = ::opendir(kNetnsDir);
  if (!d) return;
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    pid_t owner = OwnerOf(name);
    if (owner <= 0 || owner == ::getpid()) continue;
    // Signal 0 delivers nothing and only tests whether the pid exists. EPERM means that it does,
    // but belongs to another user.
    if (::kill(owner, 0) == 0 || errno == EPERM) continue;
    // Names are collected first, so that no entry is deleted while the directory is being read.
    stale.push_back(name);
  }
  ::closedir(d);
  for (const auto& name : stale) (void)HostCommand({"ip", "netns", "del", name});
}

std::string UniqueIfName(const std::string& prefix) {
  // The full pid keeps names apart across concurrent test processes; a 3-letter prefix, 7
  // digits and a counter below 1000 fit the 15 characters a link name may have.
  std::string s =
      prefix.substr(0, 3) + std::to_string(::getpid()) + "x" + std::to_string(g_counter++ % 1000);
  return s;
}

void RegisterChild(pid_t pid) {
  for (auto& c : g_children) {
    // Reset for each slot, because a failed exchange stores the slot's current value in it. The
    // exchange claims a slot without the mutex.
    pid_t zero = 0;
    if (c.pid.compare_exchange_strong(zero, pid)) return;
  }
}

void UnregisterChild(pid_t pid) {
  for (auto& c : g_children) {
    pid_t p = pid;
    if (c.pid.compare_exchange_strong(p, 0)) return;
  }
}

base::Result<Netns> Netns::Create(const std::string& tag) {
  InstallHandlersOnce();
  Netns ns;
  std::string name = std::string(kNamePrefix) + std::to_string(::getpid()) + "-" +
                     std::to_string(g_counter++) + "-" + tag;
  // Cut to what a registry slot holds. Only the end of the tag is lost, as the pid and the counter
  // come first.
  if (name.size() > kMaxName) name.resize(kMaxName);
  // Registered before it exists, so that a signal arriving during `ip netns add` still
  // finds it.
  RegisterNamespace(name);
  if (auto r = HostCommand({"ip", "netns", "add", name}); !r) {
    UnregisterNamespace(name);
    return std::unexpected(r.error().Wrap("netns"));
  }
  // From here on the destructor removes the namespace, so the error returns below need no cleanup
  // of their own.
  ns.name_ = name;
  ns.fd_ = ::open((std::string(kNetnsDir) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (ns.fd_ < 0) return base::Fail("netns: open " + name + ": " + std::strerror(errno));
  if (auto r = ns.Ip({"link", "set", "lo", "up"}); !r) return std::unexpected(r.error());
  return ns;
}

Netns::Netns(Netns&& o) noexcept : name_(std::move(o.name_)), fd_(o.fd_) {
  // The emptied source has nothing left to remove when it is destroyed.
  o.name_.clear();
  o.fd_ = -1;
}

Netns& Netns::operator=(Netns&& o) noexcept {
  // Without this test a self-move would delete the namespace it should keep.
  if (this != &o) {
    (void)Remove();
    name_ = std::move(o.name_);
    fd_ = o.fd_;
    o.name_.clear();
    o.fd_ = -1;
  }
  return *this;
}

Netns::~Netns() { (void)Remove(); }

base::Status Netns::Remove() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (name_.empty()) return {};
  std::string name = std::move(name_);
  // Cleared before the delete is tried, so a second call, such as the destructor's after an
  // explicit Remove, returns at once even if the first one failed.
  name_.clear();
  auto r = HostCommand({"ip", "netns", "del", name});
  if (!r) {
    // `ip` may be gone or failing; the mount and the file are all there is to undo.
    std::string path = std::string(kNetnsDir) + "/" + name;
    ::umount2(path.c_str(), MNT_DETACH);
    ::unlink(path.c_str());
  }
  // Only now, so that a signal during the delete still finds the entry.
  UnregisterNamespace(name);
  if (!r) return std::unexpected(r.error());
  return {};
}

base::Result<std::string> Netns::Exec(const std::vector<std::string>& argv,
                                      const std::string& stdin_text) const {
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return HostCommand(full, stdin_text);
}

base::Result<std::string> Netns::Ip(const std::vector<std::string>& args) const {
  // With `-n` it is `ip` itself that switches namespace, whereas Exec goes through `ip netns exec`
  // to run any program inside.
  std::vector<std::string> full = {"ip", "-n", name_};
  full.insert(full.end(), args.begin(), args.end());
  return HostCommand(full);
}

ScopedNetns::ScopedNetns(const Netns& ns) {
  // Namespaces belong to threads: /proc/self would give the main thread's, which may differ. For
  // the same reason the object must be destroyed on the thread that made it.
  saved_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (saved_ < 0) return;
  ok_ = ::setns(ns.fd(), CLONE_NEWNET) == 0;
}

ScopedNetns::~ScopedNetns() {
  if (saved_ >= 0) {
    if (ok_) (void)::setns(saved_, CLONE_NEWNET);
    ::close(saved_);
  }
}

NsThread::NsThread(const Netns& ns, std::function<void()> fn) {
  // The thread gets its own descriptor, so it can still enter if the Netns object closes its own
  // first.
  int fd = ::dup(ns.fd());
  t_ = std::thread([fd, fn = std::move(fn)] {
    bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    // A thread left in the host namespace must not run test traffic.
    if (ok) fn();
  });
}

NsThread::~NsThread() { Join(); }

void NsThread::Join() {
  // Lets the destructor follow an explicit Join without harm.
  if (t_.joinable()) t_.join();
}

base::Status ConnectVeth(const Netns& a, const Netns& b, const VethSpec& spec) {
  // A temporary unique name keeps the pair from clashing in the host namespace, where
  // `ip link add` creates it before moving each end.
  std::string ta = UniqueIfName("kva");
  std::string tb = UniqueIfName("kvb");
  auto r = HostCommand({"ip", "link", "add", ta, "netns", a.name(), "type", "veth", "peer", "name",
                        tb, "netns", b.name()});
  if (!r) return std::unexpected(r.error().Wrap("netns: veth"));
  struct End {
    const Netns& ns;
    std::string tmp, name, addr;
  };
  for (const End& e :
       {End{a, ta, spec.name_a, spec.addr_a}, End{b, tb, spec.name_b, spec.addr_b}}) {
    // The commands below use the final name, so the rename comes first. After an early error
    // return the pair lives on until one of its namespaces goes, which destroys both ends.
    if (auto x = e.ns.Ip({"link", "set", e.tmp, "name", e.name}); !x)
      return std::unexpected(x.error());
    // An mtu of 0 keeps the kernel's default, and an empty address leaves the link without one.
    if (spec.mtu > 0) {
      if (auto x = e.ns.Ip({"link", "set", e.name, "mtu", std::to_string(spec.mtu)}); !x) {
        return std::unexpected(x.error());
      }
    }
    if (!e.addr.empty()) {
      if (auto x = e.ns.Ip({"addr", "add", e.addr, "dev", e.name}); !x)
        return std::unexpected(x.error());
    }
    if (auto x = e.ns.Ip({"link", "set", e.name, "up"}); !x) return std::unexpected(x.error());
  }
  return {};
}

}  // namespace kelbo::netns_testing
