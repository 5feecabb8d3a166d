/*
 * Builds the home screen and keeps it in step with the cubit's state stream. HomeScreen holds the
 * background, the current tab above the tab bar and the floating account banner, and compares each
 * state with the one before to raise one-shot alerts. The VPN tab listens to the same stream by
 * itself and touches only the widgets whose values changed. Button presses go back to the cubit as
 * calls nobody waits for, and the alert and server-list flows hold it weakly. Layout changes found
 * during size allocation are left to an idle callback, which the destructors disconnect.
 */
#include "kelbo/presentation/home/home_screen.h"

#include <glibmm/main.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <utility>

#include "kelbo/core/config/config.h"
#include "kelbo/core/logger/crash_log.h"
#include "kelbo/core/platform/app_lifecycle.h"
#include "kelbo/core/platform/service_locator.h"
#include "kelbo/core/update/update_download.h"
#include "kelbo/domain/auth/auth_repository.h"
#include "kelbo/l10n/app_localizations.h"
#include "kelbo/presentation/home/home_scope.h"
#include "kelbo/presentation/home/home_texts.h"
#include "kelbo/presentation/killswitch/kill_switch_screen.h"
#include "kelbo/presentation/router/app_router.h"
#include "kelbo/presentation/router/deep_link_router.h"
#include "kelbo/presentation/router/localizations_scope.h"
#include "kelbo/presentation/widgets/app_alert.h"
#include "kelbo/presentation/widgets/images.h"
#include "kelbo/presentation/widgets/screen_metrics.h"
#include "kelbo/presentation/widgets/widget_math.h"
#include "kelbo/toolkit/router.h"

