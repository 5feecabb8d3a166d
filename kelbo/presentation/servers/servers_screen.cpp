/*
 * Turns the states of a ServersCubit into the server list page and hands the picked server back
 * through the router. Each state goes through onState, which rebuilds the country cards when the
 * groups changed, filters them by the query and shows exactly one of five bodies. Taps and typing
 * go the other way: the query and the expansion change in the cubit and return as a new state,
 * while a picked server goes to connectTo. Work that outlives a call carries the shared alive_
 * flag, which the destructor clears, and checks it before touching the page. Widgets must be built
 * before the first state arrives, since onState writes to them directly.
 */
#include "kelbo/presentation/servers/servers_screen.h"

#include <gtkmm/cssprovider.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "kelbo/core/logger/crash_log.h"
#include "kelbo/core/platform/service_locator.h"
#include "kelbo/core/services/speech_service.h"
#include "kelbo/presentation/router/screen_registry.h"
#include "kelbo/presentation/widgets/app_alert.h"
#include "kelbo/presentation/widgets/assets.h"
#include "kelbo/presentation/widgets/screen_metrics.h"
#include "kelbo/toolkit/log_text.h"

namespace kelbo::app {

namespace {

using ui::Colour;

constexpr int kSidePadding = 16;
constexpr int kCardGap = 10;
constexpr int kFlagSize = 40;
constexpr int kHeaderRowHeight = 64;
constexpr int kCityRowHeight = 52;
constexpr int kSearchGap = 8;  // below the search bar, inside the header
constexpr std::chrono::milliseconds kArrowTurn{180};
constexpr double kRingStart = 0.28;  // of the width: where a ring starts spreading
constexpr double kRingStroke = 1.5;

void log(const std::string& line) { core::CrashLog::write(line); }

// Finds the first label under `widget` showing `text`.
Gtk::Label* findLabel(Gtk::Widget& widget, const std::string& text) {
  // A label ends its branch whether it matches or not; only containers are searched further.
  if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) {
    return label->get_text() == text ? label : nullptr;
  }
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    for (Gtk::Widget* child : container->get_children()) {
      // The search is depth first in child order, so with equal texts the earliest label wins.
      if (Gtk::Label* found = findLabel(*child, text)) return found;
    }
  }
  return nullptr;
}

// The magnifier in front of the search text.
class SearchIcon : public Gtk::Widget {
 public:
  SearchIcon() {
    // Without a window of its own the widget draws on its parent's, so it needs no realize code.
    // This has to be set before the widget is realized.
    set_has_window(false);
    set_valign(Gtk::ALIGN_CENTER);
  }

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override {
    minimum = natural = 20;
  }
  void get_preferred_height_vfunc(int& minimum, int& natural) const override {
    minimum = natural = 20;
  }
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    ui::setColour(cr, Colour::white(0.6));
    cr->set_line_width(1.8);
    cr->set_line_cap(Cairo::LINE_CAP_ROUND);
    // The ring's centre is (8.5, 8.5) and its radius 6; the handle starts at (13, 13), about 6.4
    // from that centre, so it begins within the ring's stroke and leaves no gap.
    cr->arc(8.5, 8.5, 6, 0, 2 * G_PI);
    cr->stroke();
    cr->move_to(13, 13);
    cr->line_to(18, 18);
    cr->stroke();
    return true;
  }
};

// A microphone drawn into a square of side `s` centred on (cx, cy).
void paintMicrophone(const Cairo::RefPtr<Cairo::Context>& cr, double cx, double cy, double s) {
  // The proportions scale with `s`. For s = 20 the capsule is 6.8 by 10.4 and starts 9 above the
  // centre, the bowl has radius 6 around a point 2 above the centre, and the stem runs from 4 to 9
  // below it. The caller sets the colour first.
  const double capsuleW = s * 0.34, capsuleH = s * 0.52;
  const double top = cy - s * 0.45;
  ui::roundedRectPath(cr, ui::Rect{cx - capsuleW / 2, top, capsuleW, capsuleH}, capsuleW / 2);
  cr->fill();
  cr->set_line_width(s * 0.09);
  cr->set_line_cap(Cairo::LINE_CAP_ROUND);
  const double bowlR = s * 0.3;
  const double bowlY = top + capsuleH - capsuleW / 2;
  // Cairo's y axis points down, so the arc from 0 to pi passes through the bottom and forms the
  // bowl under the capsule.
  cr->arc(cx, bowlY, bowlR, 0, G_PI);
  cr->stroke();
  cr->move_to(cx, bowlY + bowlR);
  cr->line_to(cx, cy + s * 0.45);
  cr->stroke();
}

}  // namespace

