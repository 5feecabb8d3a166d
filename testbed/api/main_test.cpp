// The kelbo-api-double program as the demo starts it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "kelbo-engine/base/files.h"
#include "kelbo-engine/base/json.h"
#include "kelbo-engine/base/random.h"

namespace kelbo::testbed {
namespace {

namespace fs = std::filesystem;

// Owns a spawned process and the read end of its output. The destructor kills and reaps the
// process, so a failed assertion leaves nothing running. A test that has already waited for the
// child must set pid to -1, since the system may reuse the number.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out != nullptr) fclose(out);
  }
};

// Starts args[0], which must be a path because execv does not search PATH. If the pipe or the fork
// fails, pid stays or becomes -1, which callers check.
Child Spawn(const std::vector<std::string>& args) {
  int fds[2];
  Child c;
  if (pipe(fds) != 0) return c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied from the
    // test process.
    _exit(127);
  }
  // While the parent held a write end, fgets would never see end of file and would hang if the
  // child died without printing.
  close(fds[1]);
  c.out = fdopen(fds[0], "r");
  return c;
}

// Runs the program twice on the same directory: the first round creates the key file, the second
// must load it and report the same trust roots.
TEST(ApiDoubleProgram, ServesTheDescribedCatalogAndKeepsItsKeys) {
  fs::path dir = fs::temp_directory_path() / ("kelbo-api-double-" + base::RandomHex(6));
  fs::create_directories(dir);
  std::string keys = dir / "keys.json", kit = dir / "kit.json", ca = dir / "ca.pem";
  auto run = [&] {
    return Spawn({KELBO_API_DOUBLE_BIN, "--catalog", KELBO_API_EXAMPLE_CATALOG, "--network-id",
                  "demo-net", "--keys", keys, "--kit-out", kit, "--ca-out", ca});
  };

  std::vector<std::string> roots;
  for (int round = 0; round < 2; ++round) {
    Child c = run();
    ASSERT_GT(c.pid, 0);
    char line[16384];
    // Doubles as the ready signal: the program prints this line after the server has started and
    // the CA and kit files are written, so the checks below need no polling.
    ASSERT_NE(fgets(line, sizeof line, c.out), nullptr);
    auto info = base::ParseJson(line);
    ASSERT_TRUE(info) << line;
    EXPECT_EQ((*info)["network_id"], "demo-net");
    EXPECT_EQ((*info)["ca_pem"], *base::ReadFile(ca));
    if (round == 0) roots = (*info)["trust_roots"].get<std::vector<std::string>>();
    EXPECT_EQ((*info)["trust_roots"], roots);  // the stored keys were used again
    EXPECT_EQ(std::string(line).find("tenant"), std::string::npos);

    struct stat st {};
    ASSERT_EQ(stat(kit.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto k = base::ParseJson(*base::ReadFile(kit));
    EXPECT_EQ((*k)["trust_roots"], roots);
    EXPECT_EQ((*k)["api_base"], (*info)["base_url"]);

    httplib::SSLClient cli("127.0.0.1", (*info)["port"].get<int>());
    cli.set_ca_cert_path(ca.c_str());
    cli.enable_server_certificate_verification(true);
    auto r = cli.Get("/v1/bootstrap");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("ETag"), (*info)["etag"]);

    // SIGTERM releases the program's sigwait, after which it stops the server and returns 0. Death
    // by the signal itself would fail WIFEXITED.
    kill(c.pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(c.pid, &status, 0), c.pid);
    c.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  fs::remove_all(dir);
}

TEST(ApiDoubleProgram, BadDescriptionFailsWithAMessage) {
  Child c = Spawn({KELBO_API_DOUBLE_BIN, "--catalog", "/nonexistent/catalog.json"});
  ASSERT_GT(c.pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(c.pid, &status, 0), c.pid);
  c.pid = -1;
  // Status 1 is the program's own failure path, distinct from 2 for bad usage and 127 from Spawn
  // when the binary cannot be run.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

}  // namespace
}  // namespace kelbo::testbed
