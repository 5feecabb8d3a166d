/*
 * Builds the screen shown for a withdrawn build and the layer that follows the store prompt. The
 * screen takes one UpdateStatus at construction, from the registered UpdateService or from the
 * caller, and makes its texts and download button from that copy, so later changes do not reach
 * it. AppUpdateOverlay stays connected instead: it uses the AppUpdateCubit in getIt, follows its
 * stream until destroyed and notes each prompt without drawing it.
 */
#include "kelbo/presentation/update/update_required_screen.h"

#include <gtkmm/box.h>

#include <cmath>

#include "kelbo/core/platform/service_locator.h"
#include "kelbo/core/update/update_download.h"
#include "kelbo/core/update/update_service.h"
#include "kelbo/presentation/router/localizations_scope.h"
#include "kelbo/presentation/widgets/images.h"

namespace kelbo::app {
namespace {

constexpr double kIconSize = 96;
constexpr int kSideMargin = 24;
constexpr int kBottomMargin = 32;
constexpr int kTitleGap = 24;
constexpr int kTextGap = 12;
constexpr const char* kBackground = "assets/splash_bg.png";

// The system-update sign: a phone outline with a downward arrow inside, drawn in white.
class SystemUpdateIcon : public Gtk::Widget {
 public:
  // Without a window of its own the widget draws on its parent's, so the background shows around
  // the lines.
  explicit SystemUpdateIcon(double size) : size_(size) { set_has_window(false); }

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override {
    // Rounded up so that a fractional size is not cut off.
    minimum = natural = static_cast<int>(std::ceil(size_));
  }
  void get_preferred_height_vfunc(int& minimum, int& natural) const override {
    minimum = natural = static_cast<int>(std::ceil(size_));
  }

  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const double w = get_allocated_width();
    const double h = get_allocated_height();
    // At the size used here 96 / 24 = 4, so a 2-unit line comes out 8 px wide.
    const double s = size_ / 24.0;  // drawn on a 24-unit grid
    cr->save();
    // Centres the drawing when more room is allocated: 120 px of width shifts it by (120 - 96) / 2
    // = 12. It comes before the scale because these offsets are in pixels, not grid units.
    cr->translate((w - size_) / 2, (h - size_) / 2);
    cr->scale(s, s);
    cr->set_source_rgba(1, 1, 1, 1);
    // Phone body.
    roundedRect(cr, 5, 1, 14, 22, 2);
    // Half the line falls outside the path, so the outline covers 4 to 20 across and 0 to 24 down,
    // just filling the grid's height.
    cr->set_line_width(2);
    cr->stroke();
    // Arrow: stem and head.
    cr->set_line_width(2);
    cr->set_line_cap(Cairo::LINE_CAP_ROUND);
    cr->set_line_join(Cairo::LINE_JOIN_ROUND);
    cr->move_to(12, 6);
    cr->line_to(12, 15);
    cr->stroke();
    cr->move_to(8.5, 11.5);
    cr->line_to(12, 15);
    cr->line_to(15.5, 11.5);
    cr->stroke();
    // Base line of the screen.
    cr->move_to(9, 19);
    cr->line_to(15, 19);
    cr->stroke();
    cr->restore();
    return true;
  }