namespace kelbo::app {

namespace {

using ui::Colour;
using VS = VpnConnectionState;

void log(const std::string& line) { core::CrashLog::write(line); }

// Connecting counts as live too. The server list gets this as args.active, next to args.connected,
// which is true only once the tunnel is up.
bool live(VS s) { return s == VS::connected || s == VS::connecting; }

// A fixed vertical gap whose height can change.
Gtk::Widget* makeGap(int height) {
  auto* gap = Gtk::make_managed<Gtk::Box>();
  gap->set_size_request(-1, height);
  return gap;
}

// The VPN tab uses two of these, one above the button and one below the pill. They share the spare
// height, which keeps the button and the pill between them.
Gtk::Widget* makeFlexibleSpace() {
  auto* space = Gtk::make_managed<Gtk::Box>();
  space->set_vexpand(true);
  return space;
}

// The world map over the background, in a box placed relative to the screen's size.
class WorldMap : public Gtk::Widget {
 public:
  // Without a window of its own the widget draws on its parent's, so it needs no on_realize that
  // creates one.
  WorldMap() { set_has_window(false); }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const double w = get_allocated_width(), h = get_allocated_height();
    // Each value is a fraction of the allocation, and width and height scale separately. At 786
    // wide the left edge is -141 / 393 * 786 = -282 and the width 1352, so the box ends at 1070
    // and runs past both sides.
    const ui::Rect box{-141.0 / 393 * w, 106.0 / 852 * h, 676.0 / 393 * w, 398.0 / 852 * h};
    Assets::worldMap.paint(cr, box, BoxFit::fill);
    return true;
  }
};

// ---- The one-shot requests' alerts; each holds the holder weakly, as the screen may go ----

toolkit::Future<void> askSwitch(Gtk::Widget& context, std::weak_ptr<HomeCubit> weak,
                                SwitchServerPrompt prompt) {
  // Named first: temporaries inside a co_await expression are not safe with this compiler.
  SwitchServerEnd current{prompt.current.countryCode(), prompt.current.name()};
  SwitchServerEnd target{prompt.target.countryCode(), prompt.target.name()};
  toolkit::Future<bool> answer =
      showSwitchServerDialog(context, std::move(current), std::move(target));
  const bool confirmed = co_await answer;
  // Locked only after the answer, so an open dialog doesn't keep the holder alive. The context
  // widget may be gone by now as well and must not be used below this point.
  auto cubit = weak.lock();
  if (!cubit) co_return;
  if (confirmed) {
    co_await cubit->confirmCategorySwitch(prompt);
  } else {
    cubit->cancelCategorySwitch(prompt);
  }
}

// The holder is looked up when the button is pressed, not when the alert is built. A press after
// the holder has gone does nothing.
Action retryWith(std::weak_ptr<HomeCubit> weak) {
  return [weak] {
    if (auto cubit = weak.lock()) toolkit::unawaited(cubit->retryConnection());
  };
}

Action recheckWith(std::weak_ptr<HomeCubit> weak) {
  return [weak] {
    if (auto cubit = weak.lock()) toolkit::unawaited(cubit->recheckConnection());
  };
}

void offerUpdate(Gtk::Widget& context, const AppLocalizations& l10n, const UpdateStatus& status) {
  AppAlertOptions options;
  options.icon = [] { return Assets::icArrowDown.svg(32, 32, BoxFit::contain, Colour::white(1)); };
  // The action keeps its own copy of the status, because the reference passed in belongs to a
  // state that may be gone when the button is pressed.
  options.onPrimary = [status] { openUpdateDownload(status); };
  options.secondaryLabel = l10n.updateAvailableLater();
  toolkit::unawaited(showAppAlert(context, l10n.updateAvailableTitle(),
                                  l10n.updateAvailableMessage(status.latestVersion),
                                  l10n.updateAvailableAction(), std::move(options)));
}

void showNotAllowed(Gtk::Widget& context, const AppLocalizations& l10n,
                    std::weak_ptr<HomeCubit> weak) {
  AppAlertOptions options;
  options.icon = [] { return Assets::icDanger.svg(32, 32, BoxFit::contain, Colour::white(1)); };
  options.onPrimary = retryWith(std::move(weak));
  options.secondaryLabel = l10n.alertCancel();
  toolkit::unawaited(showAppAlert(context, l10n.vpnNotAllowedTitle(), l10n.vpnNotAllowedMessage(),
                                  l10n.vpnNotAllowedAllow(), std::move(options)));
}

void showNoInternet(Gtk::Widget& context, const AppLocalizations& l10n,
                    std::weak_ptr<HomeCubit> weak, NoInternetPrompt kind) {
  AppAlertOptions options;
  options.icon = [] { return Assets::icWifi.svg(32, 32, BoxFit::contain, Colour::white(1)); };
  // The same alert serves two situations: on a connect attempt its button dials again, and
  // otherwise it only has the existing connection checked again.
  options.onPrimary = kind == NoInternetPrompt::onConnect ? retryWith(std::move(weak))
                                                          : recheckWith(std::move(weak));
  options.secondaryLabel = l10n.alertCancel();
  toolkit::unawaited(showAppAlert(context, l10n.alertNoInternetTitle(),
                                  l10n.alertNoInternetMessage(), l10n.alertTryAgain(),
                                  std::move(options)));
}

// The parameters are taken by value because the coroutine goes on after its caller has returned;
// references would dangle. The router is held strongly while the page is open, the cubit is not.
toolkit::Future<void> chooseServer(std::weak_ptr<HomeCubit> weak,
                                   std::shared_ptr<toolkit::Router> router, ServersRouteArgs args) {
  toolkit::Future<toolkit::Router::Result> pushed =
      router->push(std::string(AppRoutes::servers), std::any(std::move(args)));
  const toolkit::Router::Result result = co_await pushed;
  auto cubit = weak.lock();
  if (!cubit || !result) co_return;
  std::optional<VpnServer> server;
  // The page may answer with a server or with an optional one. The pointer form of any_cast gives
  // null on a mismatch instead of throwing, so a result of another type ends as no choice.
  if (const auto* s = std::any_cast<VpnServer>(&*result)) {
    server = *s;
  } else if (const auto* o = std::any_cast<std::optional<VpnServer>>(&*result)) {
    server = *o;
  }
  // Closed without a choice: nothing to dial.
  if (server) co_await cubit->connectTo(*server);
}

}  // namespace

