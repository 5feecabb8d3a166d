// The Tools tab: a card for the speed test and one for the public-IP lookup, under a bar that
// shares the application and opens settings. It works with the home screen's holder and router
// (found through the home scope once the tab is in place).
#pragma once

#include <gtkmm/box.h>

#include <memory>
#include <optional>
#include <string>

#include "kelbo/l10n/app_localizations.h"
#include "kelbo/presentation/widgets/bars.h"
#include "kelbo/presentation/widgets/controls.h"

namespace kelbo::app {

// A frosted card: picture across the top, an icon badge at the top-left corner, title and
// subtitle below. The whole card is one pressable.
class ToolCard : public PressableScale {
 public:
  static constexpr int kHeight = 200;
  static constexpr double kRadius = 20;
  static constexpr double kPictureWidth = 175, kPictureHeight = 68;
  static constexpr int kBadge = 40;
  static constexpr int kIcon = 24;

  ToolCard(const SvgGenImage& icon, const SvgGenImage& picture, const std::string& title,
           const std::string& subtitle, Action onTap);
  const Gtk::Label& title() const { return *title_; }

 private:
  Gtk::Label* title_;
};

class ToolsScreen : public Gtk::Box {
 public:
  static constexpr int kCardGap = 11;

  ToolsScreen();

  FeatureTopBar& topBar() { return *topBar_; }
  ToolCard& speedTestCard() { return *speedCard_; }
  ToolCard& geoIpCard() { return *geoCard_; }

 private:
  void open(std::string_view route);
  void share(std::optional<ScreenRect> rect);
  void openSettings();

  std::shared_ptr<const AppLocalizations> l10n_;
  FeatureTopBar* topBar_ = nullptr;
  ToolCard* speedCard_ = nullptr;
  ToolCard* geoCard_ = nullptr;
};

// Makes ToolsScreen the home screen's Tools tab.
void registerToolsTab();

}  // namespace kelbo::app
