#include "kelbo/core/services/testing/dbus_mock.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace kelbo::app::testing {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 15s;
constexpr const char* kMockInterface = "org.freedesktop.DBus.Mock";
// Debian's dbusmock lives beside the system's interpreter, whatever python3 the PATH finds.
constexpr const char* kPython = "/usr/bin/python3";

// A dbus-daemon of the test's own, with no service directories, so that nothing on the
// machine is started on its behalf. Not GLib's GTestDBus: it forks a copy of the test process
// to reap the daemon, and that copy, forked while the test's threads may hold GLib's
// allocator locks, can hang forever holding the test's output open, so that ctest waits out
// its time limit on a test that passed.
class PrivateBus {
 public:
  PrivateBus() {
    char config[] = "/tmp/kelbo-test-bus-XXXXXX";
    const int fd = ::mkstemp(config);
    if (fd < 0) {
      ADD_FAILURE() << "no bus configuration file: " << g_strerror(errno);
      return;
    }
    static constexpr std::string_view kConfig =
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <listen>unix:tmpdir=/tmp</listen>\n"
        "  <policy context=\"default\">\n"
        "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
        "    <allow eavesdrop=\"true\"/>\n"
        "    <allow own=\"*\"/>\n"
        "  </policy>\n"
        "</busconfig>\n";
    const bool written =
        ::write(fd, kConfig.data(), kConfig.size()) == static_cast<ssize_t>(kConfig.size());
    ::close(fd);
    const std::string configArg = std::string("--config-file=") + config;
    const char* argv[] = {"dbus-daemon", "--nofork", "--print-address=1", configArg.c_str(),
                          nullptr};
    GError* error = nullptr;
    int out = -1;
    const gboolean spawned =
        written && g_spawn_async_with_pipes(
                       nullptr, const_cast<char**>(argv), nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                       &PrivateBus::dieWithTheTest, nullptr, &pid_, nullptr, &out, nullptr, &error);
    if (!spawned) {
      ADD_FAILURE() << "dbus-daemon did not start: "
                    << (error ? error->message : "the configuration was not written");
      g_clear_error(&error);
      ::unlink(config);
      return;
    }
    address_ = readAddress(out);
    ::close(out);
    ::unlink(config);
    if (address_.empty()) {
      ADD_FAILURE() << "dbus-daemon printed no address";
      return;
    }
    // As a private bus must: nothing reaches the person's own session bus or an X11-launched
    // one.
    for (const char* name :
         {"DISPLAY", "DBUS_STARTER_ADDRESS", "DBUS_STARTER_BUS_TYPE", "XDG_RUNTIME_DIR"}) {
      g_unsetenv(name);
    }
    g_setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), TRUE);
  }
  ~PrivateBus() {
    // The process's shared connection may still be referenced: stop without waiting for it.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  // In the child, between fork and exec: only async-signal-safe calls. A test that dies
  // without running its destructors takes the daemon, which holds its stderr, with it.
  static void dieWithTheTest(gpointer /*unused*/) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() == 1) ::_exit(1);
  }

  // The daemon prints its address and a line break once it listens.
  static std::string readAddress(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    char c = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {};
      if (c == '\n') return line;
      line += c;
    }
    return {};
  }

  GPid pid_ = 0;
  std::string address_;
};

}  // namespace

const std::string& privateSessionBus() {
  static PrivateBus bus;
  return bus.address();
}

bool nameHasOwner(GDBusConnection* connection, const std::string& name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  gboolean has = FALSE;
  g_variant_get(reply, "(b)", &has);
  g_variant_unref(reply);
  return has;
}

DBusMock::DBusMock(std::string templateName, std::string busName) : busName_(std::move(busName)) {
  const std::string& address = privateSessionBus();
  GError* error = nullptr;
  connection_ = toolkit::GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (!connection_) {
    ADD_FAILURE() << "no test connection: " << error->message;
    g_clear_error(&error);
    return;
  }
  auto* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_SILENCE);
  g_subprocess_launcher_setenv(launcher, "DBUS_SESSION_BUS_ADDRESS", address.c_str(), TRUE);
  process_ = toolkit::GObjectPtr<GSubprocess>::adopt(
      g_subprocess_launcher_spawn(launcher, &error, kPython, "-m", "dbusmock", "--session",
                                  "--template", templateName.c_str(), nullptr));
  g_object_unref(launcher);
  if (!process_) {
    ADD_FAILURE() << "dbusmock did not start: " << error->message;
    g_clear_error(&error);
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (nameHasOwner(connection_.get(), busName_)) {
      running_ = true;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "dbusmock never took " << busName_;
}

DBusMock::~DBusMock() {
  if (!process_) return;
  g_subprocess_force_exit(process_.get());
  g_subprocess_wait(process_.get(), nullptr, nullptr);
  // The next mock must not find this one's name still owned.
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (connection_ && nameHasOwner(connection_.get(), busName_) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
}

VariantPtr DBusMock::call(const std::string& path, const std::string& interface,
                          const std::string& method, GVariant* parameters) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_.get(), busName_.c_str(), path.c_str(), interface.c_str(), method.c_str(),
      parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) {
    ADD_FAILURE() << method << " failed: " << error->message;
    g_clear_error(&error);
    return nullptr;
  }
  return VariantPtr(reply, &g_variant_unref);
}

std::vector<VariantPtr> DBusMock::methodCalls(const std::string& path, const std::string& method) {
  std::vector<VariantPtr> out;
  auto reply = call(path, kMockInterface, "GetMethodCalls", g_variant_new("(s)", method.c_str()));
  if (!reply) return out;
  GVariant* calls = g_variant_get_child_value(reply.get(), 0);  // a(tav)
  const gsize n = g_variant_n_children(calls);
  for (gsize i = 0; i < n; ++i) {
    GVariant* entry = g_variant_get_child_value(calls, i);
    GVariant* args = g_variant_get_child_value(entry, 1);  // av
    const gsize count = g_variant_n_children(args);
    std::vector<GVariant*> items;
    for (gsize j = 0; j < count; ++j) {
      GVariant* boxed = g_variant_get_child_value(args, j);
      items.push_back(g_variant_get_variant(boxed));
      g_variant_unref(boxed);
    }
    GVariant* tuple = g_variant_ref_sink(g_variant_new_tuple(items.data(), items.size()));
    for (auto* item : items) g_variant_unref(item);
    out.emplace_back(tuple, &g_variant_unref);
    g_variant_unref(args);
    g_variant_unref(entry);
  }
  g_variant_unref(calls);
  return out;
}

void DBusMock::clearCalls(const std::string& path) {
  call(path, kMockInterface, "ClearCalls", nullptr);
}

void DBusMock::emitSignal(const std::string& path, const std::string& interface,
                          const std::string& name, const std::string& signature, GVariant* args) {
  call(path, kMockInterface, "EmitSignal",
       g_variant_new("(sss@av)", interface.c_str(), name.c_str(), signature.c_str(), args));
}

}  // namespace kelbo::app::testing
