// The application's copy of the daemon's log on a machine shared with other local users: a
// neighbour who takes the copy's name in the shared temporary directory first, or who plants a
// folder where the copy would go, neither breaks the export nor gets to read the copy. Both
// users are real unprivileged uids; the copy is made by the probe program under the victim's.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kelbo/tunnel_client/testing/fake_daemon.h"
#include "tests/prerequisite.h"

namespace kelbo::tunnel_client {
namespace {

namespace fs = std::filesystem;
using testing::FakeDaemon;

// Unprivileged uids of no account on the machine: the user who shares the logs and a neighbour.
constexpr uid_t kVictim = 61731;
constexpr uid_t kNeighbour = 61732;
constexpr const char* kTail = "daemon line 1\ndaemon line 2\n";

void BecomeOrDie(uid_t uid) {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
      ::setresuid(uid, uid, uid) != 0) {
    ::_exit(126);
  }
}

// Runs `step` in a child under `uid` and answers its exit status.
template <class Step>
int AsUser(uid_t uid, Step step) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    BecomeOrDie(uid);
    ::_exit(step());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct ProbeRun {
  int status = -1;
  std::string out;
};

// The probe under `uid` with exactly the environment `env`.
ProbeRun RunProbeAs(uid_t uid, const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& env) {
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    BecomeOrDie(uid);
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ProbeRun run;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) run.out.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
  return run;
}

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogCopyOtherUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) KELBO_SKIP_WITHOUT("needs root to act as two other users");
    char tmpl[] = "/tmp/kelbo-log-copy-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::permissions(root_, fs::perms(0755));
    // The shared temporary directory as /tmp is: everyone writes, the sticky bit guards names.
    shared_ = root_ / "tmp";
    fs::create_directory(shared_);
    ::chmod(shared_.c_str(), 01777);
    for (const char* d : {"run", "home"}) {
      fs::create_directory(root_ / d);
      ASSERT_EQ(::chown((root_ / d).c_str(), kVictim, kVictim), 0);
      ::chmod((root_ / d).c_str(), 0700);
    }
    // The daemon's socket is open to every local user, as /run/kelbo/vpn2.sock is.
    ::chmod(fs::path(daemon_.path()).parent_path().c_str(), 0755);
    ::chmod(daemon_.path().c_str(), 0666);
    daemon_.on("logTail", FakeDaemon::Action::ok(kTail));
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  FakeDaemon daemon_;
  fs::path root_;
  fs::path shared_;
};

TEST_F(LogCopyOtherUserTest, ANeighbourCanNeitherBlockNorReadTheCopyOfTheDaemonsLog) {
  // The neighbour takes the copy's old name in the shared temporary directory, readable by all.
  ASSERT_EQ(AsUser(kNeighbour,
                   [&] {
                     const int fd = ::open((shared_ / "vpn2-service.log").c_str(),
                                           O_WRONLY | O_CREAT | O_EXCL, 0644);
                     return fd >= 0 && ::write(fd, "planted", 7) == 7 ? 0 : 1;
                   }),
            0);
  // And a folder of the application's name where a runtime directory would be shared.
  ASSERT_EQ(AsUser(kNeighbour,
                   [&] { return ::mkdir((shared_ / "com.kelbo.app").c_str(), 0777) == 0 ? 0 : 1; }),
            0);
  ::chmod((shared_ / "com.kelbo.app").c_str(), 0777);

  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    fs::path expected;
  };
  const Case cases[] = {
      {"the runtime directory",
       {{"HOME", (root_ / "home").string()}, {"XDG_RUNTIME_DIR", (root_ / "run").string()}},
       root_ / "run/com.kelbo.app"},
      {"no runtime directory: the cache",
       {{"HOME", (root_ / "home").string()}},
       root_ / "home/.cache/com.kelbo.app"},
      {"a runtime directory others share: passed over for the cache",
       {{"HOME", (root_ / "home").string()}, {"XDG_RUNTIME_DIR", shared_.string()}},
       root_ / "home/.cache/com.kelbo.app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProbeRun run =
        RunProbeAs(kVictim, {KELBO_LOG_COPY_PROBE, daemon_.path(), shared_.string()}, c.env);
    ASSERT_EQ(run.status, 0) << "the export failed";
    const fs::path copy = c.expected / "vpn2-service.log";
    EXPECT_EQ(run.out, copy.string());
    EXPECT_EQ(Read(copy), kTail);

    struct stat dir {
    }, file{};
    ASSERT_EQ(::lstat(c.expected.c_str(), &dir), 0);
    EXPECT_EQ(dir.st_uid, kVictim);
    EXPECT_EQ(dir.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat(copy.c_str(), &file), 0);
    EXPECT_EQ(file.st_uid, kVictim);
    EXPECT_EQ(file.st_mode & 077, 0u);
    // The neighbour cannot open the copy, and what it planted is as it left it.
    EXPECT_NE(AsUser(kNeighbour, [&] { return ::open(copy.c_str(), O_RDONLY) >= 0 ? 0 : 1; }), 0);
    EXPECT_EQ(Read(shared_ / "vpn2-service.log"), "planted");
    EXPECT_TRUE(fs::is_empty(shared_ / "com.kelbo.app"));
  }
}

}  // namespace
}  // namespace kelbo::tunnel_client
