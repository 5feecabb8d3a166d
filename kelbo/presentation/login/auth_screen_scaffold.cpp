/*
 * Builds the frame and the controls of the account screens from GTK widgets. The form column sits
 * in a scrolled surface; that surface, the main button and the footer share one vertical column,
 * and the header is laid over it. Each size allocation works out the margins, the footer's
 * visibility and the button's compact look again before the children are placed. The main button
 * keeps its flags itself and pushes them into its child widgets in one restyle step.
 */
#include "kelbo/presentation/login/auth_screen_scaffold.h"

#include <gtkmm/cssprovider.h>
#include <gtkmm/stylecontext.h>
#include <gtkmm/window.h>

#include <cmath>
#include <utility>

#include "kelbo/presentation/widgets/assets.h"
#include "kelbo/presentation/widgets/frosted.h"
#include "kelbo/presentation/widgets/screen_metrics.h"

namespace kelbo::app {

namespace {

using ui::Colour;

constexpr Colour kDarkLabel = Colour::fromArgb(0xFF0E0D0D);
constexpr int kEyeSize = 24;
constexpr int kSpinnerSize = 20;

// Built on the first call and shared after that. The rule matches spinners that carry the
// kelbo-dark class, and its colour repeats kDarkLabel in CSS form, so the two have to change
// together.
Glib::RefPtr<Gtk::CssProvider> darkSpinnerStyle() {
  static Glib::RefPtr<Gtk::CssProvider> provider = [] {
    auto p = Gtk::CssProvider::create();
    p->load_from_data("spinner.kelbo-dark { color: #0E0D0D; }");
    return p;
  }();
  return provider;
}

}  // namespace

void whenLeavingWindow(Gtk::Widget& screen, std::function<void()> onLeave) {
  // The handler has to disconnect itself, but its connection exists only once connect() has
  // returned. Both sides therefore share a heap object that is filled in afterwards.
  auto connection = std::make_shared<sigc::connection>();
  *connection = screen.signal_hierarchy_changed().connect(
      [&screen, connection, onLeave = std::move(onLeave)](Gtk::Widget* previousTop) {
        // The signal also fires when the screen is put into a window, and then there is no
        // previous top-level. After a move into another window the topmost widget is again a real
        // top-level, so that is passed over too; what remains is a removal.
        if (!previousTop || screen.get_toplevel()->get_is_toplevel()) return;
        // Disconnected before the call, so a change of hierarchy made by onLeave cannot run it a
        // second time.
        connection->disconnect();
        onLeave();
      });
}

void packAuthHeading(Gtk::Box& form, const std::string& title,
                     const std::optional<std::string>& subtitle) {
  auto* heading = makeLabel(title, TextStyle{28, 700, Colour::white(1), 1.2});
  heading->set_justify(Gtk::JUSTIFY_CENTER);
  heading->set_line_wrap(true);
  heading->set_halign(Gtk::ALIGN_CENTER);
  heading->set_margin_top(24);
  form.pack_start(*heading, Gtk::PACK_SHRINK);
  if (!subtitle) return;
  auto* sub = makeLabel(*subtitle, TextStyle{15, 400, Colour::white(0.8), 1.4});
  sub->set_justify(Gtk::JUSTIFY_CENTER);
  sub->set_line_wrap(true);
  sub->set_max_width_chars(40);
  sub->set_halign(Gtk::ALIGN_CENTER);
  sub->set_margin_top(8);
  form.pack_start(*sub, Gtk::PACK_SHRINK);
}

// The bound is exclusive: a height of 699 gives a compact button, 700 does not.
bool authButtonCompactFor(int windowHeight) { return windowHeight < kAuthCompactBelowHeight; }

// ---- AuthActionButton ----

class AuthActionButton::Pill : public Gtk::Box {
 public:
  Pill() { set_has_window(false); }
  void setEnabled(bool enabled) {
    enabled_ = enabled;
    queue_draw();
  }