// ---- VPN tab ----

HomeVpnTab::HomeVpnTab(std::shared_ptr<HomeCubit> cubit, std::shared_ptr<toolkit::Router> router,
                       const AppLocalizations& l10n)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      cubit_(std::move(cubit)),
      router_(std::move(router)),
      l10n_(l10n) {
  const HomeState& s = cubit_->state();
  topBar_ = Gtk::make_managed<HomeTopBar>(
      s.selectedServer ? s.selectedServer->name() : l10n_.homeAllServers(),
      s.selectedServer ? std::optional<std::string>(s.selectedServer->countryCode()) : std::nullopt,
      [this](std::optional<ScreenRect> rect) { share(rect); }, [this] { openServers(); },
      [this] { openSettings(); });

  auto* body = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  // Starts without height; the home screen sets it through setTopClearance to make room for the
  // floating banner.
  clearance_ = makeGap(0);
  body->pack_start(*clearance_, Gtk::PACK_SHRINK);
  topGap_ = makeGap(32);
  body->pack_start(*topGap_, Gtk::PACK_SHRINK);

  auto* session = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  session->set_halign(Gtk::ALIGN_CENTER);
  sessionLabel_ = makeLabel(l10n_.homeSession(), TextStyle{14, 500, Colour::white(0.7), {}});
  sessionTime_ = makeLabel(formatSessionTime(0), TextStyle{32, 700, Colour::white(0.6), {}});
  session->pack_start(*sessionLabel_, Gtk::PACK_SHRINK);
  auto* clock = Gtk::make_managed<LayoutBoundary>();
  clock->pack_start(*sessionTime_, Gtk::PACK_EXPAND_WIDGET);
  session->pack_start(*clock, Gtk::PACK_SHRINK);
  body->pack_start(*session, Gtk::PACK_SHRINK);
  body->pack_start(*makeGap(16), Gtk::PACK_SHRINK);
  body->pack_start(*makeFlexibleSpace(), Gtk::PACK_EXPAND_WIDGET);

  button_ = Gtk::make_managed<ConnectButton>(
      s.status,
      [this] {
        if (auto c = cubit_) toolkit::unawaited(c->toggleConnection());
      },
      kButtonDiameter);
  body->pack_start(*button_, Gtk::PACK_SHRINK);
  buttonGap_ = makeGap(24);
  body->pack_start(*buttonGap_, Gtk::PACK_SHRINK);
  pill_ = Gtk::make_managed<StatusPill>(l10n_, s.status, s.networkLost);
  body->pack_start(*pill_, Gtk::PACK_SHRINK);

  body->pack_start(*makeGap(16), Gtk::PACK_SHRINK);
  body->pack_start(*makeFlexibleSpace(), Gtk::PACK_EXPAND_WIDGET);
  chips_ = Gtk::make_managed<CategoryChips>(l10n_, s.selectedCategory,
                                            [this](VpnCategory c) { cubit_->selectCategory(c); });
  body->pack_start(*chips_, Gtk::PACK_SHRINK);
  bottomGap_ = makeGap(16);
  body->pack_start(*bottomGap_, Gtk::PACK_SHRINK);

  pack_start(*Gtk::make_managed<TabScrollView>(topBar_, body), Gtk::PACK_EXPAND_WIDGET);
  show_all_children();

  // Runs after all the widgets have been made, since it writes to them, and before the
  // subscription, so that the first state from the stream already has something to be compared
  // with.
  show(s);
  subscription_ = cubit_->stream().listen([this](const HomeState& state) { show(state); });
}

HomeVpnTab::~HomeVpnTab() {
  *alive_ = false;
  // The idle callback and the stream listener both capture this, so both are cut off before the
  // widgets go.
  pendingCompact_.disconnect();
  subscription_.cancel();
}