// ---- VoiceWaves ----

VoiceWaves::VoiceWaves() : controller_(*this, kPeriod) {
  set_has_window(false);
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  // A tick only asks for a redraw; on_draw reads the phase from the controller itself.
  controller_.onTick = [this] { queue_draw(); };
}

void VoiceWaves::setListening(bool listening) {
  // A repeated value changes nothing, so rings already spreading do not start over.
  if (listening == listening_) return;
  listening_ = listening;
  if (listening_) {
    if (!controller_.isAnimating()) controller_.repeat(false);
  } else {
    controller_.stop();
  }
  // The microphone's brightness depends on listening_ too, so the change needs a redraw of its
  // own, also when the ticks have just stopped.
  queue_draw();
}

void VoiceWaves::get_preferred_width_vfunc(int& minimum, int& natural) const {
  minimum = natural = kSide;
}

void VoiceWaves::get_preferred_height_vfunc(int& minimum, int& natural) const {
  minimum = natural = kSide;
}

bool VoiceWaves::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double w = kSide;
  const double c = w / 2;
  if (listening_) {
    // Both rings share one controller, half a period apart. At value 0.7 the first has t = 0.7 and
    // the second wraps from 1.2 to t = 0.2.
    for (double offset : {0.0, 0.5}) {
      const double t = std::fmod(controller_.value() + offset, 1.0);
      // With a side of 40 the radius grows from 11.2 at t = 0 to 20, the widget's edge, as t nears
      // 1. At t = 0.7 it is 17.36.
      const double radius = kRingStart * w + (w / 2 - kRingStart * w) * t;
      // The ring fades in over the first quarter and out over the rest: alpha is 0 at t = 0, 0.375
      // at t = 0.25 and 0.15 at t = 0.7. Being invisible at both ends hides the jump back to the
      // small radius.
      const double alpha = 0.5 * (1 - t) * std::min(1.0, 4 * t);
      cr->arc(c, c, radius, 0, 2 * G_PI);
      cr->set_line_width(kRingStroke);
      ui::setColour(cr, Colour::white(alpha));
      cr->stroke();
    }
  }
  ui::setColour(cr, Colour::white(listening_ ? 1.0 : 0.6));
  paintMicrophone(cr, c, c, 20);
  return true;
}

// ---- ServerSearchField ----

ServerSearchField::ServerSearchField(std::function<void(const std::string&)> onChanged,
                                     Action onMic)
    : GlassBox(ui::Glass{16, 12, Colour::white(0.12), Colour::white(0.2)}, std::nullopt, kHeight),
      mic_(Gtk::make_managed<PressableScale>(std::move(onMic))),
      waves_(Gtk::make_managed<VoiceWaves>()) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
  row->set_margin_start(14);
  row->set_margin_end(4);
  row->pack_start(*Gtk::make_managed<SearchIcon>(), Gtk::PACK_SHRINK);
  entry_.get_style_context()->add_class("kelbo-glass");
  auto css = Gtk::CssProvider::create();
  css->load_from_data(
      "entry.kelbo-glass { background: none; border: none; box-shadow: none; outline: none;"
      " color: #ffffff; caret-color: #ffffff; padding: 0; min-height: 0; font-size: 16px; }");
  // A provider added to one style context styles that widget alone, so other entries keep their
  // theme look.
  entry_.get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  entry_.set_has_frame(false);
  entry_.set_valign(Gtk::ALIGN_CENTER);
  entry_.set_input_purpose(Gtk::INPUT_PURPOSE_FREE_FORM);
  // The signal also fires when code changes the text with set_text, so dictated and cleared text
  // reaches onChanged just as typed text does.
  entry_.signal_changed().connect(
      [this, onChanged = std::move(onChanged)] { onChanged(entry_.get_text()); });
  row->pack_start(entry_, Gtk::PACK_EXPAND_WIDGET);
  mic_->add(*waves_);
  row->pack_start(*mic_, Gtk::PACK_SHRINK);
  add(*row);
  show_all_children();
}

// ---- CountryCard ----

