/*
 * Takes the user's session apart in stages: guards and tunnel, access grant, analytics identity,
 * auth session. A caught failure ends only its own stage and is logged or dropped, so a tunnel
 * that will not go down cannot keep the user signed in.
 */
#include "kelbo/data/account/account_session_service.h"

#include <fmt/format.h>

#include <utility>

#include "kelbo-engine/base/text.h"
#include "kelbo/core/logger/crash_log.h"

namespace kelbo::app {

namespace {
// Control characters are stripped from the tag so that it cannot break the log line in two.
void log(const std::string& tag, std::string_view text) {
  core::CrashLog::write(fmt::format("{}: {}", base::StripControl(tag), text));
}
}  // namespace

AccountSessionService::AccountSessionService(std::shared_ptr<AuthRepository> auth,
                                             std::shared_ptr<VpnRepository> vpn,
                                             TunnelGuards guards,
                                             std::shared_ptr<AnalyticsService> analytics)
    : auth_(std::move(auth)),
      vpn_(std::move(vpn)),
      guards_(std::move(guards)),
      analytics_(std::move(analytics)) {}

toolkit::Future<void> AccountSessionService::disconnectAndSignOut(std::string tag) {
  // The coroutine works on its own copies, so the services stay alive across the waits even if
  // this object is destroyed meanwhile.
  auto auth = auth_;
  auto vpn = vpn_;
  auto guards = guards_;
  auto analytics = analytics_;
  log(tag, "disconnecting before reset");
  std::string failure;
  try {
    // An empty guard is skipped. One that throws leaves this block at once, so the disconnect is
    // not tried.
    if (guards.disarmAutoConnect) guards.disarmAutoConnect();
    if (guards.beforeUserDisconnect) co_await guards.beforeUserDisconnect();
    const std::string reason = "sign-out";
    co_await vpn->disconnect(reason);
    log(tag, "tunnel torn down");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    log(tag, "disconnect failed, resetting anyway: " + base::StripControl(failure));
  }
  try {
    co_await vpn->releaseAccess();
  } catch (...) {
    // It bounds itself and logs its own failures; sign-out goes on regardless.
  }
  analytics->clearUser();
  failure.clear();
  try {
    co_await auth->signOut();
  } catch (const std::exception& e) {
    failure = e.what();
    // An empty failure is read as success below, so an exception without a text needs one here.
    if (failure.empty()) failure = "unknown error";
  }
  if (failure.empty()) {
    log(tag, "Firebase signed out");
  } else {
    log(tag, "Firebase signOut failed: " + base::StripControl(failure));
  }
}

}  // namespace kelbo::app
