// The speed test screen's parts: the start/stop disc, the results panel, the location pill
// and the tooltip that invites the first run.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/grid.h>
#include <gtkmm/label.h>

#include <string>
#include <vector>

#include "kelbo/presentation/speedtest/speed_test_cubit.h"
#include "kelbo/presentation/speedtest/speed_test_rows.h"
#include "kelbo/presentation/widgets/animation.h"
#include "kelbo/presentation/widgets/controls.h"
#include "kelbo/presentation/widgets/images.h"

namespace kelbo::app {

// A frosted disc with a ring and a glyph: play (idle, error), a turning arc and stop
// (running), a full ring and a check mark (complete).
class SpeedTestButton : public PressableScale {
 public:
  static constexpr double kStroke = 7.13;
  static constexpr double kRingInset = 10;
  static constexpr std::chrono::milliseconds kTurn{1100};

  SpeedTestButton(SpeedTestPhase phase, Action onTap, double size);
  void setPhase(SpeedTestPhase phase);
  SpeedTestPhase phase() const { return phase_; }
  bool turning() const;
  // The ring's radius for a disc of `size`.
  static double ringRadius(double size) { return size / 2 - kRingInset - kStroke / 2; }
  Gtk::Widget& disc();

 private:
  class Disc;
  SpeedTestPhase phase_;
  Disc* disc_;
};

// The frosted results panel: eight label/value rows.
class SpeedTestStats : public GlassBox {
 public:
  explicit SpeedTestStats(const AppLocalizations& l10n);
  void show(const SpeedTestState& state);
  // The values shown now, top to bottom.
  std::vector<std::string> values() const;

 private:
  const AppLocalizations& l10n_;
  Gtk::Grid grid_;
  std::vector<Gtk::Label*> labels_;
  std::vector<Gtk::Label*> values_;
};

// A flag (or the globe) and a place, on a frosted pill.
class LocationPill : public GlassBox {
 public:
  LocationPill(const std::string& label, const std::string& countryCode);
  void set(const std::string& label, const std::string& countryCode);
  const Gtk::Label& label() const { return *label_; }
  bool showsFlag() const;

 private:
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 8};
  CountryFlagAvatar* flag_;
  Gtk::Widget* globe_;
  Gtk::Label* label_;
};

// A dark bubble whose tail points up at the button.
class SpeedTestTooltip : public Gtk::Box {
 public:
  static constexpr ui::Colour kColour = ui::Colour::fromArgb(0xFF001D2F);
  static constexpr int kHeight = 60;
  explicit SpeedTestTooltip(const std::string& text);

 private:
  class Bubble;
};

}  // namespace kelbo::app
