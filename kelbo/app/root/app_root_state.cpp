/*
 * Turns lifecycle steps, prompt changes and navigation reports into tracked events, a foreground
 * refresh and the back-handling flag handed to the platform. Services are looked up in getIt at
 * each use and left out when not registered, so the state also works with none of them. The object
 * must be owned by a shared_ptr before initState runs, because the prompt listener holds only a
 * weak reference to it.
 */
#include "kelbo/app/root/app_root_state.h"

#include <algorithm>
#include <cmath>

#include "kelbo/core/platform/platform_facades.h"
#include "kelbo/core/platform/service_locator.h"
#include "kelbo/core/platform/shell_log.h"
#include "kelbo/core/services/push_service.h"
#include "kelbo/data/vpn/vpn2_tunnel_service.h"
#include "kelbo/domain/vpn/vpn_repository.h"
#include "kelbo/toolkit/clock.h"

namespace kelbo::app {

namespace {

constexpr double kMinTopInset = 16;

std::shared_ptr<UpdatePrompts> updatePrompts() {
  if (!getIt.isRegistered<UpdatePrompts>()) return nullptr;
  return getIt.get<UpdatePrompts>();
}

}  // namespace

double desktopTopInset(double top) {
  // Tested by itself so that the answer for NaN does not hang on the argument order of std::max:
  // comparisons with NaN are false.
  if (std::isnan(top)) return top;
  return std::max(top, kMinTopInset);
}

AppRootState::AppRootState(Platform platform) : platform_(std::move(platform)) {}

AppRootState::~AppRootState() { dispose(); }

void AppRootState::initState() {
  observing_ = true;
  auto prompts = updatePrompts();
  if (!prompts) return;
  lastShown_ = prompts->prompt() != UpdatePrompts::Prompt::none;
  prompts_ =
      prompts->prompts().listen([weak = weak_from_this()](const UpdatePrompts::Prompt& prompt) {
        auto self = weak.lock();
        if (!self) return;
        const bool shown = prompt != UpdatePrompts::Prompt::none;
        // Only the step between no prompt and some prompt counts; optional turning into required
        // changes nothing for back handling.
        if (shown == self->lastShown_) return;
        self->lastShown_ = shown;
        self->syncBackHandling();
      });
}

void AppRootState::dispose() {
  // Runs twice when the owner disposes the state and the destructor follows, so each step here
  // must bear repetition.
  prompts_.cancel();
  observing_ = false;
}

bool AppRootState::promptShown() const {
  auto prompts = updatePrompts();
  return prompts && prompts->prompt() != UpdatePrompts::Prompt::none;
}

void AppRootState::didChangeAppLifecycleState(AppLifecycleState state) {
  lifecycle_ = state;
  if (!observing_) return;
  if (state == AppLifecycleState::paused) {
    paused_ = true;
    // Losing and regaining focus gives inactive, then resumed, with no pause between them; paused_
    // keeps that from starting a sequence.
    trackEvent("AppBackground");
  } else if (state == AppLifecycleState::resumed && paused_) {
    paused_ = false;
    // Runs on its own: a second pause and resume may start another one beside it.
    lastForeground_ = foregroundSequence();
  }
}

// Reads no data member, so a sequence may outlive this object; code that needs one after a wait
// must hold a shared_ptr.
toolkit::Future<void> AppRootState::foregroundSequence() {
  trackEvent("AppForeground");
  if (getIt.isRegistered<VpnRepository>()) {
    const VpnConnectionState state = co_await getIt.get<VpnRepository>()->syncState();
    shellLog("T4R-102: foreground tunnel resync → " + std::string(name(state)));
  }
  if (getIt.isRegistered<Vpn2TunnelService>()) {
    auto tunnel = getIt.get<Vpn2TunnelService>();
    if (tunnel->isSupported()) toolkit::unawaited(tunnel->flush());
  }
  if (auto prompts = updatePrompts()) {
    try {
      // The timeout ends only the waiting, not the check. Another failure of the check leaves
      // through the future, and the push token step is then not reached.
      co_await toolkit::withTimeout(
          prompts->check("foreground", true),
          std::chrono::duration_cast<toolkit::Duration>(kForegroundUpdateCap));
    } catch (const toolkit::TimeoutException&) {
      shellLog("AppUpdate[foreground]: check timed out — not waiting for it");
    }
  }
  if (getIt.isRegistered<PushService>()) {
    toolkit::unawaited(getIt.get<PushService>()->ensureToken());
  }
}

bool AppRootState::didPopRoute() {
  auto prompts = updatePrompts();
  const auto prompt = prompts ? prompts->prompt() : UpdatePrompts::Prompt::none;
  if (prompt == UpdatePrompts::Prompt::none) return false;
  shellLog("AppUpdate: back pressed on the " + std::string(toString(prompt)) + " modal");
  if (prompt == UpdatePrompts::Prompt::optional) {
    prompts->dismiss();
  } else if (platform_.exitApplication) {
    platform_.exitApplication();
  }
  // Also true when no exit callback is set, so the navigator does not pop a page beneath the
  // prompt.
  return true;
}

void AppRootState::onNavigationNotification(bool canHandlePop) {
  popFlag_ = canHandlePop;
  syncBackHandling();
}

void AppRootState::syncBackHandling() {
  // popFlag_ is stored before this point, so a later synchronisation still takes it up.
  if (!lifecycle_ || *lifecycle_ == AppLifecycleState::detached) return;
  // The application wants back requests while the navigator can pop or a prompt is up.
  handlesBack_ = popFlag_ || promptShown();
  if (platform_.setFrameworkHandlesBack) platform_.setFrameworkHandlesBack(*handlesBack_);
}

}  // namespace kelbo::app
