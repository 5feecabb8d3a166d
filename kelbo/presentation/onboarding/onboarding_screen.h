// Onboarding ("/onboarding"): the steps in a pager over their fading backgrounds, the
// pagination, the button that turns the page or finishes, and the legal links.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/overlay.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kelbo/presentation/onboarding/onboarding_cubit.h"
#include "kelbo/presentation/onboarding/onboarding_widgets.h"
#include "kelbo/presentation/widgets/controls.h"
#include "kelbo/presentation/widgets/images.h"
#include "kelbo/toolkit/router.h"

namespace kelbo::app {

// How a step page is laid out for a window of a given size.
struct OnboardingLayout {
  static constexpr double kCompactBelowHeight = 700;
  static constexpr double kDenseBelowWidth = 385;
  static constexpr int kHeroHeight = 234;

  bool compact = false;
  bool dense = false;

  static OnboardingLayout forWindow(double width, double height);
  int topGap() const { return compact ? 8 : 32; }
  int reviewsGap() const { return compact ? 4 : 24; }
  bool operator==(const OnboardingLayout&) const = default;
};

// One step: its header, then the hero and the feature cards, or the reviews.
class OnboardingPage : public Gtk::Box {
 public:
  OnboardingPage(OnboardingStep step, OnboardingLayout layout);
  void setLayout(OnboardingLayout layout);
  const OnboardingStep& step() const { return step_; }
  const OnboardingLayout& layout() const { return layout_; }
  OnboardingHero* hero() const { return hero_; }
  OnboardingReviewsList* reviews() const { return reviews_; }
  const std::vector<OnboardingFeatureCard*>& featureCards() const { return cards_; }
  FitText& title() const { return *title_; }

 private:
  void build();

  OnboardingStep step_;
  OnboardingLayout layout_;
  Gtk::Box* content_ = nullptr;
  FitText* title_ = nullptr;
  OnboardingHero* hero_ = nullptr;
  OnboardingReviewsList* reviews_ = nullptr;
  std::vector<OnboardingFeatureCard*> cards_;
};

// The step backgrounds: a new one fades in over the old one.
class OnboardingBackground : public Gtk::Overlay {
 public:
  static constexpr std::chrono::milliseconds kFade{450};
  explicit OnboardingBackground(const std::string& image);
  void show(const std::string& image);
  const std::string& image() const { return image_; }
  // Layers on screen (2 while fading).
  int layerCount() const { return static_cast<int>(layers_.size()); }

 private:
  AnimatedGradientBackground* makeLayer(const std::string& image);
  std::set<std::string> paths_;
  std::string image_;
  std::vector<AnimatedGradientBackground*> layers_;
  Gtk::Box base_;
  ui::AnimationController fade_;
};

class OnboardingScreen : public Gtk::Overlay {
 public:
  // Takes a new holder from the service locator.
  explicit OnboardingScreen(std::shared_ptr<toolkit::Router> router);
  OnboardingScreen(std::shared_ptr<toolkit::Router> router, std::shared_ptr<OnboardingCubit> cubit);
  ~OnboardingScreen() override;

  OnboardingCubit& cubit() { return *cubit_; }
  OnboardingPager& pager() { return *pager_; }
  OnboardingPagination& pagination() { return *pagination_; }
  OnboardingBackground& background() { return *background_; }
  PrimaryButton& continueButton() { return *continue_; }
  PressableScale& privacyLink() { return *privacyLink_; }
  PressableScale& termsLink() { return *termsLink_; }
  std::vector<OnboardingPage*> pages() const { return pages_; }
  const OnboardingLayout& layout() const { return layout_; }

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;
  void on_map() override;

 private:
  void build();
  void onState(const OnboardingState& state);
  void onContinue();
  void applyLayout(OnboardingLayout layout);

  std::shared_ptr<toolkit::Router> router_;
  std::shared_ptr<OnboardingCubit> cubit_;
  toolkit::StreamSubscription states_;
  OnboardingState previous_;
  std::vector<OnboardingStep> steps_;
  OnboardingLayout layout_;
  sigc::connection relayout_;
  OnboardingBackground* background_ = nullptr;
  Gtk::Box* column_ = nullptr;
  OnboardingPager* pager_ = nullptr;
  std::vector<OnboardingPage*> pages_;
  OnboardingPagination* pagination_ = nullptr;
  PrimaryButton* continue_ = nullptr;
  PressableScale* privacyLink_ = nullptr;
  PressableScale* termsLink_ = nullptr;
};

// Makes OnboardingScreen the page of "/onboarding".
void registerOnboardingScreen();

}  // namespace kelbo::app
