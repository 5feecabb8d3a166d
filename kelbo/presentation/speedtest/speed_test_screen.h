// "/speed-test": the start/stop disc, the phase, the results and where the machine is placed.
// Each showing makes its own holder, and closing it when the screen leaves stops a run.
#pragma once

#include <gtkmm/label.h>
#include <gtkmm/overlay.h>

#include <memory>
#include <optional>

#include "kelbo/l10n/app_localizations.h"
#include "kelbo/presentation/geoip/tool_page.h"
#include "kelbo/presentation/speedtest/speed_test_cubit.h"
#include "kelbo/presentation/speedtest/speed_test_widgets.h"
#include "kelbo/toolkit/router.h"

namespace kelbo::app {

class SpeedTestScreen : public ToolPage {
 public:
  static constexpr double kButtonSize = 180;
  static constexpr int kStatusHeight = 22;

  // Takes a new holder from the service locator.
  explicit SpeedTestScreen(std::shared_ptr<toolkit::Router> router);
  SpeedTestScreen(std::shared_ptr<toolkit::Router> router, std::shared_ptr<SpeedTestCubit> cubit);
  ~SpeedTestScreen() override;

  SpeedTestCubit& cubit() { return *cubit_; }
  SpeedTestButton& button() { return *button_; }
  SpeedTestStats& stats() { return *stats_; }
  LocationPill& pill() { return *pill_; }
  const Gtk::Label& statusLabel() const { return *status_; }
  bool showsTooltip() const { return tooltip_->get_visible(); }

 private:
  Gtk::Widget* buildContent();
  void show(const SpeedTestState& state);
  void back();

  std::shared_ptr<toolkit::Router> router_;
  std::shared_ptr<SpeedTestCubit> cubit_;
  std::unique_ptr<AppLocalizations> l10n_;
  toolkit::StreamSubscription subscription_;
  std::optional<SpeedTestPhase> shownPhase_;
  bool geoShown_ = false;
  std::optional<GeoInfo> shownGeo_;

  LocationPill* pill_ = nullptr;
  SpeedTestButton* button_ = nullptr;
  Gtk::Label* status_ = nullptr;
  SpeedTestStats* stats_ = nullptr;
  SpeedTestTooltip* tooltip_ = nullptr;
};

// Makes SpeedTestScreen the page of "/speed-test".
void registerSpeedTestScreen();

}  // namespace kelbo::app
