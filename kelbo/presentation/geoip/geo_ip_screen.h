// "/geo-ip": the public address and where the geolocation service places it, with a refresh
// button. Each showing makes its own holder and closes it when it leaves.
#pragma once

#include <gtkmm/label.h>
#include <gtkmm/spinner.h>
#include <gtkmm/stack.h>

#include <memory>

#include "kelbo/l10n/app_localizations.h"
#include "kelbo/presentation/geoip/geo_ip_cubit.h"
#include "kelbo/presentation/geoip/tool_page.h"
#include "kelbo/toolkit/router.h"

namespace kelbo::app {

class GeoIpScreen : public ToolPage {
 public:
  static constexpr int kPanelHeight = 387;
  static constexpr double kAddressSize = 40;

  // Takes a new holder from the service locator.
  explicit GeoIpScreen(std::shared_ptr<toolkit::Router> router);
  GeoIpScreen(std::shared_ptr<toolkit::Router> router, std::shared_ptr<GeoIpCubit> cubit);
  ~GeoIpScreen() override;

  GeoIpCubit& cubit() { return *cubit_; }
  bool showsLoading() const { return content_.get_visible_child_name() == "loading"; }
  const Gtk::Label& addressLabel() const { return *address_; }
  // The address's width on one line as shown, which fits the panel.
  int addressTextWidth();
  const Gtk::Label& locationLabel() const { return *location_; }
  PrimaryButton& refreshButton() { return *refresh_; }

 private:
  Gtk::Widget* buildPanel();
  void show(const GeoIpState& state);
  void back();

  std::shared_ptr<toolkit::Router> router_;
  std::shared_ptr<GeoIpCubit> cubit_;
  std::shared_ptr<const AppLocalizations> l10n_;
  toolkit::StreamSubscription subscription_;
  Gtk::Stack content_;
  Gtk::Spinner* spinner_ = nullptr;
  ShrinkingLabel* address_ = nullptr;
  Gtk::Label* location_ = nullptr;
  PrimaryButton* refresh_ = nullptr;
};

// Makes GeoIpScreen the page of "/geo-ip".
void registerGeoIpScreen();

}  // namespace kelbo::app
