// D-Bus for tests: a private session bus for the test process (a real dbus-daemon, started at
// first use and gone with the process) and python3-dbusmock services on it, with synchronous
// calls on a connection of the test's own to script them and read what they were asked.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>
#include <vector>

#include "kelbo/toolkit/gobject_ptr.h"

namespace kelbo::app::testing {

using VariantPtr = std::shared_ptr<GVariant>;

// Starts the private session bus once per process and answers its address. Must run before
// anything in the process asks for the session bus.
const std::string& privateSessionBus();

// One dbusmock service, running from construction to destruction.
class DBusMock {
 public:
  // `templateName` as dbusmock names it ("notification_daemon", "networkmanager"); `busName`
  // is awaited on the bus before the constructor returns.
  DBusMock(std::string templateName, std::string busName);
  ~DBusMock();
  DBusMock(const DBusMock&) = delete;
  DBusMock& operator=(const DBusMock&) = delete;

  bool running() const { return running_; }

  // A synchronous call to the mock (or any service on the bus); `parameters` is consumed.
  // Fails the test (and answers null) when the call fails.
  VariantPtr call(const std::string& path, const std::string& interface,
                  const std::string& method, GVariant* parameters);
  // The calls of `method` the mock received, each its arguments as a tuple.
  std::vector<VariantPtr> methodCalls(const std::string& path, const std::string& method);
  void clearCalls(const std::string& path);
  // Emits a signal from the mock's own name.
  void emitSignal(const std::string& path, const std::string& interface,
                  const std::string& name, const std::string& signature, GVariant* args);

  // The test's own connection (not the process's shared one).
  GDBusConnection* connection() const { return connection_.get(); }

 private:
  std::string busName_;
  toolkit::GObjectPtr<GSubprocess> process_;
  toolkit::GObjectPtr<GDBusConnection> connection_;
  bool running_ = false;
};

// Whether `name` has an owner on the test connection's bus.
bool nameHasOwner(GDBusConnection* connection, const std::string& name);

}  // namespace kelbo::app::testing