void HomeVpnTab::show(const HomeState& s) {
  // Null before the first state, which makes each test below pass and fills in all the widgets.
  const HomeState* was = shown_ ? &*shown_ : nullptr;
  if (!was || was->status != s.status || !(was->selectedServer == s.selectedServer)) {
    if (s.selectedServer) {
      topBar_->setServer(s.selectedServer->name(), s.selectedServer->countryCode());
    } else {
      topBar_->setServer(l10n_.homeAllServers(), std::nullopt);
    }
  }
  if (!was || was->sessionSeconds != s.sessionSeconds || was->status != s.status) {
    // The clock ticks every second: it sits in a layout boundary, and its style changes only
    // with the status, since setting it again would lay the whole tab out anew each second.
    sessionTime_->set_text(formatSessionTime(s.sessionSeconds));
    const double alpha = s.status == VS::connected ? 1.0 : 0.6;
    // Comparing doubles exactly is fine here, as the value is one of two literals. Going from
    // disconnected to connecting stays at 0.6 and leaves the style alone, while connected changes
    // it to 1.0.
    if (!was || alpha != sessionAlpha_) {
      sessionAlpha_ = alpha;
      applyTextStyle(*sessionTime_, TextStyle{32, 700, Colour::white(sessionAlpha_), {}});
    }
  }
  if (!was || was->status != s.status || was->networkLost != s.networkLost) {
    button_->setStatus(s.status);
    pill_->setState(s.status, s.networkLost);
  }
  if (!was || was->selectedCategory != s.selectedCategory) {
    chips_->setSelected(s.selectedCategory);
  }
  // Has to come last: was points into shown_, so an earlier assignment would compare the new state
  // with itself and update nothing.
  shown_ = s;
}

// The choice between the normal and the compact layout follows the height of the whole window, not
// that of the tab, whose own height depends on what surrounds it.
void HomeVpnTab::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::Box::on_size_allocate(allocation);
  Gtk::Widget* top = get_toplevel();
  // For a widget not yet in a window, get_toplevel returns the topmost parent, whose height says
  // nothing about the window.
  if (!top || !top->get_is_toplevel()) return;
  const bool compact = top->get_allocated_height() < kCompactBelow;
  // Until a layout has been applied, compactKnown_ lets the first allocation through even if its
  // answer equals the initial value of compact_.
  if (compactKnown_ && compact == compact_) return;
  // Sizes change outside the allocation pass.
  pendingCompact_.disconnect();
  std::weak_ptr<bool> alive = alive_;
  // Returning false removes the idle source after one run. The weak pointer is checked first, so
  // the callback leaves a destroyed tab alone.
  pendingCompact_ = Glib::signal_idle().connect([this, alive, compact] {
    if (alive.lock()) applyCompact(compact);
    return false;
  });
}

void HomeVpnTab::setTopClearance(int height) {
  // Setting a size request queues another layout pass, so an unchanged height must stop here.
  if (height == topClearance_) return;
  topClearance_ = height;
  clearance_->set_size_request(-1, height);
}

// Both fields are set before the sizes, because the new requests lead to another allocation, which
// must find the layout already known and return early. Besides the smaller button, compact saves
// 16 + 12 + 4 = 32 pixels in the gaps.
void HomeVpnTab::applyCompact(bool compact) {
  compactKnown_ = true;
  compact_ = compact;
  topGap_->set_size_request(-1, compact ? 16 : 32);
  button_->setDiameter(compact ? kCompactButtonDiameter : kButtonDiameter);
  buttonGap_->set_size_request(-1, compact ? 12 : 24);
  bottomGap_->set_size_request(-1, compact ? 12 : 16);
}

void HomeVpnTab::share(std::optional<ScreenRect> rect) { shareAppFrom(*cubit_, l10n_, rect); }

