// The pieces of the home screen: the connect button, the status pill, the category chips, the
// create-account banner, the bottom tab bar and the VPN tab's top bar. Each shows what its
// owner passes and calls back on a tap; none holds connection state of its own.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelbo/domain/vpn/vpn_models.h"
#include "kelbo/presentation/home/home_state.h"
#include "kelbo/presentation/widgets/animation.h"
#include "kelbo/presentation/widgets/bars.h"
#include "kelbo/presentation/widgets/controls.h"
#include "kelbo/presentation/widgets/images.h"
#include "kelbo/toolkit/stream.h"

namespace kelbo::app {

class AppLocalizations;
class AuthRepository;

// Colours that carry meaning on the home screen.
struct HomeColours {
  static constexpr ui::Colour green = ui::Colour::fromArgb(0xFF3BE154);   // connected
  static constexpr ui::Colour yellow = ui::Colour::fromArgb(0xFFFDFF73);  // in progress
  static constexpr ui::Colour red = ui::Colour::fromArgb(0xFFFF7373);     // down or failed
};

// The round connect button: a ring of dots, a frosted disc with the power icon and, while a
// connect or disconnect is under way, a turning arc over the ring. Always tappable.
class ConnectButton : public PressableScale {
 public:
  static constexpr int kDots = 70;
  static constexpr double kDotRadius = 1.1;
  static constexpr std::chrono::milliseconds kTurn{1400};

  ConnectButton(VpnConnectionState status, Action onTap, double diameter);

  void setStatus(VpnConnectionState status);
  void setDiameter(double diameter);
  VpnConnectionState status() const { return status_; }
  double diameter() const { return diameter_; }
  // The arc turns (connecting or disconnecting).
  bool spinning() const;
  ui::Colour ringColour() const;
  ui::Colour iconColour() const;
  // How often the ring of dots has been painted anew (it is kept while its colour stays).
  int ringPaints() const;
  // For tools: hold the arc at one angle (a fraction of a turn).
  void freezeArc(double turn);
  // A tap as a pointer would make it.
  void simulateTap();

 private:
  class Face;
  VpnConnectionState status_;
  double diameter_;
  Face* face_;
};

// A frosted pill with a coloured dot and one line of text for the connection's status.
class StatusPill : public GlassBox {
 public:
  static constexpr int kHeight = 44;
  static constexpr int kDotSize = 8;

  StatusPill(const AppLocalizations& l10n, VpnConnectionState status, bool networkLost);
  void setState(VpnConnectionState status, bool networkLost);
  std::string text() const { return label_->get_text(); }
  ui::Colour dotColour() const;

 private:
  class Dot;
  const AppLocalizations& l10n_;
  Gtk::Label* label_;
  Dot* dot_;
};

// The row of the five category chips, scrolling sideways; a tapped chip is scrolled to the
// middle.
class CategoryChips : public Gtk::ScrolledWindow {
 public:
  static constexpr int kChipHeight = 44;
  static constexpr std::chrono::milliseconds kCentreScroll{300};
  static constexpr std::array<VpnCategory, 5> kOrder{VpnCategory::basic, VpnCategory::aiPick,
                                                     VpnCategory::streaming, VpnCategory::gaming,
                                                     VpnCategory::business};

  CategoryChips(const AppLocalizations& l10n, VpnCategory selected,
                std::function<void(VpnCategory)> onSelect);
  ~CategoryChips() override;
  void setSelected(VpnCategory selected);
  VpnCategory selected() const { return selected_; }
  // The chip of `category` (in the order above).
  PressableScale& chip(VpnCategory category);
  bool chipSelected(VpnCategory category) const;
  // Where the row is scrolled to, and where a running centring scroll ends.
  double scrollOffset();
  double scrollTarget() const { return scrollTo_; }
  // The offset that puts `category`'s chip in the middle, within the row's range.
  double centredOffset(VpnCategory category);

 private:
  class Chip;
  void tapped(VpnCategory category);
  void scrollToCentre(VpnCategory category);
  // The row starts at the reading direction's start, with the selected chip in view: placed
  // once laid out, and again whenever the direction turns.
  void placeStart();

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;
  void on_direction_changed(Gtk::TextDirection previous) override;

 private:
  bool placed_ = false;
  VpnCategory selected_;
  std::function<void(VpnCategory)> onSelect_;
  std::vector<Chip*> keys_;  // one per chip, in order
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 8};
  ui::AnimationController scroll_;
  double scrollFrom_ = 0;
  double scrollTo_ = 0;
};

// The invitation to turn an anonymous account into a registered one. It follows the account:
// hidden while it is registered, shown otherwise.
class CreateAccountBanner : public PressableScale {
 public:
  CreateAccountBanner(const AppLocalizations& l10n, std::shared_ptr<AuthRepository> auth,
                      Action onTap);
  ~CreateAccountBanner() override;
  // Shown because the account is anonymous.
  bool showing() const { return showing_; }
  // Whether the page under it wants it at all (the VPN tab does, the others do not). Hidden
  // outright, not just undrawn: a floating banner keeps an input window over what lies below.
  void setAllowed(bool allowed);

 private:
  void follow(bool registered);
  std::shared_ptr<AuthRepository> auth_;
  toolkit::StreamSubscription registered_;
  bool showing_ = false;
  bool allowed_ = true;
};

// The bottom bar of four tabs.
class HomeTabBar : public Gtk::EventBox {
 public:
  static constexpr int kBarHeight = 80;
  static constexpr int kTabHeight = 64;
  static constexpr int kMinBottomInset = 16;
  static constexpr int kTabs = 4;

  HomeTabBar(const AppLocalizations& l10n, int selected, std::function<void(int)> onSelect);
  void setSelected(int index);
  int selected() const { return selected_; }
  PressableScale& tab(int index);
  std::string tabLabel(int index) const;
  double tabOpacity(int index) const;

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;

 private:
  class Tab;
  int bottomInset() const;
  int selected_;
  std::function<void(int)> onSelect_;
  std::vector<Tab*> tabs_;
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 0};
  ui::GlassCache cache_;
};

// The VPN tab's header: share, the servers pill in the middle, settings.
class HomeTopBar : public Gtk::Box {
 public:
  HomeTopBar(const std::string& title, std::optional<std::string> countryCode,
             std::function<void(std::optional<ScreenRect>)> onShare, Action onServers,
             Action onSettings);
  void setServer(const std::string& title, std::optional<std::string> countryCode);
  GlassIconButton& shareButton() { return *share_; }
  GlassIconButton& settingsButton() { return *settings_; }
  PressableScale& serversPill() { return *pill_; }
  std::string title() const { return title_->get_text(); }
  // A flag is shown (otherwise the globe).
  bool showsFlag() const { return flag_ != nullptr && flag_->get_visible(); }
  const CountryFlagAvatar* flag() const { return flag_; }

 private:
  GlassIconButton* share_;
  GlassIconButton* settings_;
  PressableScale* pill_;
  Gtk::Label* title_;
  Gtk::Box* leading_;
  CountryFlagAvatar* flag_ = nullptr;
  Gtk::Widget* globe_ = nullptr;
};

}  // namespace kelbo::app