class CountryCard::Arrow : public Gtk::Widget {
 public:
  Arrow() : turn_(*this, kArrowTurn, ui::Curve::easeInOut, 0) {
    set_has_window(false);
    set_valign(Gtk::ALIGN_CENTER);
  }
  // Turns are counted in full circles: 0.5 is multiplied by 2 pi in on_draw and gives 180 degrees.
  // The value moves to its target over kArrowTurn instead of jumping.
  void setTurned(bool turned) { turn_.setTarget(turned ? 0.5 : 0); }
  double turn() const { return turn_.value(); }

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override {
    minimum = natural = 24;
  }
  void get_preferred_height_vfunc(int& minimum, int& natural) const override {
    minimum = natural = 24;
  }
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    // Moving the origin to the middle of the 24 by 24 box and back makes the arrow spin in place
    // rather than around its top left corner.
    cr->translate(12, 12);
    cr->rotate(turn_.value() * 2 * G_PI);
    cr->translate(-12, -12);
    Assets::icArrowDown.paint(cr, ui::Rect{0, 0, 24, 24}, BoxFit::contain, Colour::white(0.8));
    return true;
  }

 private:
  ui::ImplicitValue turn_;
};

class CountryCard::Radio : public Gtk::Widget {
 public:
  Radio() {
    set_has_window(false);
    set_valign(Gtk::ALIGN_CENTER);
  }
  void setChecked(bool checked) {
    // The card sets every mark on each state, so unchanged ones skip the redraw.
    if (checked == checked_) return;
    checked_ = checked;
    queue_draw();
  }
  bool checked() const { return checked_; }

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override {
    minimum = natural = 22;
  }
  void get_preferred_height_vfunc(int& minimum, int& natural) const override {
    minimum = natural = 22;
  }
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    if (checked_) {
      cr->arc(11, 11, 11, 0, 2 * G_PI);
      ui::setColour(cr, Colour::white(1));
      cr->fill();
      cr->set_line_width(2);
      cr->set_line_cap(Cairo::LINE_CAP_ROUND);
      cr->set_line_join(Cairo::LINE_JOIN_ROUND);
      cr->move_to(6.5, 11.5);
      cr->line_to(9.5, 14.5);
      cr->line_to(15.5, 8);
      ui::setColour(cr, Colour::fromArgb(0xFF07102A));
      cr->stroke();
    } else {
      // Radius 10 plus half the 1.5 stroke reaches 10.75, which keeps the ring inside the 22 wide
      // box; the filled disc above can use the full 11.
      cr->arc(11, 11, 10, 0, 2 * G_PI);
      cr->set_line_width(1.5);
      ui::setColour(cr, Colour::white(0.6));
      cr->stroke();
    }
    return true;
  }

 private:
  bool checked_ = false;
};

// Builds the header and an empty, hidden box for the rows. The count stays blank and no row exists
// until present() is called, so a new card needs that call before it is complete.
CountryCard::CountryCard(CountryGroup group, std::function<void()> onHeaderTap,
                         std::function<void(const VpnServer&)> onServerTap)
    : GlassBox(ui::Glass{18, 12, Colour::white(0.1), Colour::white(0)}),
      group_(std::move(group)),
      onServerTap_(std::move(onServerTap)) {
  header_ = Gtk::make_managed<PressableScale>(std::move(onHeaderTap));
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  row->set_size_request(-1, kHeaderRowHeight);
  row->set_margin_start(14);
  row->set_margin_end(14);
  auto* flag = Gtk::make_managed<CountryFlagAvatar>(group_.iso(), kFlagSize);
  flag->set_valign(Gtk::ALIGN_CENTER);
  row->pack_start(*flag, Gtk::PACK_SHRINK);
  auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  texts->set_valign(Gtk::ALIGN_CENTER);
  name_ = makeLabel(group_.name(), TextStyle{16, 600, Colour::white(1), {}});
  name_->set_halign(Gtk::ALIGN_START);
  name_->set_ellipsize(Pango::ELLIPSIZE_END);
  count_ = makeLabel("", TextStyle{13, 400, Colour::white(0.6), {}});
  count_->set_halign(Gtk::ALIGN_START);
  texts->pack_start(*name_, Gtk::PACK_SHRINK);
  texts->pack_start(*count_, Gtk::PACK_SHRINK);
  row->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
  // For a country with one server arrow_ stays null, which is why the later uses of it test the
  // pointer.
  if (group_.hasMultiple()) {
    arrow_ = Gtk::make_managed<Arrow>();
    row->pack_start(*arrow_, Gtk::PACK_SHRINK);
  }
  header_->add(*row);
  column_.pack_start(*header_, Gtk::PACK_SHRINK);
  rowsBox_ = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  column_.pack_start(*rowsBox_, Gtk::PACK_SHRINK);
  add(column_);
  show_all_children();
  // This must follow show_all_children, which would otherwise leave the empty rows box visible.
  rowsBox_->hide();
}