void HomeVpnTab::openServers() {
  if (!router_) {
    log("Home: no router → server list not opened");
    return;
  }
  const HomeState& s = cubit_->state();
  ServersRouteArgs args;
  // The arguments are a snapshot taken at the press; later changes of state don't reach them.
  args.active = live(s.status);
  args.connected = s.status == VS::connected;
  args.server = s.selectedServer;
  toolkit::unawaited(chooseServer(cubit_, router_, std::move(args)));
}

void HomeVpnTab::openSettings() {
  if (!router_) return;
  toolkit::unawaited(router_->push(std::string(AppRoutes::settings)));
}

// ---- Home screen ----

HomeScreen::HomeScreen(const ScreenContext& context)
    : HomeScreen(getIt.get<HomeCubit>(), context.router,
                 getIt.isRegistered<AuthRepository>() ? getIt.get<AuthRepository>() : nullptr) {}

HomeScreen::HomeScreen(std::shared_ptr<HomeCubit> cubit, std::shared_ptr<toolkit::Router> router,
                       std::shared_ptr<AuthRepository> auth)
    : cubit_(std::move(cubit)),
      router_(std::move(router)),
      auth_(std::move(auth)),
      l10n_(localizationsFor(*this)) {
  // Set before any tab is built, so that a tab finds the holder and the router as soon as it sits
  // below the screen.
  provideHomeScope(*this, cubit_, router_);
  build(0);
  // Flags already set in this state count as seen: react raises an alert only when a flag changes
  // from what is stored here.
  previous_ = cubit_->state();
  subscription_ = cubit_->stream().listen([this](const HomeState& s) { react(s); });
  if (getIt.isRegistered<DeepLinkRouter>()) {
    links_ = getIt.get<DeepLinkRouter>();
    linksListener_ = links_->addListener([this] { links_->consumePendingHomeTab(); });
    // Also called once right after adding the listener, so that a request already pending is
    // consumed too, not only later ones.
    links_->consumePendingHomeTab();
  }
  // Comes after the subscription, so that the states it brings about reach react.
  toolkit::unawaited(cubit_->onInit());
}

// Everything that could call back into the screen is undone first, and the holder is closed last,
// so a state sent while it closes no longer reaches react. A holder handed in through the
// constructor is closed as well, so its giver can't go on using it.
HomeScreen::~HomeScreen() {
  lifecycleWatch_.cancel();
  pendingClearance_.disconnect();
  if (links_ && linksListener_) links_->removeListener(*linksListener_);
  subscription_.cancel();
  toolkit::unawaited(cubit_->close());
}

void HomeScreen::localizationsChanged() {
  // The frame (background and the insets it has seen) stays, so the page keeps its layout
  // even while it is built again under another page.
  const int tab = selectedTab_;
  pendingClearance_.disconnect();
  insets_->remove();
  // Destroying inner_ takes the current tab, the tab bar and the banner with it. The pointer to
  // the tab is therefore cleared, or selectTab would destroy the tab a second time.
  gtk_widget_destroy(GTK_WIDGET(inner_->gobj()));
  content_ = nullptr;
  // Replaced only when the widgets that were given the old texts are gone, and before
  // buildContent, which hands the new ones out.
  l10n_ = localizationsFor(*this);
  buildContent(tab);
}

void HomeScreen::build(int tab) {
  auto* background = Gtk::make_managed<AnimatedGradientBackground>(Assets::onboardingBg4,
                                                                   Gtk::make_managed<WorldMap>());
  add(*background);
  insets_ = Gtk::make_managed<StableInsets>(nullptr);
  add_overlay(*insets_);
  show_all_children();
  buildContent(tab);
}

