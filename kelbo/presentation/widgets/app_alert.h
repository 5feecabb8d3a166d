// The application's one modal alert. At most one is open in the whole process: a request while
// one is open is refused at once (its future completes with false and nothing is shown).
//
//   bool shown = co_await showAppAlert(*this, l10n.alertNoInternetTitle(), message,
//                                      l10n.alertTryAgain(), {.onPrimary = retry,
//                                       .secondaryLabel = l10n.alertCancel()});
//
// The caller learns which button closed it only through the actions, which run after the alert
// has closed.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/overlay.h>

#include <functional>
#include <optional>
#include <string>

#include "kelbo/presentation/widgets/alert_registry.h"
#include "kelbo/presentation/widgets/controls.h"
#include "kelbo/toolkit/future.h"

namespace kelbo::app {

// Builds a widget when the alert is actually shown (so a refused alert builds nothing).
using WidgetBuilder = std::function<Gtk::Widget*()>;

struct AppAlertOptions {
  bool barrierDismissible = true;
  WidgetBuilder header{};
  WidgetBuilder icon{};
  Action onPrimary{};
  Action onSecondary{};
  std::optional<std::string> secondaryLabel{};
  bool stackActions = false;
  std::optional<std::string> tag{};
};

// The alert's card: glass, at most 361 wide, header or icon tile, title, message, buttons.
// A button tap calls `close` first, then that button's action.
class AppAlert : public GlassBox {
 public:
  static constexpr int kMaxWidth = 361;
  static constexpr int kButtonHeight = 60;
  AppAlert(const std::string& title, const std::string& message, const std::string& primaryLabel,
           const AppAlertOptions& options, Action close);

  PressableScale& primaryButton() { return *primary_; }
  PressableScale* secondaryButton() { return secondary_; }
  // What the secondary (cancelling) button does, as the Escape key does it; none without one.
  const Action& cancelAction() const { return cancel_; }

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;

 private:
  PressableScale* primary_ = nullptr;
  PressableScale* secondary_ = nullptr;
  Action cancel_;
};

// The overlay alerts are put on (the application's root). When none is set, the outermost
// Gtk::Overlay above the context widget is used.
void setAlertOverlay(Gtk::Overlay* overlay);
// The overlay application-wide layers (alerts, the snack bar) go on for `context`.
Gtk::Overlay* appOverlayFor(Gtk::Widget& context);

toolkit::Future<bool> showAppAlert(Gtk::Widget& context, const std::string& title,
                                   const std::string& message, const std::string& primaryLabel,
                                   AppAlertOptions options = {});

toolkit::Future<bool> showErrorAlert(Gtk::Widget& context,
                                     std::optional<std::string> message = std::nullopt,
                                     Action onRetry = nullptr,
                                     std::optional<std::string> tag = std::nullopt);

// Closes the open alert only when it is the home screen's connection-error alert; true when it
// closed one.
bool closeAppAlert();

// One end of a server switch as the dialog shows it (its flag and its name).
struct SwitchServerEnd {
  std::string isoCode;
  std::string name;
};
// True only when the user confirmed the switch.
toolkit::Future<bool> showSwitchServerDialog(Gtk::Widget& context, SwitchServerEnd current,
                                             SwitchServerEnd target);

// For tests and tools: the card of the alert on screen, or null.
AppAlert* openAppAlertCard();

}  // namespace kelbo::app