// Adds a divider and a row for each server. rows_ and radios_ grow in the servers' order, so index
// i means the same server in both and in group_.servers(); present() relies on that. Calling it
// twice would double the rows.
void CountryCard::buildRows(const AppLocalizations& l10n) {
  for (std::size_t i = 0; i < group_.servers().size(); ++i) {
    const VpnServer& server = group_.servers()[i];
    auto* divider = Gtk::make_managed<Gtk::Box>();
    divider->set_size_request(-1, 1);
    divider->set_margin_start(14);
    divider->set_margin_end(14);
    divider->override_background_color(Gdk::RGBA("rgba(255,255,255,0.12)"));
    rowsBox_->pack_start(*divider, Gtk::PACK_SHRINK);
    // `server` is a reference, but the capture by value stores a copy in the tap handler.
    auto* tap = Gtk::make_managed<PressableScale>([this, server] { onServerTap_(server); });
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
    row->set_size_request(-1, kCityRowHeight);
    // 66 is the header's 14 margin, the 40 flag and the 12 spacing, so city names line up under
    // the country name.
    row->set_margin_start(66);
    row->set_margin_end(14);
    // A server without a name is shown by its position, counted from 1: index 0 becomes number 1.
    const std::string label =
        server.name().empty() ? l10n.serversServerN(static_cast<int64_t>(i) + 1) : server.name();
    auto* text = makeLabel(label, TextStyle{15, 500, Colour::white(0.9), {}});
    text->set_halign(Gtk::ALIGN_START);
    text->set_ellipsize(Pango::ELLIPSIZE_END);
    row->pack_start(*text, Gtk::PACK_EXPAND_WIDGET);
    auto* radio = Gtk::make_managed<Radio>();
    row->pack_start(*radio, Gtk::PACK_SHRINK);
    tap->add(*row);
    rowsBox_->pack_start(*tap, Gtk::PACK_SHRINK);
    rows_.push_back(tap);
    radios_.push_back(radio);
  }
  // These widgets were added after the constructor's show call and would stay hidden without this.
  // The box itself is shown or hidden by present().
  rowsBox_->show_all_children();
}

void CountryCard::present(bool expanded, const std::optional<VpnServer>& selected,
                          const AppLocalizations& l10n) {
  count_->set_text(l10n.serversCount(static_cast<int64_t>(group_.servers().size())));
  // Rows have to exist before the marks are set below. Once made they are kept, so a later
  // expansion only shows the box again.
  if (expanded && rows_.empty()) buildRows(l10n);
  expanded_ = expanded;
  rowsBox_->set_visible(expanded);
  if (arrow_) arrow_->setTurned(expanded);
  for (std::size_t i = 0; i < radios_.size(); ++i) {
    // Servers are matched by id. The test of `selected` comes first, so with no selection every
    // mark is cleared and nothing is dereferenced.
    radios_[i]->setChecked(selected && group_.servers()[i].id() == selected->id());
  }
  const bool selectedInGroup =
      selected && std::any_of(group_.servers().begin(), group_.servers().end(),
                              [&](const VpnServer& s) { return s.id() == selected->id(); });
  ui::Glass g = glass();
  // An expanded card shows the choice with its radio mark, so the outline is used only while
  // collapsed. Otherwise the border is fully transparent.
  g.border = (!expanded && selectedInGroup) ? Colour::white(1) : Colour::white(0);
  setGlass(g);
}

std::vector<PressableScale*> CountryCard::rows() const {
  // rows_ keeps its widgets after a collapse, so the expansion flag decides what counts as shown.
  return expanded_ ? rows_ : std::vector<PressableScale*>{};
}

// present() gives the border an alpha of 0 or 1; the threshold avoids an exact comparison of
// floating point values.
bool CountryCard::outlined() const { return glass().border.a > 0.99; }

double CountryCard::arrowTurn() const { return arrow_ ? arrow_->turn() : 0; }

