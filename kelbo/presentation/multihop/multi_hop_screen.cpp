/*
 * Draws the Multi Hop tab from the cubit's state and turns taps into calls on that cubit. build()
 * lays out the lasting widgets once; onState() then compares each new state with the last one
 * drawn and rebuilds only the grid or the hop cards that it affects. A tap on a chip, a hop or a
 * button changes no widget by itself: it goes to the cubit, and the result comes back as another
 * state. shown_ holds the last drawn state and is empty until the first one has been drawn. The
 * animation and the subscription both call back into the screen, so they end with it.
 */
#include "kelbo/presentation/multihop/multi_hop_screen.h"

#include <gtkmm/spinner.h>

#include <algorithm>
#include <string>
#include <utility>

#include "kelbo/core/config/config.h"
#include "kelbo/core/links/share_service.h"
#include "kelbo/core/logger/crash_log.h"
#include "kelbo/core/platform/service_locator.h"
#include "kelbo/presentation/home/home_cubit.h"
#include "kelbo/presentation/home/home_scope.h"
#include "kelbo/presentation/home/home_tabs.h"
#include "kelbo/presentation/router/app_router.h"
#include "kelbo/presentation/widgets/assets.h"
#include "kelbo/presentation/widgets/images.h"
#include "kelbo/toolkit/router.h"

namespace kelbo::app {

namespace {

using ui::Colour;

constexpr int kSidePadding = 16;
constexpr int kChipHeight = 92;
constexpr int kChipFlag = 40;
constexpr int kHopFlag = 32;
constexpr int kChainCardHeight = 56;
constexpr int kPillHeight = 56;
constexpr int kConnectorHeight = 28;

void log(const std::string& line) { core::CrashLog::write(line); }

// A maximum of one character keeps the label's natural width tiny, and hexpand then gives it
// whatever room the parent has left. Without this a long country name would widen its chip or card
// instead of ending in dots.
Gtk::Label* ellipsized(const std::string& text, const TextStyle& style) {
  auto* label = makeLabel(text, style);
  label->set_ellipsize(Pango::ELLIPSIZE_END);
  label->set_max_width_chars(1);
  label->set_hexpand(true);
  return label;
}

// A card of the chain view: a frosted row of a fixed height.
GlassBox* chainCard(Gtk::Widget* content) {
  // The card is managed, so the caller must pack it into a container, which then owns it. Only the
  // height is fixed; the width is left to the parent.
  auto* card = Gtk::make_managed<GlassBox>(
      ui::Glass{18, 12, Colour::white(0.1), Colour::white(0.16)}, std::nullopt, kChainCardHeight);
  if (content) card->add(*content);
  return card;
}

}  // namespace

// Two dots joined by a short line, between two cards of the chain.
class MultiHopScreen::Connector : public Gtk::Widget {
 public:
  // The widget has no window of its own and draws on its parent's. Centring keeps it at the 8
  // pixels it asks for; were it stretched, the dots, drawn at a fixed x of 4, would sit at the
  // left edge.
  Connector() {
    set_has_window(false);
    set_halign(Gtk::ALIGN_CENTER);
  }

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override {
    minimum = natural = 8;
  }
  void get_preferred_height_vfunc(int& minimum, int& natural) const override {
    minimum = natural = kConnectorHeight;
  }
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    // With a height of 28 the dots are centred at y = 4 and y = 24 with radius 3, and the line
    // runs from 8 to 20, which leaves one pixel free at either end.
    const double h = kConnectorHeight;
    ui::setColour(cr, Colour::white(0.6));
    cr->arc(4, 4, 3, 0, 2 * G_PI);
    // fill() also clears the path, so the second arc starts afresh and is not joined to the first
    // dot by a line.
    cr->fill();
    cr->arc(4, h - 4, 3, 0, 2 * G_PI);
    cr->fill();
    cr->set_line_width(1.5);
    cr->move_to(4, 8);
    cr->line_to(4, h - 8);
    cr->stroke();
    return true;
  }
};

// Takes the cubit from the service locator, so one must be registered before the tab is made; the
// other constructor accepts a cubit from its caller.
MultiHopScreen::MultiHopScreen() : MultiHopScreen(getIt.get<MultiHopCubit>()) {}