 protected:
  // The pill is painted first and the base class called last, so the label and the spinner are
  // drawn on top of it.
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const double w = get_allocated_width(), h = get_allocated_height();
    // The half-pixel inset centres the one-pixel outline on whole pixels and keeps it inside the
    // allocation. The radius is capped at half the box height: for an allocation 51 high it is
    // min(32, 25) = 25, which gives fully round ends.
    const ui::Rect box{0.5, 0.5, w - 1, h - 1};
    ui::roundedRectPath(cr, box, std::min(kRadius, (h - 1) / 2));
    ui::setColour(cr, enabled_ ? Colour::white(1) : Colour::white(0.16));
    if (enabled_) {
      // The path has to survive the fill, because the outline is stroked along it.
      cr->fill_preserve();
      ui::setColour(cr, Colour::white(0.6));
      cr->set_line_width(1);
      cr->stroke();
    } else {
      cr->fill();
    }
    return Gtk::Box::on_draw(cr);
  }

 private:
  bool enabled_ = true;
};

AuthActionButton::AuthActionButton(const std::string& label, bool enabled, bool loading,
                                   Action onTap, bool compact)
    : PressableScale(std::move(onTap)),
      enabled_(enabled),
      loading_(loading),
      compact_(compact),
      pill_(Gtk::make_managed<Pill>()),
      label_(
          Gtk::make_managed<InkCentredLabel>(label, TextStyle{16, 600, kDarkLabel, std::nullopt})),
      spinner_(Gtk::make_managed<Gtk::Spinner>()) {
  set_hexpand(true);
  auto* stack = Gtk::make_managed<Gtk::Overlay>();
  label_->set_halign(Gtk::ALIGN_CENTER);
  label_->set_ellipsize(Pango::ELLIPSIZE_END);
  stack->add(*label_);
  spinner_->set_size_request(kSpinnerSize, kSpinnerSize);
  spinner_->set_halign(Gtk::ALIGN_CENTER);
  spinner_->set_valign(Gtk::ALIGN_CENTER);
  spinner_->get_style_context()->add_class("kelbo-dark");
  spinner_->get_style_context()->add_provider(darkSpinnerStyle(),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // Keeps show_all_children below from showing the spinner; its visibility belongs to restyle().
  spinner_->set_no_show_all(true);
  stack->add_overlay(*spinner_);
  stack->set_margin_start(kSidePadding);
  stack->set_margin_end(kSidePadding);
  pill_->pack_start(*stack, Gtk::PACK_EXPAND_WIDGET);
  add(*pill_);
  show_all_children();
  // The initialisers only store the flags. The setters skip a value equal to the stored one, so
  // the first look has to be applied here.
  restyle();
}

void AuthActionButton::setEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  restyle();
}

void AuthActionButton::setLoading(bool loading) {
  if (loading == loading_) return;
  loading_ = loading;
  restyle();
}

void AuthActionButton::setCompact(bool compact) {
  if (compact == compact_) return;
  compact_ = compact;
  restyle();
}

// Derives the whole look from the three stored flags, so the setters can be called in any order
// and combination, such as loading while dimmed.
void AuthActionButton::restyle() {
  pill_->setEnabled(enabled_);
  applyTextStyle(*label_,
                 TextStyle{16, 600, enabled_ ? kDarkLabel : Colour::white(0.6), std::nullopt});
  const int padding = compact_ ? kCompactPadding : kPadding;
  label_->set_margin_top(padding);
  label_->set_margin_bottom(padding);
  // The label keeps its room while the spinner shows, so the button does not change size.
  label_->set_opacity(loading_ ? 0 : 1);
  if (loading_) {
    spinner_->show();
    spinner_->start();
  } else {
    spinner_->stop();
    spinner_->hide();
  }
}

void AuthActionButton::tap() {
  simulatePress();
  simulateRelease(true);
}

// ---- PasswordEye ----

