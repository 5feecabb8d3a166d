/*
 * Opens links in two steps: the text is parsed first, then a guarded launch hands it to the
 * installed UrlOpener. A parse error leaves through the returned future, while a refused or failed
 * launch ends as a log line and the future still completes normally.
 */
#include "kelbo/core/links/url_launcher_service.h"

#include <glib.h>

#include "kelbo-engine/base/text.h"
#include "kelbo/core/links/url_opener.h"
#include "kelbo/core/logger/crash_log.h"
#include "kelbo/toolkit/loop.h"

namespace kelbo::app {
namespace {

// Parsing comes before the guarded launch: a text that is no address fails the caller.
void ParseAddress(const std::string& address) {
  GError* error = nullptr;
  if (g_uri_split(address.c_str(), G_URI_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr, nullptr,
                  nullptr, nullptr, &error)) {
    return;
  }
  // The message is copied before g_clear_error frees it.
  std::string text = error != nullptr ? error->message : "unparsable";
  g_clear_error(&error);
  throw InvalidAddressError("not a valid address: " + text);
}

toolkit::Future<void> LaunchGuarded(std::string address, UrlLaunchMode mode) {
  const std::string shown = addressForLog(address);
  try {
    // The temporary shared_ptr lives until the whole co_await expression ends, so an opener
    // replaced meanwhile is not destroyed in mid-launch.
    const bool accepted = co_await UrlOpener::instance()->launch(address, mode);
    if (!accepted) core::CrashLog::write("Could not launch " + shown);
  } catch (...) {
    core::CrashLog::write("launch " + shown +
                          " failed: " + toolkit::describeError(std::current_exception()));
  }
}

}  // namespace

std::string addressForLog(std::string_view address) {
  // The download address comes from the network: it may not forge further log lines.
  return base::StripControl(address.substr(0, address.find('?')));
}

toolkit::Future<void> UrlLauncherService::openExternal(std::string address) {
  ParseAddress(address);
  co_await LaunchGuarded(std::move(address), UrlLaunchMode::externalApplication);
}

toolkit::Future<void> UrlLauncherService::openInAppBrowser(std::string address) {
  ParseAddress(address);
  // Comes after the parse, so a text that is no address leaves no request line in the log.
  core::CrashLog::write("openInAppBrowser: " + addressForLog(address));
  co_await LaunchGuarded(std::move(address), UrlLaunchMode::inAppBrowserView);
}

}  // namespace kelbo::app