// ---- ServersScreen ----

ServersScreen::ServersScreen(std::shared_ptr<toolkit::Router> router, ServersRouteArgs args)
    : ServersScreen(std::move(router), std::move(args), getIt.get<ServersCubit>(),
                    getIt.get<SpeechService>()) {}

ServersScreen::ServersScreen(std::shared_ptr<toolkit::Router> router, ServersRouteArgs args,
                             std::shared_ptr<ServersCubit> cubit,
                             std::shared_ptr<SpeechService> speech)
    : AnimatedGradientBackground(Assets::onboardingBg4),
      router_(std::move(router)),
      args_(std::move(args)),
      cubit_(std::move(cubit)),
      speech_(std::move(speech)) {
  set_name("ServersScreen");
  // The order matters: onState needs the widgets made here, and the subscription has to be in
  // place before load() so that states it emits are received.
  build();
  subscription_ = cubit_->stream().listen([this](const ServersState& s) { onState(s); });
  toolkit::unawaited(cubit_->load(args_.server));
  // A cached list is in the state already: shown before the first frame, not after it.
  onState(cubit_->state());
}

// Clears the flag first, so that a coroutine still suspended in connectTo or toggleVoice finds it
// false when it resumes and leaves without using the destroyed page. Those coroutines hold their
// own reference to the flag, so it outlives the page.
ServersScreen::~ServersScreen() {
  *alive_ = false;
  // After this the stream no longer calls onState on widgets that are going away.
  subscription_.cancel();
  scroll_->dispose();
  // Not awaited: the page is gone, and the holder's work ends on its own.
  toolkit::unawaited(cubit_->close());
}

void ServersScreen::build() {
  const AppLocalizations& l10n = l10nOf(*this);
  search_ = Gtk::make_managed<ServerSearchField>(
      [this](const std::string& text) { cubit_->setQuery(text); },
      [this] { toolkit::unawaited(toggleVoice(alive_)); });
  auto* bottom = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  bottom->set_margin_start(kSidePadding);
  bottom->set_margin_end(kSidePadding);
  bottom->set_margin_bottom(kSearchGap);
  bottom->pack_start(*search_, Gtk::PACK_SHRINK);
  titleText_ = l10n.serversTitle();
  // The header gets scroll_ now, while the controller is attached to the scroller's adjustment
  // further down. The last argument is the height of `bottom`: 48 for the field plus 8 for the
  // gap, 56 in all.
  header_ = Gtk::make_managed<BlurHeader>(
      titleText_, [this] { back(); }, scroll_, bottom, ServerSearchField::kHeight + kSearchGap);
  // Overlay children fill the whole area by default; aligning to the start keeps the header at the
  // top at its own height.
  header_->set_valign(Gtk::ALIGN_START);
  search_->setHint(l10n.serversSearchHint());

  column_.set_margin_start(kSidePadding);
  column_.set_margin_end(kSidePadding);
  spinner_ = Gtk::make_managed<Gtk::Spinner>();
  spinner_->set_size_request(32, 32);
  spinner_->set_halign(Gtk::ALIGN_CENTER);
  spinner_->set_margin_top(32);
  spinner_->override_color(Gdk::RGBA("#ffffff"));
  column_.pack_start(*spinner_, Gtk::PACK_SHRINK);

  list_ = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, kCardGap);
  list_->set_margin_top(8);
  column_.pack_start(*list_, Gtk::PACK_SHRINK);

  // Builds one centred message block and stores its widgets through the references and pointers
  // given. A null `button` leaves the button out; when it is set, `buttonLabel` must be set too,
  // since it is written without a test.
  auto makeMessage = [this](Gtk::Box*& box, Gtk::Label*& text, PressableScale** button,
                            Gtk::Label** buttonLabel, Action action) {
    box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 16);
    box->set_margin_top(48);
    box->set_halign(Gtk::ALIGN_CENTER);
    text = makeLabel("", TextStyle{15, 400, Colour::white(0.8), 1.4});
    text->set_justify(Gtk::JUSTIFY_CENTER);
    text->set_line_wrap(true);
    text->set_max_width_chars(32);
    box->pack_start(*text, Gtk::PACK_SHRINK);
    if (button) {
      *button = Gtk::make_managed<PressableScale>(std::move(action));
      auto* pill = Gtk::make_managed<GlassBox>(
          ui::Glass{22, 12, Colour::white(0.16), Colour::white(0.3)}, std::nullopt, 44);
      *buttonLabel = makeLabel("", TextStyle{15, 600, Colour::white(1), {}});
      (*buttonLabel)->set_margin_start(24);
      (*buttonLabel)->set_margin_end(24);
      pill->add(**buttonLabel);
      (*button)->add(*pill);
      (*button)->set_halign(Gtk::ALIGN_CENTER);
      box->pack_start(**button, Gtk::PACK_SHRINK);
    }
    column_.pack_start(*box, Gtk::PACK_SHRINK);
  };
  makeMessage(noResults_, noResultsText_, &clearSearch_, &clearSearchLabel_,
              [this] { clearSearch(); });
  makeMessage(loadFailed_, loadFailedText_, &retry_, &retryLabel_,
              [this] { toolkit::unawaited(cubit_->retry()); });
  // This box is not kept in a member; showBody reaches it later as the parent of emptyText_.
  Gtk::Box* emptyBox = nullptr;
  makeMessage(emptyBox, emptyText_, nullptr, nullptr, nullptr);

  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.set_shadow_type(Gtk::SHADOW_NONE);
  scroller_.add(surface_);
  scroll_->attach(scroller_.get_vadjustment());
  // The header lies over the scroller, so cards slide beneath it. on_size_allocate gives the
  // column a top margin so that the first card starts below it.
  overlay_.add(scroller_);
  overlay_.add_overlay(*header_);
  // A tap outside the search field takes the keyboard focus away from it.
  focusCatcher_.set_visible_window(false);
  focusCatcher_.add_events(Gdk::BUTTON_PRESS_MASK);
  focusCatcher_.signal_button_press_event().connect(
      [this](GdkEventButton*) {
        dropFocus();
        // The press is only observed: returning false lets it go on to other handlers.
        return false;
      },
      false);
  focusCatcher_.add(overlay_);
  add(focusCatcher_);
  show_all_children();
  // The message labels were made with empty texts and get them here.
  fillTexts();
}