PasswordEye::PasswordEye(bool obscured, Action onTap)
    : PressableScale(std::move(onTap)), obscured_(!obscured) {
  // The member was initialised to the opposite value so that this call passes the equality test
  // and puts in the first picture.
  setObscured(obscured);
}

void PasswordEye::setObscured(bool obscured) {
  if (obscured == obscured_) return;
  obscured_ = obscured;
  // The wrapper holds a single child, so the old picture has to leave before the new one is added.
  if (get_child()) remove();
  const SvgGenImage& icon = obscured ? Assets::icEyeSlash : Assets::icEye;
  Gtk::Widget* picture = icon.svg(kEyeSize, kEyeSize, BoxFit::contain, Colour::white(1));
  picture->set_name(obscured ? "eye-slash" : "eye");
  add(*picture);
  picture->show();
}

void PasswordEye::tap() {
  simulatePress();
  simulateRelease(true);
}

// ---- AuthErrorText ----

AuthErrorText::AuthErrorText() {
  applyTextStyle(*this, TextStyle{14, 500, kAuthErrorColour, 1.3});
  set_line_wrap(true);
  set_halign(Gtk::ALIGN_START);
  set_xalign(0);
  // A show_all() on the form around it skips this label, so the line takes up no room until show()
  // is given a text.
  set_no_show_all(true);
  hide();
}

void AuthErrorText::show(const std::optional<std::string>& text) {
  if (!text) {
    hide();
    set_text("");
    return;
  }
  set_text(*text);
  // Qualified because show() in this class hides the inherited one. The text is set beforehand, so
  // the line never appears with an old message.
  Gtk::Label::show();
}

// ---- Links ----

AuthTextLink::AuthTextLink(const std::string& text, Action onTap, ui::Colour colour)
    : PressableScale(std::move(onTap)), label_(makeLabel(text, TextStyle{14, 500, colour, {}})) {
  // set_attributes replaces the whole list, so the underline is added to the attributes the label
  // already has instead of to a new list.
  Pango::AttrList attrs = label_->get_attributes();
  auto underline = Pango::Attribute::create_attr_underline(Pango::UNDERLINE_SINGLE);
  attrs.insert(underline);
  label_->set_attributes(attrs);
  add(*label_);
  show_all_children();
}

void AuthTextLink::tap() {
  simulatePress();
  simulateRelease(true);
}

AuthLegalFooter::AuthLegalFooter(const std::string& privacy, const std::string& conjunction,
                                 const std::string& terms, Action onPrivacy, Action onTerms)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0),
      privacy_(Gtk::make_managed<AuthTextLink>(privacy, std::move(onPrivacy))),
      terms_(Gtk::make_managed<AuthTextLink>(terms, std::move(onTerms))) {
  set_halign(Gtk::ALIGN_CENTER);
  // The box has no spacing of its own; the gaps around the conjunction are the blanks in this
  // text.
  auto* middle =
      makeLabel(" " + conjunction + " ", TextStyle{14, 400, Colour::white(0.7), std::nullopt});
  pack_start(*privacy_, Gtk::PACK_SHRINK);
  pack_start(*middle, Gtk::PACK_SHRINK);
  pack_start(*terms_, Gtk::PACK_SHRINK);
  show_all_children();
}

// ---- AuthScreenScaffold ----

