/*
 * Holds the onboarding state and turns it into a walk with one exit. The pager reports each page
 * through setIndex, which emits a new state, and finish writes the flag before it emits the home
 * route, so a failed write produces no route. The reviews flag is read once at construction and
 * carried unchanged through copyWith, so the number of steps stays the same for the life of the
 * holder.
 */
#include "kelbo/presentation/onboarding/onboarding_cubit.h"

#include <glib.h>

#include <stdexcept>

#include "kelbo/core/config/config.h"
#include "kelbo/core/localization/app_strings.h"
#include "kelbo/core/logger/crash_log.h"

namespace kelbo::app {

// Upper case can be longer than the character it came from, as "ß" becomes "SS", so the result is
// a string and not a single character.
std::string OnboardingReview::initial() const {
  if (name.empty()) return {};
  // The first character, not the first byte: names are UTF-8.
  const gchar* first = name.c_str();
  // The whole name is checked, so one bad byte anywhere leads here: "a\xff" still gives "A", but a
  // lone "\xc3" gives an empty string.
  if (!g_utf8_validate(first, static_cast<gssize>(name.size()), nullptr)) {
    // Only a plain ASCII first byte can stand alone as text.
    const auto byte = static_cast<unsigned char>(name[0]);
    return byte < 0x80 ? std::string(1, g_ascii_toupper(name[0])) : std::string();
  }
  // The length passed is that of the first character in bytes, for example 2 for "é". GLib
  // allocates the result, which is copied and then freed.
  gchar* upper = g_utf8_strup(first, g_utf8_next_char(first) - first);
  std::string out(upper);
  g_free(upper);
  return out;
}

std::vector<OnboardingStep> buildOnboardingSteps(const AppLocalizations& l, bool withReviews) {
  std::vector<OnboardingStep> steps = {
      {l.onboarding1Title(),
       l.onboarding1Subtitle(),
       "assets/onboarding_bg.png",
       "assets/onboarding_shield.svg",
       "assets/onboarding_hero_static.svg",
       {{"assets/ic_no_logs.svg", l.onboardingFeatureNoLogs()},
        {"assets/ic_aes256.svg", l.onboardingFeatureAes256()},
        {"assets/ic_kill_switch.svg", l.onboardingFeatureKillSwitch()}},
       std::nullopt},
      {l.onboarding2Title(),
       l.onboarding2Subtitle(),
       "assets/onboarding_bg_2.png",
       "assets/onboarding_key.svg",
       "assets/onboarding_hero_static_2.svg",
       {{"assets/ic_ip_hidden.svg", l.onboardingFeatureIpHidden()},
        {"assets/ic_no_trackers.svg", l.onboardingFeatureNoTrackers()},
        {"assets/ic_dns_clean.svg", l.onboardingFeatureDnsClean()}},
       std::nullopt},
      {l.onboarding3Title(),
       l.onboarding3Subtitle(),
       "assets/onboarding_bg_3.png",
       "assets/onboarding_globe.svg",
       "assets/onboarding_hero_static_3.svg",
       {{"assets/ic_countries.svg", l.onboardingFeatureCountries()},
        {"assets/ic_streaming.svg", l.onboardingFeatureStreaming()},
        {"assets/ic_low_ping.svg", l.onboardingFeatureLowPing()}},
       std::nullopt},
  };
  // Appended last, so the indexes of the feature steps are the same with and without it. The
  // engaged reviews field is what makes isReviews() true; icon and hero image stay absent.
  if (withReviews) {
    steps.push_back({l.onboarding4Title(),
                     l.onboarding4Subtitle(),
                     "assets/onboarding_bg_4.png",
                     std::nullopt,
                     std::nullopt,
                     {},
                     std::vector<OnboardingReview>{
                         {l.onboardingReview1Name(), l.onboardingReview1Text(), 5},
                         {l.onboardingReview2Name(), l.onboardingReview2Text(), 5},
                         {l.onboardingReview3Name(), l.onboardingReview3Text(), 5},
                     }});
  }
  return steps;
}

OnboardingCubit::OnboardingCubit(std::shared_ptr<PreferencesDataSource> prefs,
                                 std::shared_ptr<UrlLauncherService> urlLauncher,
                                 std::shared_ptr<RemoteConfigService> remoteConfig)
    : OnboardingCubit(std::move(prefs), std::move(urlLauncher),
                      remoteConfig->getBool(RemoteConfigService::kInProductionFlag)) {}

OnboardingCubit::OnboardingCubit(std::shared_ptr<PreferencesDataSource> prefs,
                                 std::shared_ptr<UrlLauncherService> urlLauncher,
                                 bool isInProductionWindows)
    : Cubit(OnboardingState{0, isInProductionWindows, std::nullopt}),
      prefs_(std::move(prefs)),
      urlLauncher_(std::move(urlLauncher)) {
  core::CrashLog::write(std::string("Onboarding: isInProduction=") +
                        (isInProductionWindows ? "true" : "false") + " → reviews step " +
                        (isInProductionWindows ? "shown" : "hidden"));
}

// The index is taken without a range check, so a reader must check it before using it as a
// subscript. A route already set is kept.
void OnboardingCubit::setIndex(int index) { emit(state().copyWith(index)); }

toolkit::Future<void> OnboardingCubit::finish() {
  // This reference keeps the holder alive while the coroutine is suspended, even if the screen
  // drops its own meanwhile.
  auto self = this->template self<OnboardingCubit>();
  core::CrashLog::write("Onboarding_Finish");
  const base::Status stored = co_await self->prefs_->setOnboarded();
  // Thrown inside the coroutine, so it surfaces when the returned future is awaited, not at the
  // call.
  if (!stored) throw std::runtime_error(stored.error().message());
  // The screen went away while the flag was written: nobody is left to lead home.
  if (self->isClosed()) co_return;
  // Reached only after a stored flag and with the holder still open, unlike the log line above,
  // which records each attempt.
  trackEvent("Onboarding_Finish");
  self->emit(self->state().copyWith(std::nullopt, OnboardingRoute::home));
}

toolkit::Future<void> OnboardingCubit::openTerms() {
  return urlLauncher_->openInAppBrowser(Config::termsOfUseUrl(webLocaleCode()));
}

toolkit::Future<void> OnboardingCubit::openPrivacy() {
  return urlLauncher_->openInAppBrowser(Config::privacyPolicyUrl(webLocaleCode()));
}

std::string OnboardingCubit::webLocaleCode() const { return websiteLanguageCode(); }

}  // namespace kelbo::app
