// The Kill Switch tab of the home screen: one tall switch for the kill switch, its status and a
// note on what the daemon's block is doing, and a switch for the drop notification. It works
// with the home screen's holder (found through the home scope) to rebuild the tunnel after a
// change.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kelbo/l10n/app_localizations.h"
#include "kelbo/presentation/killswitch/kill_switch_cubit.h"
#include "kelbo/presentation/widgets/animation.h"
#include "kelbo/presentation/widgets/bars.h"
#include "kelbo/presentation/widgets/controls.h"
#include "kelbo/toolkit/stream.h"

namespace kelbo::app {

// A tall vertical switch: the knob sits at the top when on and at the bottom when off and
// slides between them; the track is green when on. It shows the value its owner passes, and a
// tap (with a medium haptic pulse) asks for the opposite.
class KillSwitchToggle : public PressableScale {
 public:
  static constexpr int kTrackWidth = 104;
  static constexpr int kTrackHeight = 184;
  static constexpr int kKnobInset = 8;
  static constexpr std::chrono::milliseconds kSlide{220};

  KillSwitchToggle(bool value, std::function<void(bool)> onChanged);
  void setValue(bool value);
  bool value() const { return value_; }
  // Where the knob is drawn now: 1 at the top, 0 at the bottom.
  double knobPosition() const;
  Gtk::Widget& track();
  // A tap as a pointer would make it.
  void simulateTap();

 private:
  class Track;
  bool value_;
  std::function<void(bool)> onChanged_;
  Track* track_;
};

class KillSwitchScreen : public Gtk::Box {
 public:
  // Takes its holder from the service locator.
  KillSwitchScreen();
  // With a holder of the caller's (tests); onInit() is called here as well.
  explicit KillSwitchScreen(std::shared_ptr<KillSwitchCubit> cubit);
  ~KillSwitchScreen() override;

  // Called by whoever follows the application's lifecycle; the screen also follows its own
  // window, which counts as "resumed" when it becomes the active window again.
  void onAppResumed();

  KillSwitchCubit& cubit() { return *cubit_; }
  KillSwitchToggle& killSwitchToggle() { return *toggle_; }
  AppToggle& pushToggle() { return *pushToggle_; }
  FeatureTopBar& topBar() { return *topBar_; }
  const Gtk::Label& statusLabel() const { return *statusLabel_; }
  const Gtk::Label& noteLabel() const { return *noteLabel_; }
  // The status dot's colour now.
  ui::Colour statusDotColour() const;

 protected:
  void on_realize() override;
  void on_unrealize() override;

 private:
  class StatusDot;

  void build();
  void show(const KillSwitchState& state);
  void connectForKillSwitch();
  void share(std::optional<ScreenRect> rect);
  void openSettings();

  std::shared_ptr<KillSwitchCubit> cubit_;
  std::shared_ptr<const AppLocalizations> l10n_;
  toolkit::StreamSubscription subscription_;
  std::optional<KillSwitchState> shown_;
  toolkit::StreamSubscription lifecycleWatch_;

  FeatureTopBar* topBar_ = nullptr;
  KillSwitchToggle* toggle_ = nullptr;
  StatusDot* dot_ = nullptr;
  Gtk::Label* statusLabel_ = nullptr;
  Gtk::Label* noteLabel_ = nullptr;
  AppToggle* pushToggle_ = nullptr;
};

}  // namespace kelbo::app
