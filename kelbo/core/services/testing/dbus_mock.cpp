#include "kelbo/core/services/testing/dbus_mock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace kelbo::app::testing {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 15s;
constexpr const char* kMockInterface = "org.freedesktop.DBus.Mock";
// Debian's dbusmock lives beside the system's interpreter, whatever python3 the PATH finds.
constexpr const char* kPython = "/usr/bin/python3";

class PrivateBus {
 public:
  PrivateBus() {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    address_ = g_test_dbus_get_bus_address(bus_);
  }
  ~PrivateBus() {
    // The process's shared connection may still be referenced: stop without waiting for it.
    g_test_dbus_stop(bus_);
    g_object_unref(bus_);
  }
  const std::string& address() const { return address_; }

 private:
  GTestDBus* bus_ = nullptr;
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
  GVariant* reply = g_dbus_connection_call_sync(connection_.get(), busName_.c_str(), path.c_str(),
                                                interface.c_str(), method.c_str(), parameters,
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                &error);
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
