// D-Bus calls as futures on the application's loop, over GIO's GDBus.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "kelbo/toolkit/future.h"
#include "kelbo/toolkit/gobject_ptr.h"

namespace kelbo::app {

// A failed bus connection or call, with GLib's text.
class DBusError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The shared connection to `bus`.
toolkit::Future<toolkit::GObjectPtr<GDBusConnection>> dbusBus(GBusType bus);

// Calls `method`; `parameters` (a floating tuple or nullptr) is consumed. Answers the reply
// tuple; fails with DBusError.
toolkit::Future<std::shared_ptr<GVariant>> dbusCall(GDBusConnection* bus, std::string name,
                                                    std::string path, std::string interface,
                                                    std::string method, GVariant* parameters,
                                                    int timeoutMs = 5000);

}  // namespace kelbo::app
