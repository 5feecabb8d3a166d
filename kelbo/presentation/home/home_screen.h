// The application's main screen at "/home": the VPN tab (connect button, status, session clock,
// server pill, category chips) and the Kill Switch, Multi Hop and Tools tabs over a bottom tab
// bar. It owns one HomeCubit for as long as it is shown, hands it (and the router) to its tabs
// through the home scope, and turns the holder's one-shot requests into alerts and dialogs.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>

#include <memory>
#include <optional>

#include "kelbo/presentation/home/home_components.h"
#include "kelbo/presentation/home/home_cubit.h"
#include "kelbo/presentation/home/home_tabs.h"
#include "kelbo/presentation/router/localizations_scope.h"
#include "kelbo/presentation/router/screen_registry.h"
#include "kelbo/toolkit/change_notifier.h"
#include "kelbo/toolkit/stream.h"

namespace kelbo::app {

class AppLocalizations;
class AuthRepository;
class DeepLinkRouter;

// The VPN tab; it reads the home screen's holder.
class HomeVpnTab : public Gtk::Box {
 public:
  // Below this screen height the tab uses its compact sizes.
  static constexpr int kCompactBelow = 800;
  static constexpr double kButtonDiameter = 220;
  static constexpr double kCompactButtonDiameter = 184;

  HomeVpnTab(std::shared_ptr<HomeCubit> cubit, std::shared_ptr<toolkit::Router> router,
             const AppLocalizations& l10n);
  ~HomeVpnTab() override;

  bool compact() const { return compact_; }
  HomeTopBar& topBar() { return *topBar_; }
  ConnectButton& connectButton() { return *button_; }
  StatusPill& statusPill() { return *pill_; }
  CategoryChips& categoryChips() { return *chips_; }
  const Gtk::Label& sessionLabel() const { return *sessionLabel_; }
  const Gtk::Label& sessionTime() const { return *sessionTime_; }
  double sessionTimeAlpha() const { return sessionAlpha_; }
  // Room kept free above the content for what floats over the tab's top (the create-account
  // banner), so that nothing of the tab is hidden beneath it.
  void setTopClearance(int height);
  int topClearance() const { return topClearance_; }

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  void show(const HomeState& state);
  void applyCompact(bool compact);
  void share(std::optional<ScreenRect> rect);
  void openServers();
  void openSettings();

  std::shared_ptr<HomeCubit> cubit_;
  std::shared_ptr<toolkit::Router> router_;
  const AppLocalizations& l10n_;
  toolkit::StreamSubscription subscription_;
  std::optional<HomeState> shown_;
  bool compact_ = false;
  bool compactKnown_ = false;
  sigc::connection pendingCompact_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  HomeTopBar* topBar_ = nullptr;
  Gtk::Widget* clearance_ = nullptr;
  int topClearance_ = 0;
  Gtk::Widget* topGap_ = nullptr;
  Gtk::Label* sessionLabel_ = nullptr;
  Gtk::Label* sessionTime_ = nullptr;
  double sessionAlpha_ = 0.6;
  ConnectButton* button_ = nullptr;
  Gtk::Widget* buttonGap_ = nullptr;
  StatusPill* pill_ = nullptr;
  CategoryChips* chips_ = nullptr;
  Gtk::Widget* bottomGap_ = nullptr;
};

class HomeScreen : public Gtk::Overlay, public LocalizedWidget {
 public:
  // The banner floats this far below the top safe-area inset, and this far from the sides.
  static constexpr int kBannerTop = 56;
  static constexpr int kBannerSide = 16;
  // The VPN tab's content starts this far below the banner while it shows.
  static constexpr int kBannerGap = 8;

  // Takes its holder from the service locator's factory and starts it at once.
  explicit HomeScreen(const ScreenContext& context);
  // With the caller's holder and account (tests); onInit() is started here as well.
  HomeScreen(std::shared_ptr<HomeCubit> cubit, std::shared_ptr<toolkit::Router> router,
             std::shared_ptr<AuthRepository> auth);
  ~HomeScreen() override;

  // The application came back to the foreground.
  void onAppResumed();
  void selectTab(int index);
  int selectedTab() const { return selectedTab_; }

  HomeCubit& cubit() { return *cubit_; }
  HomeTabBar& tabBar() { return *tabBar_; }
  CreateAccountBanner& banner() { return *banner_; }
  // The tab's widget now shown; the VPN tab when it is the one.
  Gtk::Widget* tabContent() { return content_; }
  HomeVpnTab* vpnTab() { return dynamic_cast<HomeVpnTab*>(content_); }

  // The holder and the selected tab stay; everything made from texts is built anew.
  void localizationsChanged() override;

 protected:
  void on_realize() override;
  void on_unrealize() override;
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  void build(int tab);
  void buildContent(int tab);
  void react(const HomeState& state);
  void placeBanner();
  // The VPN tab's top clearance the banner needs now.
  int bannerClearance(int width);

  std::shared_ptr<HomeCubit> cubit_;
  std::shared_ptr<toolkit::Router> router_;
  std::shared_ptr<AuthRepository> auth_;
  std::shared_ptr<const AppLocalizations> l10n_;
  std::shared_ptr<DeepLinkRouter> links_;
  std::optional<toolkit::ChangeNotifier::ListenerId> linksListener_;
  toolkit::StreamSubscription subscription_;
  std::optional<HomeState> previous_;
  int selectedTab_ = 0;
  toolkit::StreamSubscription lifecycleWatch_;
  sigc::connection pendingClearance_;

  StableInsets* insets_ = nullptr;
  Gtk::Overlay* inner_ = nullptr;
  Gtk::Box* column_ = nullptr;
  Gtk::Box* contentHolder_ = nullptr;
  Gtk::Widget* content_ = nullptr;
  HomeTabBar* tabBar_ = nullptr;
  CreateAccountBanner* banner_ = nullptr;
};

// Registers the home screen for its route, and the kill switch tab's default builder.
void registerHomeScreen();

}  // namespace kelbo::app