// The order matters: onState() writes into widgets that build() makes, the present state is drawn
// by hand so that the tab is never blank, and listening starts before onInit() so that no state of
// the load is missed.
MultiHopScreen::MultiHopScreen(std::shared_ptr<MultiHopCubit> cubit)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), cubit_(std::move(cubit)) {
  set_name("MultiHopScreen");
  build();
  onState(cubit_->state());
  subscription_ = cubit_->stream().listen([this](const MultiHopState& s) { onState(s); });
  toolkit::unawaited(cubit_->onInit());
}

MultiHopScreen::~MultiHopScreen() {
  // The animation and the subscription hold a bare pointer to this screen, so both are stopped
  // before anything else. The close is not waited for, since a destructor cannot wait.
  scroller_.reset();
  subscription_.cancel();
  toolkit::unawaited(cubit_->close());
}

// Called once, by the constructor. The widgets are managed and belong to their containers; the
// members set here are plain pointers that stay valid as long as the page does. Labels are created
// empty, because their texts are set again whenever the language changes.
void MultiHopScreen::build() {
  const AppLocalizations& l10n = l10nOf(*this);
  topBar_ = Gtk::make_managed<FeatureTopBar>(
      l10n.multiHopTitle(), [this](std::optional<ScreenRect> rect) { share(rect); },
      [this] { openSettings(); });

  auto* body = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  body->set_margin_start(kSidePadding);
  body->set_margin_end(kSidePadding);
  body->set_margin_top(16);
  body->set_margin_bottom(24);

  // The servers card.
  auto* serversCard =
      Gtk::make_managed<GlassBox>(ui::Glass{22, 12, Colour::white(0.08), Colour::white(0.16)});
  auto* serversColumn = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 14);
  serversColumn->set_margin_top(16);
  serversColumn->set_margin_bottom(16);
  serversColumn->set_margin_start(14);
  serversColumn->set_margin_end(14);
  heading_ = makeLabel("", TextStyle{16, 600, Colour::white(1), 1.3});
  heading_->set_line_wrap(true);
  heading_->set_halign(Gtk::ALIGN_START);
  heading_->set_xalign(0);
  serversColumn->pack_start(*heading_, Gtk::PACK_SHRINK);
  gridArea_ = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  serversColumn->pack_start(*gridArea_, Gtk::PACK_SHRINK);
  serversCard->add(*serversColumn);
  body->pack_start(*serversCard, Gtk::PACK_SHRINK);

  // The chain view: your PC, the two hops, the internet.
  auto* chain = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  chain->set_margin_top(24);
  // Takes the member pointer by reference, so one call both stores the label for fillTexts() and
  // returns the card to pack.
  auto labelCard = [](Gtk::Label*& label) {
    label = makeLabel("", TextStyle{15, 600, Colour::white(1), {}});
    return chainCard(label);
  };
  chain->pack_start(*labelCard(yourPc_), Gtk::PACK_SHRINK);
  // The slots stay for the life of the screen and only their content is replaced, so a new chain
  // never disturbs the order of cards and connectors. Each hop brings the connector above it; the
  // one before the last card is added after the loop.
  for (int hop = 0; hop < 2; ++hop) {
    chain->pack_start(*Gtk::make_managed<Connector>(), Gtk::PACK_SHRINK);
    hopSlots_[hop] = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
    chain->pack_start(*hopSlots_[hop], Gtk::PACK_SHRINK);
  }
  chain->pack_start(*Gtk::make_managed<Connector>(), Gtk::PACK_SHRINK);
  chain->pack_start(*labelCard(internet_), Gtk::PACK_SHRINK);
  body->pack_start(*chain, Gtk::PACK_SHRINK);

  // The actions.
  auto* actions = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  // Both buttons get the same width, however long their labels are, so the main button keeps its
  // size when its text changes.
  actions->set_homogeneous(true);
  actions->set_margin_top(28);
  shuffle_ = Gtk::make_managed<PressableScale>([this] { cubit_->aiShuffle(); });
  // A corner radius of half the height, 28 of 56, makes the ends full half circles.
  auto* shufflePill = Gtk::make_managed<GlassBox>(
      ui::Glass{kPillHeight / 2.0, 12, Colour::white(0.12), Colour::white(0.24)}, std::nullopt,
      kPillHeight);
  shuffleLabel_ = makeLabel("", TextStyle{16, 600, Colour::white(1), {}});
  shufflePill->add(*shuffleLabel_);
  shuffle_->add(*shufflePill);
  actions->pack_start(*shuffle_, Gtk::PACK_EXPAND_WIDGET);
  // Starts without an action. updateActions() gives it one as soon as a state allows a tap.
  main_ = Gtk::make_managed<PressableScale>(nullptr);
  auto* mainPill = Gtk::make_managed<GlassBox>(
      ui::Glass{kPillHeight / 2.0, 0, Colour::white(1), Colour::white(0)}, std::nullopt,
      kPillHeight);
  mainLabel_ = makeLabel("", TextStyle{16, 600, Colour::fromArgb(0xFF0B0F1A), {}});
  mainPill->add(*mainLabel_);
  main_->add(*mainPill);
  actions->pack_start(*main_, Gtk::PACK_EXPAND_WIDGET);
  body->pack_start(*actions, Gtk::PACK_SHRINK);

  page_ = Gtk::make_managed<TabScrollView>(topBar_, body);
  pack_start(*page_, Gtk::PACK_EXPAND_WIDGET);
  show_all_children();
  // Must come last, since it writes to labels created all through this method.
  fillTexts();
}

