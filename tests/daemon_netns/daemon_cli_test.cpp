// kelbosvc's command line as a person runs it: the version line, the usage line and the refusal
// to run without root, each with its exit status and on its own stream.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "kelbo-engine/base/files.h"
#include "kelbo-engine/base/random.h"
#include "tests/netns/process.h"

// POSIX leaves it to the program to declare this; handing it to posix_spawn gives the child the
// test's own environment.
extern char** environ;

namespace kelbo {
namespace {

// Compared byte for byte with what the program writes, including the closing newline.
constexpr const char* kUsage =
    "usage: kelbosvc [version] — without arguments it runs as the tunnel daemon (root)\n";
constexpr const char* kNotRoot =
    "kelbosvc must run as root: it creates the tunnel interface, routes and the kill-switch "
    "table\n";

// An exit_code of -1 means that the program could not be started.
struct Ran {
  int exit_code = -1;
  std::string out, err;
};

// Runs argv with standard output and error kept apart, each in a file under `dir`.
Ran RunCaptured(const std::vector<std::string>& argv, const std::filesystem::path& dir) {
  // Both names are the same for each run in a directory, so a later run overwrites the output of
  // an earlier one.
  const std::string out = dir / "stdout", err = dir / "stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Files rather than pipes: the child can write any amount before it exits, with nobody reading
  // meanwhile, and waitpid cannot deadlock on a full pipe. O_TRUNC removes the text of the
  // previous run.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> cargv;
  // The pointers borrow the strings of argv, which outlive the spawn. The list must end with a
  // null pointer.
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  Ran r;
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] has to be a path, and it returns an error number
  // instead of setting errno.
  if (::posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, cargv.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A death by signal is reported the way a shell does it: SIGKILL (9) gives 137, which cannot
    // be mistaken for the expected 0 or 2.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = base::ReadFile(out).value_or("");
  r.err = base::ReadFile(err).value_or("");
  return r;
}

class KelbosvcCli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kelbosvc-cli-" + base::RandomHex(6));
    // The chmod that follows is needed because the umask limits the mode of a new directory. User
    // 65534 must be able to pass through this one to reach the copied binary.
    std::filesystem::create_directories(dir_);
    ::chmod(dir_.c_str(), 0777);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Puts the binary's path in front, so Run({"version"}) executes the binary with one argument and
  // Run({}) with none.
  Ran Run(std::vector<std::string> args) {
    args.insert(args.begin(), KELBOSVC_BIN);
    return RunCaptured(args, dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(KelbosvcCli, VersionPrintsTheVersionLine) {
  const std::string want =
      std::string("kelbosvc ") + KELBO_APP_VERSION + " (" + KELBO_BUILD_NAME + ")\n";
  // Whatever follows "version" is ignored, even something that looks like an option.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"version"}, {"version", "extra"}, {"version", "--help", "x"}}) {
    Ran r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << args.size();
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(KelbosvcCli, AnyOtherFirstArgumentPrintsUsage) {
  // The match is exact and looks at the first argument alone: another case, a longer word, an
  // empty string and "version" in second place all lead to the usage line.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"help"}, {"Version"}, {"version2"}, {""}, {"run", "version"}}) {
    Ran r = Run(args);
    EXPECT_EQ(r.exit_code, 2) << args[0];
    EXPECT_EQ(r.err, kUsage) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
  }
}

// As an unprivileged user, in a mount namespace whose /var/log, /var/lib and /run are empty
// directories that anyone may write: the refusal comes before any directory is made.
TEST_F(KelbosvcCli, RefusesToRunWithoutRootBeforeMakingAnything) {
  if (::geteuid() != 0) {
    // The machine may already have this directory from an installed daemon, so the test compares
    // before and after instead of demanding its absence.
    const bool had = std::filesystem::exists("/var/log/kelbo");
    Ran r = Run({});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, kNotRoot);
    EXPECT_EQ(std::filesystem::exists("/var/log/kelbo"), had);
    return;
  }
  // The binary may sit where the unprivileged user cannot reach it.
  const auto bin = dir_ / "kelbosvc";
  std::filesystem::copy_file(KELBOSVC_BIN, bin);
  ::chmod(bin.c_str(), 0755);
  netns_testing::MountPlan plan;
  for (const char* target : {"/var/log", "/var/lib", "/run"}) {
    // The parts are joined as text because path's operator/ drops the left side when the right
    // side is absolute: dir_ / "/var/log" would be the real /var/log, while this gives
    // root/var/log under dir_.
    auto src = dir_ / ("root" + std::string(target));
    std::filesystem::create_directories(src);
    ::chmod(src.c_str(), 0777);
    plan.binds[target] = src;
  }
  // The lambda runs in a forked child, so the test gets back its return value but none of its
  // changes to memory. That is why the daemon's exit status travels through the file "code".
  auto code = netns_testing::RunForked(nullptr, plan, [&] {
    Ran r = RunCaptured(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", bin.string()},
        dir_);
    base::WriteFileInPlace(dir_ / "code", std::to_string(r.exit_code), 0644);
    int made = 0;
    // Checked inside the mount namespace, where these paths lead to the bound directories. The
    // result is a count from 0 to 3.
    for (const char* p : {"/var/log/kelbo", "/var/lib/kelbo", "/run/kelbo"}) {
      if (std::filesystem::exists(p)) ++made;
    }
    return made;
  });
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 0) << "directories were made";
  EXPECT_EQ(base::ReadFile(dir_ / "code").value_or(""), "2");
  EXPECT_EQ(base::ReadFile(dir_ / "stderr").value_or(""), kNotRoot);
  EXPECT_EQ(base::ReadFile(dir_ / "stdout").value_or(""), "");
  // Looks at the bind sources from outside the mount namespace, and so also catches an entry made
  // under a name that the count above does not know.
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "root/var/log"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "root/var/lib"));
}

}  // namespace
}  // namespace kelbo
