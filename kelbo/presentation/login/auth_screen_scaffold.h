// What the three account screens share: the frame (animated background, header with a back
// button, a scrolling form, the main button kept outside the scroll, the legal footer), the
// main button, the password eye, the error line and the legal links line.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/spinner.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kelbo/presentation/widgets/bars.h"
#include "kelbo/presentation/widgets/controls.h"
#include "kelbo/presentation/widgets/images.h"

namespace kelbo::app {

// Runs `onLeave` once, when `screen` is taken out of its window (its page left the navigation
// stack). A page that has left must neither navigate nor show anything, even while its widget
// lingers.
void whenLeavingWindow(Gtk::Widget& screen, std::function<void()> onLeave);

// The error colour of the account screens' error lines.
inline constexpr ui::Colour kAuthErrorColour = ui::Colour::fromArgb(0xFFFF5C5C);

// A button of a window lower than this is compact.
inline constexpr int kAuthCompactBelowHeight = 700;
bool authButtonCompactFor(int windowHeight);

// Packs the form's centred title into `form`, and under it `subtitle` when there is one.
void packAuthHeading(Gtk::Box& form, const std::string& title,
                     const std::optional<std::string>& subtitle = std::nullopt);

// The main button: a white pill, dimmed while not enabled, with a spinner in place of the label
// while loading. Every tap reaches `onTap`: enabled and loading only change the look.
class AuthActionButton : public PressableScale {
 public:
  static constexpr double kRadius = 32;
  static constexpr int kPadding = 20;
  static constexpr int kCompactPadding = 15;
  static constexpr int kSidePadding = 24;

  AuthActionButton(const std::string& label, bool enabled, bool loading, Action onTap,
                   bool compact);

  void setEnabled(bool enabled);
  void setLoading(bool loading);
  void setCompact(bool compact);
  bool isEnabled() const { return enabled_; }
  bool isLoading() const { return loading_; }
  bool isCompact() const { return compact_; }
  const Gtk::Label& label() const { return *label_; }
  const Gtk::Spinner& spinner() const { return *spinner_; }
  // A tap as a pointer would make it.
  void tap();

 private:
  class Pill;
  void restyle();

  bool enabled_;
  bool loading_;
  bool compact_;
  Pill* pill_;
  Gtk::Label* label_;
  Gtk::Spinner* spinner_;
};

// The 24-pixel eye at the end of a password field: crossed out while the characters are hidden.
class PasswordEye : public PressableScale {
 public:
  PasswordEye(bool obscured, Action onTap);
  void setObscured(bool obscured);
  bool obscured() const { return obscured_; }
  void tap();

 private:
  bool obscured_;
};

// The error line under a form: nothing while there is no error.
class AuthErrorText : public Gtk::Label {
 public:
  AuthErrorText();
  // None hides the line.
  void show(const std::optional<std::string>& text);
};

// An underlined link text on a press wrapper.
class AuthTextLink : public PressableScale {
 public:
  AuthTextLink(const std::string& text, Action onTap, ui::Colour colour = ui::Colour::white(1));
  const Gtk::Label& label() const { return *label_; }
  void tap();

 private:
  Gtk::Label* label_;
};

// "Privacy Policy and Terms of Use", each a link.
class AuthLegalFooter : public Gtk::Box {
 public:
  AuthLegalFooter(const std::string& privacy, const std::string& conjunction,
                  const std::string& terms, Action onPrivacy, Action onTerms);
  AuthTextLink& privacyLink() { return *privacy_; }
  AuthTextLink& termsLink() { return *terms_; }

 private:
  AuthTextLink* privacy_;
  AuthTextLink* terms_;
};

// The frame of the account screens. The form scrolls below the header; the main button stays
// under it; the footer sits at the bottom while no on-screen keyboard is shown.
class AuthScreenScaffold : public AnimatedGradientBackground {
 public:
  static constexpr int kFormTopGap = 8;
  static constexpr int kSideMargin = 16;
  static constexpr int kFormBottom = 24;
  static constexpr int kFooterGap = 24;
  static constexpr int kBottomGap = 8;

  AuthScreenScaffold(Action onBack, Gtk::Widget* form, Gtk::Widget* primaryButton,
                     Gtk::Widget* footer);
  ~AuthScreenScaffold() override;

  BlurHeader& header() { return *header_; }
  Gtk::ScrolledWindow& formArea() { return scroller_; }
  Gtk::Widget& footer() { return *footer_; }
  // The surface behind the form's controls.
  Gtk::EventBox& background() { return tapCatcher_; }
  const std::shared_ptr<ScrollController>& controller() const { return controller_; }

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  bool onBackgroundPress(GdkEventButton* event);

  std::shared_ptr<ScrollController> controller_ = std::make_shared<ScrollController>();
  Gtk::Overlay layers_;
  Gtk::EventBox tapCatcher_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box formColumn_{Gtk::ORIENTATION_VERTICAL};
  Gtk::ScrolledWindow scroller_;
  ScrollSurface surface_{formColumn_};
  Gtk::Widget* primaryButton_;
  Gtk::Widget* footer_;
  BlurHeader* header_;
};

}  // namespace kelbo::app
