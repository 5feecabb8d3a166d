// Onboarding's components: the pager that holds one page per step, the bobbing hero, the
// frosted feature and review cards, the swaying reviews list, the pagination pills and the
// one-line title that shrinks rather than wraps.
#pragma once

#include <gtkmm/bin.h>
#include <gtkmm/box.h>
#include <gtkmm/container.h>
#include <gtkmm/gesturedrag.h>
#include <gtkmm/label.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelbo/presentation/onboarding/onboarding_cubit.h"
#include "kelbo/presentation/widgets/animation.h"
#include "kelbo/presentation/widgets/controls.h"

namespace kelbo::app {

// Pages side by side, one per viewport, turned by dragging or by animateToPage(). The page
// reported is the one nearest to the current position, as soon as that changes mid-turn.
class OnboardingPager : public Gtk::Container {
 public:
  // How far (in pages) a drag must go to turn to the neighbouring page on release.
  static constexpr double kTurnThreshold = 0.2;
  static constexpr std::chrono::milliseconds kTurnDuration{320};

  OnboardingPager();
  ~OnboardingPager() override;

  void addPage(Gtk::Widget& page);
  int pageCount() const { return static_cast<int>(pages_.size()); }
  // The page in view (0 ..), fractional while turning.
  double position() const { return position_; }
  int page() const { return reported_; }
  // Turns to `page` over kTurnDuration along `curve`.
  void animateToPage(int page, ui::Curve curve);

  // The drag as the gesture reports it; public so tools and tests can drive it.
  void beginDrag();
  void updateDrag(double dx);
  void endDrag();

  sigc::signal<void(int)>& signalPageChanged() { return pageChanged_; }

 protected:
  void forall_vfunc(gboolean includeInternals, GtkCallback callback, gpointer data) override;
  void on_add(Gtk::Widget* child) override;
  void on_remove(Gtk::Widget* child) override;
  GType child_type_vfunc() const override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void on_size_allocate(Gtk::Allocation& allocation) override;
  void on_realize() override;
  void on_unrealize() override;

 private:
  void setPosition(double position);
  void layoutPages();

  std::vector<Gtk::Widget*> pages_;
  double position_ = 0;
  int reported_ = 0;
  double dragFrom_ = 0;
  bool dragging_ = false;
  double turnFrom_ = 0;
  double turnTo_ = 0;
  ui::Curve turnCurve_ = ui::Curve::easeInOut;
  ui::AnimationController turn_;
  Glib::RefPtr<Gtk::GestureDrag> drag_;
  Glib::RefPtr<Gdk::Window> window_;
  sigc::signal<void(int)> pageChanged_;
};

// The step's icon over its hero picture, both `kSize` at most, the icon bobbing up and down.
class OnboardingHero : public Gtk::Widget {
 public:
  static constexpr double kSize = 210;
  static constexpr double kInset = 24;
  static constexpr double kBob = 10;
  static constexpr std::chrono::milliseconds kBobPeriod{4000};

  OnboardingHero(std::string icon, std::optional<std::string> heroImage);
  // The height the pictures are drawn at for a box of height `available` (none: unbounded).
  static double graphicsHeight(std::optional<double> available);
  // The icon's vertical shift at animation value t (0 .. 1).
  static double bobOffset(double t);
  double drawnGraphicsHeight() const { return graphicsHeight(get_allocated_height()); }
  const ui::AnimationController& bob() const { return bob_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void on_map() override;

 private:
  std::string icon_;
  std::optional<std::string> heroImage_;
  ui::AnimationController bob_;
};

// A frosted card: the feature's icon in white on a 48 px circle, the label on one line and a
// short glowing bar.
class OnboardingFeatureCard : public GlassBox {
 public:
  static constexpr int kIconCircle = 48;
  explicit OnboardingFeatureCard(const OnboardingFeature& feature);
  const Gtk::Label& label() const { return *label_; }

 private:
  Gtk::Label* label_;
};

// One pill per step; the current one long and opaque.
class OnboardingPagination : public Gtk::Widget {
 public:
  static constexpr double kHeight = 8;
  static constexpr double kCurrentWidth = 24;
  static constexpr double kOtherWidth = 8;
  static constexpr double kGap = 8;
  static constexpr double kOtherOpacity = 0.4;
  static constexpr std::chrono::milliseconds kChange{250};

  OnboardingPagination(int count, int current);
  void setCurrent(int current);
  int current() const { return current_; }
  int count() const { return static_cast<int>(pills_.size()); }
  // The width and opacity pill i is heading for.
  double targetWidth(int i) const;
  double targetOpacity(int i) const;

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;

 private:
  int current_;
  std::vector<std::unique_ptr<ui::ImplicitValue>> pills_;  // 1 for the current pill
};

// A frosted card with the reviewer's initial, name and five stars over the review's text.
class OnboardingReviewCard : public GlassBox {
 public:
  static constexpr int kAvatar = 40;
  static constexpr int kStar = 16;
  static constexpr int kStarGap = 4;

  OnboardingReviewCard(const OnboardingReview& review, bool dense);
  const std::string& avatarText() const { return avatarText_; }
  int starCount() const { return 5; }
  const Gtk::Label& name() const { return *name_; }
  const Gtk::Label& text() const { return *text_; }
  bool dense() const { return dense_; }

 private:
  std::string avatarText_;
  bool dense_;
  Gtk::Label* name_;
  Gtk::Label* text_;
};

// The review cards one under another, each swaying a little, out of step with the others.
class OnboardingReviewsList : public Gtk::Box {
 public:
  static constexpr double kSway = 2.5;
  static constexpr double kPhaseStep = 0.22;
  static constexpr std::chrono::milliseconds kSwayPeriod{10000};

  OnboardingReviewsList(const std::vector<OnboardingReview>& reviews, bool compact, bool dense);
  // Card i's vertical shift at animation value t (0 .. 1).
  static double swayOffset(int i, double t);
  std::vector<OnboardingReviewCard*> cards() const;
  const ui::AnimationController& sway() const { return sway_; }

 protected:
  void on_map() override;

 private:
  class Sway;
  std::vector<Sway*> sways_;
  ui::AnimationController sway_;
};

// One line of text that is never wrapped: drawn smaller, as a whole, when the line is wider
// than the space it has.
class FitText : public Gtk::Bin {
 public:
  FitText(const std::string& text, const TextStyle& style);
  const Gtk::Label& label() const { return *label_; }
  // The scale the text is drawn at for the current width (1 when it fits).
  double drawnScale() const;

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  Gtk::Label* label_;
};

}  // namespace kelbo::app