// Sets only the texts that do not depend on the state. The placeholders of empty hops and the
// label of the main button come from rebuildChain() and updateActions().
void MultiHopScreen::fillTexts() {
  const AppLocalizations& l10n = l10nOf(*this);
  heading_->set_text(l10n.multiHopChooseServers());
  yourPc_->set_text(l10n.multiHopYourPc());
  internet_->set_text(l10n.multiHopInternet());
  shuffleLabel_->set_text(l10n.multiHopAiShuffle());
}

void MultiHopScreen::localizationsChanged() {
  fillTexts();
  // Before the first state is drawn there is nothing to repeat; onState() will then use the new
  // language anyway.
  if (shown_) {
    rebuildChain(*shown_);
    updateActions(*shown_);
  }
}

void MultiHopScreen::onState(const MultiHopState& state) {
  const bool first = !shown_;
  // A change of chain redraws the grid as well, because it moves the white border and decides
  // which chips can still be tapped.
  const bool gridChanged = first || !(shown_->servers == state.servers) ||
                           !(shown_->chain == state.chain) ||
                           shown_->chains.size() != state.chains.size();
  const bool chainChanged = first || !(shown_->chain == state.chain);
  // True only on the step to two hops: from one hop to two, or from none to two by a shuffle. A
  // shuffle from one full chain to another does not scroll, nor does a first state that is already
  // complete.
  const bool becameComplete = !first && shown_->chain.size() != 2 && state.isComplete();
  if (gridChanged) rebuildGrid(state);
  if (chainChanged) rebuildChain(state);
  updateActions(state);
  // Stored only after all the drawing, because the comparisons above need the previous state and
  // updateActions() takes an empty shown_ as the sign of the first call.
  shown_ = state;
  if (becameComplete) scrollToEnd();
}