void ServersScreen::fillTexts() {
  const AppLocalizations& l10n = l10nOf(*this);
  search_->setHint(l10n.serversSearchHint());
  loadFailedText_->set_text(l10n.serversLoadFailed());
  retryLabel_->set_text(l10n.alertTryAgain());
  clearSearchLabel_->set_text(l10n.serversClearSearch());
  emptyText_->set_text(l10n.serversEmpty());
  // During build() no state has been shown and there are no cards. After a language change the
  // last state is used to write the texts that depend on it, including each card's count.
  if (shown_) {
    noResultsText_->set_text(l10n.serversNoResults(trimSpace(shown_->query)));
    for (CountryCard* card : cards_) {
      card->present(shown_->expandedKey == card->group().key(), shown_->selected, l10n);
    }
  }
}

void ServersScreen::localizationsChanged() {
  const std::string title = l10nOf(*this).serversTitle();
  // The title label is found by the text it shows now, so titleText_ must hold the old title until
  // the search is done and the new one afterwards.
  if (Gtk::Label* label = findLabel(*header_, titleText_)) label->set_text(title);
  titleText_ = title;
  fillTexts();
}

void ServersScreen::on_size_allocate(Gtk::Allocation& allocation) {
  const ScreenInsets insets = insetsOf(*this);
  // Both margins are rounded up to whole pixels so nothing is cut off. A bottom padding of 33.5
  // with no keyboard gives 34 + 24 = 58.
  const int top = static_cast<int>(
      std::ceil(BlurHeader::heightFor(*this, ServerSearchField::kHeight + kSearchGap)));
  // The end of the list stays reachable above the safe area and the keyboard.
  const int bottom =
      static_cast<int>(std::ceil(insets.padding.bottom + insets.viewInsets.bottom)) + 24;
  // A changed margin asks for another layout, so it is set only when it differs; otherwise each
  // allocation could request the next one.
  if (column_.get_margin_top() != top) column_.set_margin_top(top);
  if (column_.get_margin_bottom() != bottom) column_.set_margin_bottom(bottom);
  AnimatedGradientBackground::on_size_allocate(allocation);
}

