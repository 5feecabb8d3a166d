// The tappable building blocks: the press-feedback wrapper, the glass box every frosted
// control is drawn on, the two full-width buttons, the toggle and the glass icon button/tile.
//
//   auto* go = Gtk::make_managed<PrimaryButton>(l10n.onboardingNext(), [this] { next(); });
//   auto* toggle = Gtk::make_managed<AppToggle>(state.on, [this](bool v) { cubit.set(v); });
//   toggle->setValue(newState.on);   // the owner keeps the value
#pragma once

#include <gtkmm/bin.h>
#include <gtkmm/box.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>

#include <functional>
#include <optional>
#include <string>

#include "kelbo/presentation/widgets/animation.h"
#include "kelbo/presentation/widgets/assets.h"
#include "kelbo/presentation/widgets/frosted.h"
#include "kelbo/presentation/widgets/press_state.h"

namespace kelbo::app {

using Action = std::function<void()>;

// Text in the application's one type family, sized in logical pixels.
struct TextStyle {
  double size = 15;
  int weight = 400;
  ui::Colour colour = ui::Colour::white(1);
  std::optional<double> lineHeight;  // a factor of the font size
};
Gtk::Label* makeLabel(const std::string& text, const TextStyle& style);
void applyTextStyle(Gtk::Label& label, const TextStyle& style);
// While `label` wraps, its lines break only between words in the scripts that put spaces
// between them; a word wider than the label alone still breaks inside (between characters:
// the label wraps by words and characters). Kept up as the label's text, wrapping and width
// change. Every styled label has it already.
void keepWordsWhole(Gtk::Label& label);
// A one-line label in a pill, a chip or a button: its text is drawn with the body of its ink
// in the middle of its line box, not where the font's own ascent and descent put it. Scripts
// whose fonts reach higher and lower than Latin (Devanagari and the other Indic ones) then sit
// centred as Latin text does.
class InkCentredLabel : public Gtk::Label {
 public:
  InkCentredLabel(const std::string& text, const TextStyle& style);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
};
// The vertical shift, in pixels, that ink-centred labels draw `layout` with.
int inkCentringShift(PangoLayout* layout);

// Holds a text that changes often (a clock ticking every second) so that each change is laid out
// inside this box alone while the text still fits the room the box has: otherwise every tick
// lays out, and redraws, the whole page around it. A text that outgrows the box lays the window
// out anew as usual.
class LayoutBoundary : public Gtk::Box {
 public:
  LayoutBoundary();

 protected:
  void on_check_resize() override;
  // A change made before the box had a window stopped here unseen: lay out once more.
  void on_realize() override;
};

// A label that keeps its text whole in the room its parent gives it (the parent's width less
// the label's margins): a text too wide for it shrinks, down to `smallest`; at that size it
// wraps onto more lines when `wrapAtSmallest` is set. It grows back, up to its style's size,
// when the room grows. Never cut with an ellipsis while the text can fit at all.
class ShrinkingLabel : public Gtk::Label {
 public:
  ShrinkingLabel(const std::string& text, const TextStyle& style, double smallest,
                 bool wrapAtSmallest);
  // The text's width on one line at the shown size, whatever the label's own box.
  int naturalWidth();
  double shownSize() const { return shown_; }
  bool wraps() const { return get_line_wrap(); }
  // Drawn as an ink-centred label is, for the labels of buttons.
  void centreInk() {
    inkCentred_ = true;
    queue_draw();
  }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  // Decided once the layout has settled: within one layout pass the parent may first be tried
  // at a narrower width than it ends up with.
  void refit();
  bool fitNow();
  void apply(double size);

  TextStyle style_;
  double smallest_;
  bool wrapAtSmallest_;
  double shown_;
  bool inkCentred_ = false;
  sigc::connection refit_;
};

// Press feedback under every tappable control. Without an action it is disabled: drawn at
// half opacity, and presses pass through it untouched. An enabled control is in the keyboard's
// focus chain: Enter or Space taps it, and a ring shows where the focus is while the keyboard
// is in use.
class PressableScale : public Gtk::EventBox {
 public:
  static constexpr double kPressedScale = 0.96;
  static constexpr ui::Colour kFocusRing = ui::Colour::fromArgb(0xFF5B7CFA);
  static constexpr double kFocusRingWidth = 2;
  explicit PressableScale(Action onTap, double pressedScale = kPressedScale,
                          std::optional<ui::Colour> highlight = std::nullopt,
                          double highlightRadius = 12);