void MultiHopScreen::rebuildGrid(const MultiHopState& state) {
  // get_children() returns a list of its own, so removing widgets while walking it does not upset
  // the loop.
  for (Gtk::Widget* child : gridArea_->get_children()) gridArea_->remove(*child);
  // The chips are plain pointers to widgets that have just been removed, so they must be dropped
  // together with them.
  chips_.clear();
  gridSpinner_ = nullptr;
  if (state.servers.empty()) {
    auto* area = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
    area->set_size_request(-1, kSpinnerArea);
    auto* spinner = Gtk::make_managed<Gtk::Spinner>();
    spinner->set_size_request(24, 24);
    spinner->set_halign(Gtk::ALIGN_CENTER);
    spinner->set_valign(Gtk::ALIGN_CENTER);
    spinner->override_color(Gdk::RGBA("#ffffff"));
    spinner->start();
    area->pack_start(*spinner, Gtk::PACK_EXPAND_WIDGET);
    gridArea_->pack_start(*area, Gtk::PACK_SHRINK);
    // Points to the box around the spinner, and is null while a grid is shown.
    gridSpinner_ = area;
    gridArea_->show_all_children();
    return;
  }
  auto* grid = Gtk::make_managed<Gtk::Grid>();
  grid->set_column_homogeneous(true);
  grid->set_row_spacing(10);
  grid->set_column_spacing(10);
  for (std::size_t i = 0; i < state.servers.size(); ++i) {
    const VpnServer& server = state.servers[i];
    const bool selectable = state.isSelectable(server);
    Action tap;
    // The server is captured by value, because the state it is read from may be gone when the tap
    // comes. A chip that cannot be chosen keeps an empty action.
    if (selectable) tap = [this, server] { cubit_->toggleServer(server); };
    auto* chip = Gtk::make_managed<PressableScale>(std::move(tap));
    auto* surface = Gtk::make_managed<GlassBox>(
        ui::Glass{16, 12, Colour::white(0.08),
                  state.isSelected(server) ? Colour::white(1) : Colour::white(0.12)},
        std::nullopt, kChipHeight);
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
    column->set_valign(Gtk::ALIGN_CENTER);
    column->set_margin_start(6);
    column->set_margin_end(6);
    auto* flag = Gtk::make_managed<CountryFlagAvatar>(server.countryCode(), kChipFlag);
    flag->set_halign(Gtk::ALIGN_CENTER);
    column->pack_start(*flag, Gtk::PACK_SHRINK);
    auto* name = ellipsized(server.name(), TextStyle{13, 500, Colour::white(1), {}});
    name->set_lines(1);
    column->pack_start(*name, Gtk::PACK_SHRINK);
    surface->add(*column);
    chip->add(*surface);
    // A chip that cannot be chosen is dimmed further than a plain disabled control.
    if (!selectable) surface->set_opacity(kDimmedOpacity / 0.5);
    // Fills row by row. With three columns, for example, the fifth server (i = 4) lands in column
    // 1 of row 1.
    grid->attach(*chip, static_cast<int>(i % kColumns), static_cast<int>(i / kColumns));
    chips_.push_back(chip);
  }
  // The last row's free cells stay blank.
  for (std::size_t i = state.servers.size(); i % kColumns != 0; ++i) {
    // A column exists for the grid only if it has a child, so with a single server the chip would
    // take the whole width. With five servers and three columns this adds one box, at i = 5; a
    // full last row adds none.
    auto* blank = Gtk::make_managed<Gtk::Box>();
    grid->attach(*blank, static_cast<int>(i % kColumns), static_cast<int>(i / kColumns));
  }
  gridArea_->pack_start(*grid, Gtk::PACK_SHRINK);
  gridArea_->show_all_children();
}

// Refills both slots even if only one hop changed, since taking off the first hop moves the second
// one up. hopLabels_ and removes_ are set again in the same pass, because the widgets they pointed
// to are gone.
void MultiHopScreen::rebuildChain(const MultiHopState& state) {
  const AppLocalizations& l10n = l10nOf(*this);
  const std::optional<VpnServer> hops[2] = {state.hop1(), state.hop2()};
  const std::string placeholders[2] = {l10n.multiHopFirstHop(), l10n.multiHopSecondHop()};
  for (int hop = 0; hop < 2; ++hop) {
    Gtk::Box* slot = hopSlots_[hop];
    for (Gtk::Widget* child : slot->get_children()) slot->remove(*child);
    // Stays null for an empty hop, which has no remove button.
    removes_[hop] = nullptr;
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
    row->set_margin_start(14);
    row->set_margin_end(10);
    if (hops[hop]) {
      // A copy for the remove action below, which runs long after the state passed in here has
      // gone.
      const VpnServer server = *hops[hop];
      auto* flag = Gtk::make_managed<CountryFlagAvatar>(server.countryCode(), kHopFlag);
      flag->set_valign(Gtk::ALIGN_CENTER);
      row->pack_start(*flag, Gtk::PACK_SHRINK);
      hopLabels_[hop] = ellipsized(server.name(), TextStyle{15, 600, Colour::white(1), {}});
      row->pack_start(*hopLabels_[hop], Gtk::PACK_EXPAND_WIDGET);
      auto* remove =
          Gtk::make_managed<PressableScale>([this, server] { cubit_->removeHop(server); });
      remove->add(*Assets::icClose.svg(24, 24, BoxFit::contain, Colour::white(0.8)));
      remove->set_valign(Gtk::ALIGN_CENTER);
      row->pack_start(*remove, Gtk::PACK_SHRINK);
      removes_[hop] = remove;
    } else {
      hopLabels_[hop] = ellipsized(placeholders[hop], TextStyle{15, 500, Colour::white(0.4), {}});
      row->pack_start(*hopLabels_[hop], Gtk::PACK_EXPAND_WIDGET);
    }
    slot->pack_start(*chainCard(row), Gtk::PACK_SHRINK);
    slot->show_all_children();
  }
}