AuthScreenScaffold::AuthScreenScaffold(Action onBack, Gtk::Widget* form, Gtk::Widget* primaryButton,
                                       Gtk::Widget* footer)
    : AnimatedGradientBackground(Assets::onboardingBg2),
      primaryButton_(primaryButton),
      footer_(footer),
      header_(Gtk::make_managed<BlurHeader>(std::nullopt, std::move(onBack), controller_)) {
  formColumn_.set_margin_start(kSideMargin);
  formColumn_.set_margin_end(kSideMargin);
  formColumn_.set_margin_bottom(kFormBottom);
  if (form) formColumn_.pack_start(*form, Gtk::PACK_SHRINK);
  // Without sideways scrolling the form's minimum width counts towards the width of the frame,
  // which is why long texts in it should wrap.
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.set_shadow_type(Gtk::SHADOW_NONE);
  scroller_.add(surface_);
  scroller_.set_vexpand(true);
  column_.pack_start(scroller_, Gtk::PACK_EXPAND_WIDGET);
  if (primaryButton_) {
    primaryButton_->set_margin_start(kSideMargin);
    primaryButton_->set_margin_end(kSideMargin);
    column_.pack_start(*primaryButton_, Gtk::PACK_SHRINK);
  }
  // Button and footer may both be null here, but footer() dereferences the pointer, so it may be
  // called only on a frame that was given one.
  if (footer_) {
    footer_->set_margin_top(kFooterGap);
    column_.pack_start(*footer_, Gtk::PACK_SHRINK);
  }
  // The header received this same controller in the initialiser list, which relies on controller_
  // being declared before header_.
  controller_->attach(scroller_.get_vadjustment());

  // A tap on the frame outside any control ends the editing of the focused field.
  tapCatcher_.set_visible_window(false);
  tapCatcher_.add_events(Gdk::BUTTON_PRESS_MASK);
  // The last argument puts the handler ahead of the widget's default one.
  tapCatcher_.signal_button_press_event().connect(
      sigc::mem_fun(*this, &AuthScreenScaffold::onBackgroundPress), false);
  tapCatcher_.add(column_);
  layers_.add(tapCatcher_);
  header_->set_valign(Gtk::ALIGN_START);
  layers_.add_overlay(*header_);
  layers_.show_all();
  add(layers_);
}

// The header and callers of controller() can hold the controller too, so dropping this member need
// not end it; dispose() is called explicitly while the scroller still exists.
AuthScreenScaffold::~AuthScreenScaffold() { controller_->dispose(); }

// Returns false so that the press travels on to other handlers. Outside a window the cast gives
// null and nothing happens.
bool AuthScreenScaffold::onBackgroundPress(GdkEventButton*) {
  if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel())) window->unset_focus();
  return false;
}

// The margins are set before the base class places the children, so they count in this pass.
// Changing one asks for another layout, and the comparisons let that come to rest once the values
// are stable.
void AuthScreenScaffold::on_size_allocate(Gtk::Allocation& allocation) {
  const ScreenInsets insets = insetsOf(*this);
  // The header floats over the form, so the form starts below it. Rounding up keeps a fraction
  // from overlapping: a header of 56.5 gives 56.5 + 8 = 64.5, hence 65.
  const int top = static_cast<int>(std::ceil(BlurHeader::heightFor(*this) + kFormTopGap));
  if (formColumn_.get_margin_top() != top) formColumn_.set_margin_top(top);
  // The keyboard lifts the column; the window itself keeps its size.
  const double keyboard = insets.viewInsets.bottom;
  // With no bottom padding and a keyboard 300 high this is 0 + 8 + 300 = 308.
  const int bottom = static_cast<int>(std::ceil(insets.padding.bottom + kBottomGap + keyboard));
  if (column_.get_margin_bottom() != bottom) column_.set_margin_bottom(bottom);
  if (footer_) {
    const bool showFooter = keyboard <= 0;
    if (footer_->get_visible() != showFooter) footer_->set_visible(showFooter);
  }
  if (auto* button = dynamic_cast<AuthActionButton*>(primaryButton_)) {
    // The height that counts is the window's, not this frame's. Outside a window there is none to
    // measure, and the button keeps its present look.
    if (Gtk::Widget* top = get_toplevel(); top && top->get_is_toplevel()) {
      button->setCompact(authButtonCompactFor(top->get_allocated_height()));
    }
  }
  AnimatedGradientBackground::on_size_allocate(allocation);
}

}  // namespace kelbo::app
