// The state of the application's root, free of any display: the lifecycle (what happens when
// the application goes to the background and comes back), the system back request while an
// update prompt is shown, and what the navigator reports after each navigation.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "kelbo/core/platform/app_lifecycle.h"
#include "kelbo/presentation/update/update_prompts.h"
#include "kelbo/toolkit/future.h"
#include "kelbo/toolkit/stream.h"

namespace kelbo::app {

class AppRootState : public std::enable_shared_from_this<AppRootState> {
 public:
  static constexpr std::chrono::seconds kForegroundUpdateCap{6};

  struct Platform {
    // Closes the application, as the system navigator does.
    std::function<void()> exitApplication;
    // Whether the application handles system back requests itself (no effect on this desktop).
    std::function<void(bool)> setFrameworkHandlesBack;
  };

  explicit AppRootState(Platform platform = {});
  ~AppRootState();
  AppRootState(const AppRootState&) = delete;
  AppRootState& operator=(const AppRootState&) = delete;

  // Starts observing the lifecycle and back requests, and follows the update prompts.
  void initState();
  void dispose();

  void didChangeAppLifecycleState(AppLifecycleState state);
  // Answers whether the request was handled here (otherwise the navigator pops as usual).
  bool didPopRoute();
  // After every navigation: whether the navigator could handle a back request itself.
  void onNavigationNotification(bool canHandlePop);

  bool paused() const { return paused_; }
  bool popFlag() const { return popFlag_; }
  std::optional<AppLifecycleState> lifecycleState() const { return lifecycle_; }
  // The last value handed to the platform; none until the first synchronisation.
  std::optional<bool> handlesBackItself() const { return handlesBack_; }
  // The most recent foreground sequence (for tests and tools).
  const toolkit::Future<void>& lastForeground() const { return lastForeground_; }

 private:
  toolkit::Future<void> foregroundSequence();
  void syncBackHandling();
  bool promptShown() const;

  Platform platform_;
  bool observing_ = false;
  bool paused_ = false;
  bool popFlag_ = false;
  bool lastShown_ = false;
  std::optional<AppLifecycleState> lifecycle_;
  std::optional<bool> handlesBack_;
  toolkit::StreamSubscription prompts_;
  toolkit::Future<void> lastForeground_;
};

// The top inset every page gets on this desktop: at least 16 logical pixels; a larger value
// stays, and an undefined (NaN) one stays undefined.
double desktopTopInset(double top);

}  // namespace kelbo::app