// Idle, the button needs a full chain of two hops. While a tunnel is coming up or is up it can be
// tapped with any chain, even an empty one, because it is then also the way to stop the tunnel.
void MultiHopScreen::updateActions(const MultiHopState& state) {
  const AppLocalizations& l10n = l10nOf(*this);
  std::string label = l10n.homeConnectButton();
  bool enabled = state.isComplete();
  if (state.status == VpnConnectionState::connecting) {
    label = l10n.homeStatusConnecting();
    enabled = true;
  } else if (state.status == VpnConnectionState::connected) {
    // Switch is offered when the chain on screen is not the one that the tunnel carries; otherwise
    // the tap disconnects.
    label = state.isSwitch() ? l10n.multiHopSwitchButton() : l10n.homeDisconnectButton();
    enabled = true;
  }
  mainLabel_->set_text(label);
  // The action is the same connect() in every state and the cubit decides what it means, so it is
  // set again only when the button turns on or off. The first call always sets it, since
  // mainEnabled_ may already match while the button still has no action.
  if (enabled != mainEnabled_ || !shown_) {
    mainEnabled_ = enabled;
    main_->setOnTap(enabled ? Action([this] { toolkit::unawaited(cubit_->connect()); }) : Action());
  }
}

void MultiHopScreen::scrollToEnd() {
  // A tab that is not on screen is left where it is.
  if (!page_->get_mapped()) return;
  // A negative start means that the first frame has not come yet. Dropping the old scroller below
  // also ends a run that is still going, so that two never move the page at once.
  scrollStart_ = -1;
  scroller_.reset();
  // The ticker's first call comes with the next frame, once the new buttons are laid out.
  scroller_.emplace(*page_, [this](std::int64_t now) {
    auto adjustment = page_->scroller().get_vadjustment();
    // Worked out again on each frame, because the page can still change height while the animation
    // runs.
    const double target = adjustment->get_upper() - adjustment->get_page_size();
    if (scrollStart_ < 0) {
      scrollStart_ = now;
      scrollFrom_ = adjustment->get_value();
    }
    // The elapsed time as a share of the whole, both in microseconds: halfway through it is 0.5.
    // The cap at 1 keeps a late frame from scrolling past the end.
    const double t =
        std::min(1.0, static_cast<double>(now - scrollStart_) /
                          static_cast<double>(std::chrono::microseconds(kScrollToEnd).count()));
    // The start plus the eased share of the distance: from 100 to 300, an eased value of 0.75
    // gives 250.
    adjustment->set_value(scrollFrom_ +
                          (target - scrollFrom_) * ui::applyCurve(ui::Curve::easeOut, t));
    // The last frame has t = 1 and so lands on the target before the ticker is told to stop.
    return t < 1.0;
  });
  scroller_->start();
}

// The share action belongs to the home screen's cubit. Outside a home screen there is none, and
// the tap ends in a log line.
void MultiHopScreen::share(std::optional<ScreenRect> rect) {
  std::shared_ptr<HomeCubit> home = homeCubitOf(*this);
  if (!home) {
    log("Multi Hop: no HomeCubit in scope → nothing shared");
    return;
  }
  // Stays empty when the top bar passes no rectangle, so the share then carries no origin.
  std::optional<ShareOrigin> origin;
  if (rect) {
    origin = ShareOrigin{static_cast<double>(rect->x), static_cast<double>(rect->y),
                         static_cast<double>(rect->width), static_cast<double>(rect->height)};
  }
  toolkit::unawaited(
      home->shareApp(l10nOf(*this).homeShareMessage(std::string(Config::websiteBase())), origin));
}

void MultiHopScreen::openSettings() {
  std::shared_ptr<toolkit::Router> router = homeRouterOf(*this);
  if (!router) {
    log("Multi Hop: no router in scope → settings not opened");
    return;
  }
  toolkit::unawaited(router->push(std::string(AppRoutes::settings)));
}

void registerMultiHopTab() {
  // The screen is made when the factory runs, not at registration, so its cubit must be in the
  // service locator only by then. The result is managed and belongs to the container that takes
  // it.
  registerHomeTab(HomeTab::multiHop, [] { return Gtk::make_managed<MultiHopScreen>(); });
}

}  // namespace kelbo::app