 private:
  static void roundedRect(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double w,
                          double h, double r) {
    // Drops the current point, as the first arc would otherwise be joined to it by a line.
    cr->begin_new_sub_path();
    // Angles grow clockwise because y points down. The corners run from top right round to top
    // left, and cairo joins each arc to the next with a straight line, which draws the sides.
    cr->arc(x + w - r, y + r, r, -M_PI / 2, 0);
    cr->arc(x + w - r, y + h - r, r, 0, M_PI / 2);
    cr->arc(x + r, y + h - r, r, M_PI / 2, M_PI);
    cr->arc(x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cr->close_path();
  }

  double size_;
};

Gtk::Label* centredText(const std::string& text, const TextStyle& style) {
  auto* label = makeLabel(text, style);
  label->set_line_wrap(true);
  // Breaks inside a word only when the word alone is too long for the line.
  label->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  label->set_justify(Gtk::JUSTIFY_CENTER);
  // Caps the natural width; without it a long text would ask for the width of a single line.
  label->set_max_width_chars(36);
  label->set_halign(Gtk::ALIGN_CENTER);
  return label;
}

UpdateStatus registeredStatus() {
  // Lets the screen be built where no update service is registered, for which it uses the
  // all-false status.
  if (!getIt.isRegistered<UpdateService>()) return UpdateStatus::allFalse();
  return getIt.get<UpdateService>()->status();
}

}  // namespace

UpdateRequiredScreen::UpdateRequiredScreen() : UpdateRequiredScreen(registeredStatus()) {}

UpdateRequiredScreen::UpdateRequiredScreen(const UpdateStatus& status) : status_(status) {
  auto strings = localizationsFor(*this);

  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  column->set_margin_start(kSideMargin);
  column->set_margin_end(kSideMargin);
  column->set_margin_bottom(kBottomMargin);

  auto* middle = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  middle->set_valign(Gtk::ALIGN_CENTER);
  // Takes all the height the button leaves, and the centre alignment puts the icon and texts in
  // the middle of it.
  middle->set_vexpand(true);
  auto* icon = Gtk::make_managed<SystemUpdateIcon>(kIconSize);
  icon->set_halign(Gtk::ALIGN_CENTER);
  middle->pack_start(*icon, Gtk::PACK_SHRINK);

  auto* title =
      centredText(strings->updateRequiredTitle(), TextStyle{28, 700, ui::Colour::white(1), 1.2});
  title->set_margin_top(kTitleGap);
  middle->pack_start(*title, Gtk::PACK_SHRINK);

  auto* body =
      centredText(strings->updateRequiredBody(), TextStyle{16, 400, ui::Colour::white(0.75), 1.4});
  body->set_margin_top(kTextGap);
  middle->pack_start(*body, Gtk::PACK_SHRINK);

  // With no known version the line is left out and version_ is not set here.
  if (!status_.latestVersion.empty()) {
    version_ = centredText(strings->updateRequiredVersion(status_.latestVersion),
                           TextStyle{14, 500, ui::Colour::white(0.6), 1.3});
    version_->set_margin_top(kTextGap);
    middle->pack_start(*version_, Gtk::PACK_SHRINK);
  }
  column->pack_start(*middle, Gtk::PACK_EXPAND_WIDGET);

  // The screen stays: the download opens beside it.
  button_ = Gtk::make_managed<PrimaryButton>(strings->updateRequiredButton(),
                                             [status = status_] { openUpdateDownload(status); });
  column->pack_end(*button_, Gtk::PACK_SHRINK);

  auto* background =
      Gtk::make_managed<AnimatedGradientBackground>(AssetGenImage(kBackground), column);
  add(*background);
  show_all_children();
}

UpdateRequiredScreen::~UpdateRequiredScreen() = default;

AppUpdateOverlay::AppUpdateOverlay(Gtk::Widget* content) {
  // The first overlay registers the holder and later ones find it. As getIt keeps it, the prompt
  // outlives any single overlay.
  if (!getIt.isRegistered<AppUpdateCubit>()) {
    getIt.registerSingleton<AppUpdateCubit>(std::make_shared<AppUpdateCubit>());
  }
  cubit_ = getIt.get<AppUpdateCubit>();
  if (content != nullptr) add(*content);
  // Takes over the prompt already held; the stream then brings the changes.
  shown_ = cubit_->state().prompt;
  subscription_ = cubit_->stream().listen([this](const AppUpdateState& s) { onState(s.prompt); });
}

// The listener captures this and the cubit lives on in getIt, so a later state would otherwise
// call into a destroyed overlay.
AppUpdateOverlay::~AppUpdateOverlay() { subscription_.cancel(); }

void AppUpdateOverlay::onState(AppUpdatePrompt prompt) {
  // No store serves this platform, so no prompt ever reaches this layer; there is nothing to
  // draw for one.
  shown_ = prompt;
}

}  // namespace kelbo::app