  void setOnTap(Action onTap);
  bool enabled() const { return state_.enabled(); }
  bool pressed() const { return state_.pressed(); }
  // The scale and opacity being drawn right now.
  double currentScale() const { return scale_.value(); }
  double currentOpacity() const { return opacity_.value(); }

  // For tests and tools: the gestures a pointer would make.
  void simulatePress();
  void simulateRelease(bool inside = true);

  // The control whose tap action is running right now, or null: what opened a layer that
  // opens from that action.
  static GtkWidget* activating();
  // The control tapped last, while it exists: what opened a layer that opens once the work
  // its tap started has answered.
  static GtkWidget* lastActivated();

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  bool on_button_press_event(GdkEventButton* event) override;
  bool on_button_release_event(GdkEventButton* event) override;
  bool on_key_press_event(GdkEventKey* event) override;
  bool on_focus_in_event(GdkEventFocus* event) override;
  bool on_focus_out_event(GdkEventFocus* event) override;
  void on_realize() override;
  void on_unrealize() override;
  void on_unmap() override;

 private:
  void syncTargets();
  void keepInputOnTop();
  void scrollIntoView();

  gulong layoutHandler_ = 0;
  GdkFrameClock* clock_ = nullptr;

  Action onTap_;
  ui::PressState state_;
  double pressedScale_;
  std::optional<ui::Colour> highlight_;
  double highlightRadius_;
  ui::ImplicitValue scale_;
  ui::ImplicitValue opacity_;
  ui::ImplicitValue highlightAlpha_;
};

// A container drawn as a (possibly frosted) rounded surface, its child centred. A fixed size
// is requested when given.
class GlassBox : public Gtk::Bin {
 public:
  explicit GlassBox(const ui::Glass& glass, std::optional<int> width = std::nullopt,
                    std::optional<int> height = std::nullopt);
  void setGlass(const ui::Glass& glass);
  const ui::Glass& glass() const { return glass_; }
  // A soft glow around the surface (drawn outside the box).
  void setGlow(const ui::Colour& colour, double blur, double spread);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  ui::Glass glass_;
  ui::GlassCache cache_;
  std::optional<ui::Colour> glow_;
  double glowBlur_ = 0;
  double glowSpread_ = 0;
};

// The main action of a screen or alert: a white pill with a near-black label.
class PrimaryButton : public PressableScale {
 public:
  static constexpr int kHeight = 56;
  PrimaryButton(const std::string& label, Action onTap, std::optional<double> lineHeight = 1.3125);
  void setLabel(const std::string& label) { label_->set_text(label); }
  ShrinkingLabel& label() { return *label_; }

 private:
  ShrinkingLabel* label_;
};

// The dismissing or second action: a pill of white at 12 % with a white label.
class SecondaryButton : public PressableScale {
 public:
  static constexpr int kHeight = 56;
  SecondaryButton(const std::string& label, Action onTap);
  void setLabel(const std::string& label) { label_->set_text(label); }
  ShrinkingLabel& label() { return *label_; }

 private:
  ShrinkingLabel* label_;
};

// The on/off switch; it keeps no state of its own and shows the value its owner passes.
class AppToggle : public PressableScale {
 public:
  static constexpr int kTrackWidth = 64;
  static constexpr int kTrackHeight = 28;
  static constexpr int kKnobWidth = 39;
  static constexpr int kKnobHeight = 24;
  static constexpr ui::Colour kOnColour = ui::Colour::fromArgb(0xFF28D442);
  static constexpr ui::Colour kOffColour = ui::Colour::white(0.24);

  AppToggle(bool value, std::function<void(bool)> onChanged);
  void setValue(bool value);
  bool value() const { return value_; }
  void setOnChanged(std::function<void(bool)> onChanged);

 private:
  class Track;
  bool value_;
  std::function<void(bool)> onChanged_;
  Track* track_;
};

// An icon on a glass square, tappable.
class GlassIconButton : public PressableScale {
 public:
  static constexpr int kSide = 44;
  GlassIconButton(const SvgGenImage& icon, Action onTap);
  GlassBox& surface() { return *surface_; }

 private:
  GlassBox* surface_;
};

// A 56 x 56 glass tile with a soft glow holding a child, not tappable.
class GlassIconTile : public GlassBox {
 public:
  static constexpr int kSide = 56;
  explicit GlassIconTile(Gtk::Widget* child = nullptr);
};

}  // namespace kelbo::app