// Makes everything that depends on the language, inside the insets that build has set up. It runs
// once at the start and again on each change of language.
void HomeScreen::buildContent(int tab) {
  inner_ = Gtk::make_managed<Gtk::Overlay>();
  column_ = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  contentHolder_ = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  contentHolder_->set_vexpand(true);
  column_->pack_start(*contentHolder_, Gtk::PACK_EXPAND_WIDGET);
  tabBar_ = Gtk::make_managed<HomeTabBar>(*l10n_, 0, [this](int i) { selectTab(i); });
  column_->pack_start(*tabBar_, Gtk::PACK_SHRINK);
  inner_->add(*column_);

  banner_ = Gtk::make_managed<CreateAccountBanner>(*l10n_, auth_, [this] {
    if (router_) toolkit::unawaited(router_->push(std::string(AppRoutes::register_)));
  });
  banner_->set_valign(Gtk::ALIGN_START);
  banner_->set_halign(Gtk::ALIGN_FILL);
  banner_->set_margin_start(kBannerSide);
  banner_->set_margin_end(kBannerSide);
  banner_->set_margin_top(kBannerTop);
  inner_->add_overlay(*banner_);

  insets_->add(*inner_);
  // Done before selectTab, so that its setAllowed call on the banner comes after this blanket show
  // and not before it.
  inner_->show_all();

  // No tab has this index, so selectTab can't take the wanted one for already selected. Without
  // the reset, rebuilding on tab 0 would return early and leave the new holder empty.
  selectedTab_ = -1;
  selectTab(tab);
}

void HomeScreen::selectTab(int index) {
  // An index outside the range is ignored, and so is the current tab, which keeps a second press
  // from building the page anew.
  if (index == selectedTab_ || index < 0 || index >= kHomeTabCount) return;
  selectedTab_ = index;
  tabBar_->setSelected(index);
  if (content_) {
    // Destroyed, not only taken out: a page that anything still holds a reference to would
    // otherwise live on after each visit, with everything it shows and keeps.
    gtk_widget_destroy(GTK_WIDGET(content_->gobj()));
    content_ = nullptr;
  }
  if (index == 0) {
    content_ = Gtk::make_managed<HomeVpnTab>(cubit_, router_, *l10n_);
  } else {
    // The other tabs come from the builders registered for them; only the VPN tab is handed its
    // cubit and router directly.
    content_ = buildHomeTab(static_cast<HomeTab>(index));
  }
  content_->set_vexpand(true);
  contentHolder_->pack_start(*content_, Gtk::PACK_EXPAND_WIDGET);
  content_->show();
  // The banner belongs to the VPN tab only.
  banner_->setAllowed(index == 0);
  // A new VPN tab has no clearance yet, so it gets the present one at once. This has to follow
  // setAllowed, since the clearance depends on whether the banner is visible.
  if (HomeVpnTab* vpn = vpnTab()) vpn->setTopClearance(bannerClearance(get_allocated_width()));
}

void HomeScreen::placeBanner() {
  const int top = kBannerTop + static_cast<int>(safeAreaOf(*banner_).top);
  // Written only on a change, because setting a margin queues a new layout and this runs in each
  // allocation.
  if (banner_->get_margin_top() != top) banner_->set_margin_top(top);
}

int HomeScreen::bannerClearance(int width) {
  // A hidden banner needs no room, and a width of no more than both side margins leaves none for
  // it to be measured in.
  if (!banner_->get_visible() || width <= 2 * kBannerSide) return 0;
  int minimum = 0, natural = 0;
  // The request counts the banner's margins: the sides come off the width, the top is added.
  banner_->get_preferred_height_for_width(width, minimum, natural);
  // Takes off the actual margin, including the safe area that placeBanner added. A request of 120
  // with a margin of 40 leaves a banner 80 high.
  const int height = natural - banner_->get_margin_top();
  // The tab's content already starts below its header; the banner floats lower than that.
  const int below = kBannerTop + height + kBannerGap - static_cast<int>(ui::kTabScrollHeaderHeight);
  // A banner that ends above the bottom of the header gives a negative value, which must not
  // become a height request.
  return std::max(0, below);
}

