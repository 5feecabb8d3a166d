// The only way the application opens links. A refusal or failure of the desktop is written to
// the diagnostic log and never raised; only a text that is no address fails the call. Log
// lines show addresses without their query, which may carry a login token.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "kelbo/toolkit/future.h"

namespace kelbo::app {

// Thrown (through the future) for a text that cannot be parsed as an address. Its text names
// the problem, never the address.
class InvalidAddressError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The address as log lines show it: everything from the first "?" on left out, control
// characters blanked.
std::string addressForLog(std::string_view address);

class UrlLauncherService {
 public:
  UrlLauncherService() = default;

  // Hands the address to the desktop to open in another application.
  toolkit::Future<void> openExternal(std::string address);
  // Logs the request, then opens the address in the in-app browser view (http and https
  // only; here that view is the desktop's browser).
  toolkit::Future<void> openInAppBrowser(std::string address);
};

}  // namespace kelbo::app
