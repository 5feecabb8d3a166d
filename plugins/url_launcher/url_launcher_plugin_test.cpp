/*
 * Runs the real launcher against a throw-away desktop in a temporary directory, where the XDG
 * variables lead GIO to a single handler script. LaunchAndWait runs the main context until the
 * callback has answered, and Opened waits for the file that the script writes from its own
 * process. One test follows an address through to the handler; the other checks the error texts
 * and that nothing was opened.
 */
#include "plugins/url_launcher/url_launcher_plugin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace kelbo::plugins {
namespace {

namespace fs = std::filesystem;

// A private desktop: one handler for the scheme "kelbotest" that writes what it got to a file.
class UrlLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/kelbo-url-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "data/applications");
    fs::create_directories(dir_ / "config");
    fs::create_directories(dir_ / "bin");
    out_ = dir_ / "opened.txt";
    const auto script = dir_ / "handler.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << out_.string() << "'\n";
    chmod(script.c_str(), 0755);
    // GIO finds a scheme's handler through the x-scheme-handler/kelbotest type, and "%u" passes
    // the address to the script as its first argument.
    std::ofstream(dir_ / "data/applications/kelbotest-handler.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test handler\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/kelbotest;\n";
    std::ofstream(dir_ / "config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/kelbotest=kelbotest-handler.desktop\n";
    // Set before the first launch, because GLib keeps the directories it has once looked up.
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (dir_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (dir_ / "config").c_str(), 1);
    // No desktop opener to fall back on: only GIO's handler can open anything here.
    setenv("PATH", (dir_ / "bin").c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override { fs::remove_all(dir_); }

  base::Result<bool> LaunchAndWait(const std::string& url, LaunchMode mode) {
    std::optional<base::Result<bool>> result;
    // A refusal calls back inside Launch, so the result may be set before the loop starts; the
    // other answers need the loop.
    launcher_->Launch(url, mode, [&](base::Result<bool> r) { result = std::move(r); });
    const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (!result && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
    if (!result) return base::Fail("test: no answer");
    return *result;
  }

  std::string Opened() {
    const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (!fs::exists(out_) && g_get_monotonic_time() < deadline) g_usleep(20000);
    // The shell creates the file before printf fills it, so existence alone does not mean the
    // address is there yet.
    g_usleep(50000);
    std::ifstream in(out_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  fs::path out_;
  std::shared_ptr<UrlLauncher> launcher_ = MakeUrlLauncher();
};

TEST_F(UrlLauncherTest, HandsTheAddressToTheSchemeHandler) {
  const std::string url = "kelbotest://account?loginToken=t0k3n";
  auto r = LaunchAndWait(url, LaunchMode::kExternalApplication);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(*r);
  // The whole address has to arrive, query included.
  EXPECT_EQ(Opened(), url);
}

TEST_F(UrlLauncherTest, RefusalsAndFailuresAreErrorsWithoutTheAddress) {
  struct Case {
    const char* url;
    LaunchMode mode;
    const char* expect;
  } cases[] = {
      {"not an address?secret=1", LaunchMode::kExternalApplication,
       "url_launcher: not a valid address"},
      {"mailto:support@kelbo.app?body=secret", LaunchMode::kInAppBrowserView,
       "url_launcher: the in-app browser view opens only http and https addresses, not mailto"},
      {"nosuchscheme://host/?secret=1", LaunchMode::kPlatformDefault,
       "url_launcher: no handler opened the address"},
  };
  // The cases stop at different stages: the first has no scheme and fails to parse, the second is
  // refused by the mode, and the third passes both checks, finds no GIO handler and then no opener
  // in the empty PATH directory.
  for (const auto& c : cases) {
    auto r = LaunchAndWait(c.url, c.mode);
    ASSERT_FALSE(r.has_value()) << c.url;
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.error().message().rfind(c.expect, 0), 0u) << r.error().message();
    EXPECT_EQ(r.error().message().find("secret"), std::string::npos) << r.error().message();
  }
  EXPECT_FALSE(fs::exists(out_));
}

}  // namespace
}  // namespace kelbo::plugins
