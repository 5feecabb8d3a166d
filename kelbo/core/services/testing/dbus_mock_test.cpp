#include "kelbo/core/services/testing/dbus_mock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kelbo::app::testing {
namespace {

namespace fs = std::filesystem;

// Every live child of this process, as (pid, its executable).
std::vector<std::pair<int, fs::path>> children() {
  std::vector<std::pair<int, fs::path>> out;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // After the command's closing parenthesis: state, then the parent's pid.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state, parent;
    rest >> state >> parent;
    if (parent != self || state == "Z") continue;
    std::error_code ec;
    out.emplace_back(std::stoi(name), fs::read_symlink(entry.path() / "exe", ec));
  }
  return out;
}

// A copy of the test process forked beside its threads and never replaced by another
// program can block on a lock another thread held at the fork, and then keeps the test's
// output open after the test has ended. The bus must run nothing of the kind.
TEST(PrivateSessionBus, RunsNoForkedCopyOfTheTestProcess) {
  // Threads of the kind a suite has running when its first fixture starts the bus.
  std::vector<std::jthread> busy;
  for (int i = 0; i < 4; ++i) {
    busy.emplace_back([](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::yield();
    });
  }
  const std::string& address = privateSessionBus();
  ASSERT_FALSE(address.empty());
  EXPECT_EQ(g_getenv("DBUS_SESSION_BUS_ADDRESS"), address);

  const fs::path self = fs::read_symlink("/proc/self/exe");
  const auto kids = children();
  EXPECT_FALSE(kids.empty()) << "the daemon is not a child of the test";
  for (const auto& [pid, exe] : kids) {
    EXPECT_NE(exe, self) << "child " << pid << " is a forked copy of the test";
  }

  // And the bus answers.
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_NE(connection, nullptr) << error->message;
  EXPECT_TRUE(nameHasOwner(connection, "org.freedesktop.DBus"));
  g_object_unref(connection);
}

}  // namespace
}  // namespace kelbo::app::testing