void ServersScreen::rebuildCards(const ServersState& state) {
  // The cards are managed by the list, so removing them lets them go; the pointers in cards_ must
  // be dropped right after.
  for (CountryCard* card : cards_) list_->remove(*card);
  cards_.clear();
  for (const CountryGroup& group : state.groups) {
    // The handler captures its own copy of the group and does not depend on the state passed in.
    auto* card = Gtk::make_managed<CountryCard>(
        group, [this, group] { onHeaderTap(group); },
        [this](const VpnServer& s) { toolkit::unawaited(connectTo(s, alive_)); });
    list_->pack_start(*card, Gtk::PACK_SHRINK);
    cards_.push_back(card);
  }
}

// Brings the whole page in line with one state. It may be called again with the same state, as the
// constructor's direct call and the stream can both deliver it.
void ServersScreen::onState(const ServersState& state) {
  const AppLocalizations& l10n = l10nOf(*this);
  // Cards are kept while the groups are equal, so typing or expanding does not recreate rows or
  // cut off an arrow's turn.
  if (!shown_ || !(shown_->groups == state.groups)) rebuildCards(state);
  const std::vector<CountryGroup> matching = state.matching();
  std::size_t next = 0;
  for (CountryCard* card : cards_) {
    // Matching keeps the groups' order, so one walk finds them.
    const bool match = next < matching.size() && matching[next].key() == card->group().key();
    if (match) ++next;
    card->set_visible(match);
    card->present(state.expandedKey == card->group().key(), state.selected, l10n);
  }
  // Stored only after the comparison above; fillTexts and the next call read it.
  shown_ = state;

  // The order of the tests sets the priority: loading hides everything else, and cards to show win
  // over a failed load. A failure is reported only without a query; with one typed, the page says
  // there are no results. A query of blanks counts as none.
  const std::string trimmed = trimSpace(state.query);
  Body body;
  if (state.loading) {
    body = Body::loading;
  } else if (!matching.empty()) {
    body = Body::list;
  } else if (state.failed && trimmed.empty()) {
    body = Body::loadFailed;
  } else if (!trimmed.empty()) {
    body = Body::noResults;
    noResultsText_->set_text(l10n.serversNoResults(trimmed));
  } else {
    body = Body::empty;
  }
  showBody(body);
}

void ServersScreen::showBody(Body body) {
  // Kept for body() and visibleCards(), which answer from it.
  body_ = body;
  spinner_->set_visible(body == Body::loading);
  if (body == Body::loading) {
    spinner_->start();
  } else {
    spinner_->stop();
  }
  list_->set_visible(body == Body::list);
  noResults_->set_visible(body == Body::noResults);
  loadFailed_->set_visible(body == Body::loadFailed);
  emptyText_->get_parent()->set_visible(body == Body::empty);
}

std::vector<CountryCard*> ServersScreen::visibleCards() const {
  std::vector<CountryCard*> out;
  // Cards keep their own visible flag while the list around them is hidden, so the body has to be
  // checked first.
  if (body_ != Body::list) return out;
  for (CountryCard* card : cards_) {
    if (card->get_visible()) out.push_back(card);
  }
  return out;
}

CountryCard* ServersScreen::cardFor(const std::string& key) const {
  // Searches cards hidden by the query too, and returns null for an unknown key.
  for (CountryCard* card : cards_) {
    if (card->group().key() == key) return card;
  }
  return nullptr;
}

// A country with several servers only expands or collapses; with a single one the header tap picks
// that server at once.
void ServersScreen::onHeaderTap(const CountryGroup& group) {
  if (group.hasMultiple()) {
    cubit_->toggleExpand(group.key());
  } else {
    toolkit::unawaited(connectTo(group.first(), alive_));
  }
}

// Decides what the page returns. The current server pops without a result if active and with the
// server if not; another server is returned too, after a confirmation when a tunnel is up. Both
// parameters are taken by value, so the coroutine keeps its own copies while the dialog is open.
toolkit::Future<void> ServersScreen::connectTo(VpnServer server, std::shared_ptr<bool> alive) {
  const bool same = args_.server && args_.server->id() == server.id();
  if (same && args_.active) {
    log("T4R-91: tapped current server " + server.name() + " (key=" + server.key() +
        ", connected=" + toolkit::boolText(args_.connected) +
        ") — already active, closing list, no reconnect");
    router_->pop();
    co_return;
  }
  if (same) {
    log("T4R-183: tapped current server " + server.name() + " (key=" + server.key() +
        ") while disconnected — returning to Home to connect");
    router_->pop(std::any(server));
    co_return;
  }
  // Only a tunnel that is up asks first: one still connecting is torn down by the home screen
  // before it dials anyway.
  if (args_.connected && args_.server) {
    // Named first: g++ 12 destroys temporaries of a co_await expression twice.
    SwitchServerEnd current{args_.server->countryCode(), args_.server->name()};
    SwitchServerEnd target{server.countryCode(), server.name()};
    auto answer = showSwitchServerDialog(*this, std::move(current), std::move(target));
    const bool confirmed = co_await answer;
    // The page may have been destroyed during the wait, so the flag is read before any member is
    // used. Declining the dialog leaves the list open.
    if (!*alive || !confirmed) co_return;
  }
  log("T4R-91: picked new server " + server.name() + " (key=" + server.key() +
      ") — returning to Home to connect");
  router_->pop(std::any(server));
}