void HomeScreen::on_size_allocate(Gtk::Allocation& allocation) {
  // Before the base class lays out the children, so that the banner is placed with its new margin
  // in this same pass.
  placeBanner();
  Gtk::Overlay::on_size_allocate(allocation);
  HomeVpnTab* vpn = vpnTab();
  if (!vpn) return;
  const int clearance = bannerClearance(allocation.get_width());
  // Ends the cycle: the new clearance causes one more allocation, which then finds nothing to
  // change.
  if (clearance == vpn->topClearance()) return;
  // Sizes change outside the allocation pass.
  pendingClearance_.disconnect();
  // Both the tab and the width are looked up again when the callback runs. The tab may have been
  // destroyed in the meantime, so its pointer is not captured.
  pendingClearance_ = Glib::signal_idle().connect([this] {
    if (HomeVpnTab* tab = vpnTab()) tab->setTopClearance(bannerClearance(get_allocated_width()));
    return false;
  });
}

// Each alert belongs to a change from unset to set. A flag that stays on through several states
// opens one alert, and it has to go off in between before it can open another.
void HomeScreen::react(const HomeState& s) {
  const HomeState was = previous_ ? *previous_ : HomeState{};
  // Moved on before any alert opens, so that a state arriving while one is being opened is
  // compared with this one; the old values live on in the copy.
  previous_ = s;
  std::weak_ptr<HomeCubit> weak = cubit_;

  if (s.switchPrompt && !was.switchPrompt) {
    toolkit::unawaited(askSwitch(*this, weak, *s.switchPrompt));
  }
  if (s.updateAvailable && !was.updateAvailable) offerUpdate(*this, *l10n_, *s.updateAvailable);
  if (s.status == VS::connected && was.status != VS::connected) {
    if (closeAppAlert()) {
      log("T4R-200: the tunnel came up under a connection error alert (failure=" +
          (s.failure ? s.failure->toString() : std::string("null")) + ") → alert closed");
    }
  }
  // Tested after the alert has been closed for a new connection, so an error that comes in the
  // same state still gets its own alert.
  if (s.showError && !was.showError) {
    toolkit::unawaited(showErrorAlert(*this, vpnFailureMessage(*l10n_, s.failure), retryWith(weak),
                                      std::string(kHomeConnectionErrorTag)));
  }
  if (s.showVpnNotAllowed && !was.showVpnNotAllowed) showNotAllowed(*this, *l10n_, weak);
  if (s.noInternet && !was.noInternet) showNoInternet(*this, *l10n_, weak, *s.noInternet);
}

void HomeScreen::onAppResumed() { cubit_->onAppResumed(); }

void HomeScreen::on_realize() {
  // The watch lasts only while the screen is realized: on_unrealize cancels it, and realizing the
  // screen again starts a new one.
  Gtk::Overlay::on_realize();
  // Back in front after having been away, as the application's root derives it from the window.
  lifecycleWatch_ = appLifecycleSteps().listen([this](AppLifecycleState step) {
    if (step == AppLifecycleState::resumed) onAppResumed();
  });
}

void HomeScreen::on_unrealize() {
  lifecycleWatch_.cancel();
  Gtk::Overlay::on_unrealize();
}

void registerHomeScreen() {
  registerScreen(AppRoutes::home, [](const ScreenContext& c) -> Gtk::Widget* {
    // A link can route here before the start-up sequence has built the services: the empty
    // page stands in until then.
    if (!getIt.isRegistered<HomeCubit>()) {
      log("Home: the services are not set up yet → home shown empty");
      return nullptr;
    }
    return Gtk::make_managed<HomeScreen>(c);
  });
  // A kill switch tab registered earlier stays in place, and calling this function again doesn't
  // register the tab twice.
  if (!hasHomeTab(HomeTab::killSwitch)) {
    registerHomeTab(HomeTab::killSwitch, [] { return Gtk::make_managed<KillSwitchScreen>(); });
  }
}

}  // namespace kelbo::app
