// The GTK application's link and command-line events, as the application sees them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui_engine/app_entry.h"

namespace kelbo::plugins {

struct ApplicationEvent {
  enum class Kind {
    kOpen,         // "open": links handed to the running application
    kCommandLine,  // "command-line": a command line handed to the running application
  };
  Kind kind = Kind::kOpen;
  // The links of an "open" event; the arguments (without the program name) of a command line.
  std::vector<std::string> values;
};

// Events raised before anyone listens are kept and handed, in order, to the first listener,
// one main-loop turn after it subscribed. The first link that arrived before any listener is
// also the initial link (the one that started the application).
class ApplicationEvents : public ui_engine::Plugin {
 public:
  static constexpr const char* kName = "GtkPlugin";

  using Listener = std::function<void(const ApplicationEvent&)>;

  virtual std::optional<std::string> InitialLink() const = 0;
  // Returns an id for Unlisten. Listeners run on the main loop in subscription order.
  virtual int Listen(Listener listener) = 0;
  virtual void Unlisten(int id) = 0;
};

}  // namespace kelbo::plugins