void ServersScreen::back() {
  log("T4R-91: server list dismissed via back — no server returned, no reconnect");
  // With nothing below this page to return to, it goes to the home route instead.
  if (router_->canPop()) {
    router_->pop();
  } else {
    router_->go(std::string(AppRoutes::home));
  }
}

void ServersScreen::dropFocus() {
  // If the page is not inside a window, the cast gives null and nothing happens.
  if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel())) window->unset_focus();
}

void ServersScreen::clearSearch() {
  search_->entry().set_text("");
  // Set directly as well, so the query is cleared even when the entry was already empty and sends
  // no change signal.
  cubit_->setQuery("");
  dropFocus();
}

// The first tap starts dictation and the next one stops it. `alive` is held by value, so the flag
// can still be read after a wait that outlasts the page.
toolkit::Future<void> ServersScreen::toggleVoice(std::shared_ptr<bool> alive) {
  if (listening_) {
    // Cleared before the wait, so the rings stop at once and not when the service has finished.
    setListening(false);
    co_await speech_->stop();
    co_return;
  }
  dropFocus();
  // Each attempt may show one alert of its own.
  errorShown_ = false;
  // The callbacks are handed to the speech service, so they hold the flag weakly and do not keep
  // it alive. `shown` is false both when the flag is gone and when the destructor has cleared it.
  std::weak_ptr<bool> weak = alive;
  auto shown = [weak] {
    auto a = weak.lock();
    return a && *a;
  };
  auto starting = speech_->start(
      [this, shown](std::string error) {
        if (!shown()) return;
        // Nothing was recognised: no reason to bother the user.
        if (error.find("no_match") != std::string::npos ||
            error.find("speech_timeout") != std::string::npos) {
          return;
        }
        showVoiceError();
      },
      [this, shown](bool listening) {
        // Once this attempt has reported an error, a late listening report must not light the
        // microphone again.
        if (!shown() || errorShown_) return;
        setListening(listening);
      },
      [this, shown](std::string words) {
        if (!shown()) return;
        search_->entry().set_text(words);
        // Position -1 puts the cursor behind the last character, so typing continues after the
        // dictated words.
        search_->entry().set_position(-1);
        cubit_->setQuery(words);
      });
  // Awaited by name: g++ 12 destroys temporaries of a co_await expression twice.
  const bool started = co_await starting;
  if (!*alive) co_return;
  // The error callback may have run during the wait. showVoiceError then does nothing more, and
  // the test of errorShown_ keeps a successful start from undoing the error's switch to not
  // listening.
  if (!started) {
    showVoiceError();
  } else if (!errorShown_) {
    setListening(true);
  }
}

void ServersScreen::setListening(bool listening) {
  // The state is kept twice: here it decides what the next microphone tap does, and in the waves
  // it drives the drawing. Changing both in one place keeps them equal.
  listening_ = listening;
  search_->waves().setListening(listening);
}

void ServersScreen::showVoiceError() {
  // An error callback and a failed start can both report the same attempt; the second finds
  // errorShown_ set, so one alert appears.
  if (!*alive_ || errorShown_) return;
  errorShown_ = true;
  setListening(false);
  toolkit::unawaited(showErrorAlert(*this));
}

void registerServersScreen() {
  registerScreen(AppRoutes::servers, [](const ScreenContext& c) {
    // The page is made as a managed widget, so the container it is added to takes over its
    // ownership.
    return Gtk::make_managed<ServersScreen>(c.router, ServersRouteArgs::from(c.state));
  });
}

}  // namespace kelbo::app
