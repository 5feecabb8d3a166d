// Onboarding's state holder and the pages it walks through: the step on screen, whether the
// reviews step is shown, and the one way out (home) once the last step is done.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelbo/core/links/url_launcher_service.h"
#include "kelbo/core/platform/platform_facades.h"
#include "kelbo/core/prefs/preferences_data_source.h"
#include "kelbo/l10n/app_localizations.h"
#include "kelbo/toolkit/cubit.h"
#include "kelbo/toolkit/future.h"

namespace kelbo::app {

// Assets are named by their path ("assets/ic_no_logs.svg").
struct OnboardingFeature {
  std::string icon;
  std::string label;
};

struct OnboardingReview {
  std::string name;
  std::string text;
  int rating = 5;
  // The name's first character in upper case; empty for an empty name.
  std::string initial() const;
};

struct OnboardingStep {
  std::string title;
  std::string subtitle;
  std::string background;
  std::optional<std::string> icon;
  std::optional<std::string> heroImage;
  std::vector<OnboardingFeature> features;
  std::optional<std::vector<OnboardingReview>> reviews;

  bool isReviews() const { return reviews.has_value(); }
};

// The steps in the display language: three feature steps, and the reviews step when
// `withReviews`.
std::vector<OnboardingStep> buildOnboardingSteps(const AppLocalizations& l10n, bool withReviews);

enum class OnboardingRoute { home };

struct OnboardingState {
  int index = 0;
  bool isInProductionWindows = true;
  std::optional<OnboardingRoute> route;

  OnboardingState copyWith(std::optional<int> nextIndex = std::nullopt,
                           std::optional<OnboardingRoute> nextRoute = std::nullopt) const {
    return OnboardingState{nextIndex.value_or(index), isInProductionWindows,
                           nextRoute ? nextRoute : route};
  }
  friend bool operator==(const OnboardingState&, const OnboardingState&) = default;
};

class OnboardingCubit : public toolkit::Cubit<OnboardingState> {
 public:
  OnboardingCubit(std::shared_ptr<PreferencesDataSource> prefs,
                  std::shared_ptr<UrlLauncherService> urlLauncher,
                  std::shared_ptr<RemoteConfigService> remoteConfig);
  // With the reviews flag given directly (the remote configuration here never changes it).
  OnboardingCubit(std::shared_ptr<PreferencesDataSource> prefs,
                  std::shared_ptr<UrlLauncherService> urlLauncher, bool isInProductionWindows);

  // The pager's page-change callback.
  void setIndex(int index);
  // Stores "onboarded", then names home. A failed write fails the future and keeps the user
  // on the last step, so a later press tries again.
  toolkit::Future<void> finish();
  toolkit::Future<void> openTerms();
  toolkit::Future<void> openPrivacy();

 private:
  std::string webLocaleCode() const;

  std::shared_ptr<PreferencesDataSource> prefs_;
  std::shared_ptr<UrlLauncherService> urlLauncher_;
};

}  // namespace kelbo::app
