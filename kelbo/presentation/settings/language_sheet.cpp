/*
 * Builds the language sheet, keeps its check mark in step with the application's locale and takes
 * the sheet down again. showLanguageSheet puts one sheet into the overlay; a tap on a tile runs
 * pick, which hands the locale to AppLocaleCubit and ends in dismiss, where Escape and a press on
 * the scrim end too. markSelection sets the tiles' marks, first from the constructor and later
 * from the cubit's stream. The constructor, dismiss and the destructor share g_current, which
 * stops a second sheet from opening. Layout runs through on_size_allocate, which limits the list's
 * height and then scrolls it once to the marked tile.
 */
#include "kelbo/presentation/settings/language_sheet.h"

#include <gtkmm/overlay.h>

#include <algorithm>
#include <cmath>

#include "kelbo/core/localization/app_locale_cubit.h"
#include "kelbo/core/platform/service_locator.h"
#include "kelbo/presentation/router/localizations_scope.h"
#include "kelbo/presentation/widgets/app_alert.h"
#include "kelbo/presentation/widgets/frosted.h"
#include "kelbo/presentation/widgets/modal_layer.h"
#include "kelbo/presentation/widgets/screen_metrics.h"
#include "kelbo/toolkit/loop.h"

namespace kelbo::app {

const std::array<LanguageOption, 48> kLanguageOptions = {{
    {"en", "English"},       {"ar", "العربية"},      {"he", "עברית"},
    {"es", "Español"},       {"fr", "Français"},     {"nl", "Nederlands"},
    {"pt", "Português"},     {"el", "Ελληνικά"},     {"fi", "Suomi"},
    {"sk", "Slovenčina"},    {"sl", "Slovenščina"},  {"pl", "Polski"},
    {"de", "Deutsch"},       {"cs", "Čeština"},      {"hr", "Hrvatski"},
    {"et", "Eesti"},         {"lt", "Lietuvių"},     {"lv", "Latviešu"},
    {"be", "Беларуская"},    {"uk", "Українська"},   {"ru", "Русский"},
    {"ro", "Română"},        {"it", "Italiano"},     {"bg", "Български"},
    {"hu", "Magyar"},        {"nb", "Norsk bokmål"}, {"sv", "Svenska"},
    {"da", "Dansk"},         {"sr", "Srpski"},       {"mk", "Македонски"},
    {"sq", "Shqip"},         {"ca", "Català"},       {"is", "Íslenska"},
    {"ga", "Gaeilge"},       {"mt", "Malti"},        {"kk", "Қазақша"},
    {"tr", "Türkçe"},        {"ka", "ქართული"},      {"hy", "Հայերեն"},
    {"hi", "हिन्दी"},         {"bn", "বাংলা"},        {"ta", "தமிழ்"},
    {"ko", "한국어"},        {"ja", "日本語"},       {"id", "Bahasa Indonesia"},
    {"ms", "Bahasa Melayu"}, {"zh", "简体中文"},     {"th", "ไทย"},
}};

namespace {

using ui::Colour;

// Black at 60 percent: the top byte is the alpha, and 0x99 is 153 of 255.
constexpr Colour kScrim = Colour::fromArgb(0x99000000);
constexpr int kTileHeight = 52;
constexpr int kCheckSide = 20;
constexpr int kSheetPadding = 16;

// Set by the sheet's constructor and cleared by dismiss or the destructor. It does not own the
// sheet; GTK does, through the overlay.
LanguageSheet* g_current = nullptr;

// Locales carry their codes already canonical; a code handed in as text is made so here.
std::string canonical(std::string_view code) {
  return std::string(ReplaceRetiredLanguageCode(code));
}

// Empty in two cases that the sheet treats alike: no locale cubit is registered, or its state
// holds no locale because the device is followed.
std::optional<Locale> chosenLocale() {
  if (!getIt.isRegistered<AppLocaleCubit>()) return std::nullopt;
  return getIt.get<AppLocaleCubit>()->state().locale;
}

class CheckMark : public Gtk::Widget {
 public:
  // Without a window of its own the mark draws on its parent's, with the origin moved to its own
  // corner, so the points in on_draw count from there.
  CheckMark() { set_has_window(false); }

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override {
    minimum = natural = kCheckSide;
  }
  void get_preferred_height_vfunc(int& minimum, int& natural) const override {
    minimum = natural = kCheckSide;
  }
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    cr->set_line_width(2.5);
    cr->set_line_cap(Cairo::LINE_CAP_ROUND);
    cr->set_line_join(Cairo::LINE_JOIN_ROUND);
    ui::setColour(cr, Colour::white(1));
    // The points belong to the 20 by 20 square asked for above. With half the 2.5 line width
    // added, the tick spans 2.75 to 17.25 across, so the round caps are not cut off.
    cr->move_to(4, 10.5);
    cr->line_to(8.5, 15);
    cr->line_to(16, 5.5);
    cr->stroke();
    return true;
  }
};

}  // namespace

std::string languageDisplayName(const Gtk::Widget& context, const std::optional<Locale>& locale) {
  if (!locale) return l10nOf(context).settingsLanguageSystemDefault();
  std::string code = canonical(locale->languageCode());
  for (const auto& option : kLanguageOptions) {
    // Both sides are made canonical, so a match does not depend on which spelling of a code the
    // table or the locale uses.
    if (canonical(option.code) == code) return std::string(option.name);
  }
  return code;
}

void showLanguageSheet(Gtk::Widget& context) {
  // The tick comes before the check for an open sheet, so a tap that opens nothing is still felt.
  requestHaptic(HapticKind::light);
  if (g_current) return;
  // Looked up before a sheet is made: the constructor sets g_current, and a sheet with nowhere to
  // go would block later calls.
  Gtk::Overlay* overlay = appOverlayFor(context);
  if (!overlay) return;
  auto* sheet = Gtk::make_managed<LanguageSheet>(context);
  overlay->add_overlay(*sheet);
  sheet->show_all();
  // The keyboard starts on the language in use; Escape closes the sheet without a pick.
  openModalLayer(*sheet, ModalLayerKeys{
                             .dismiss = [sheet] { sheet->dismiss(); },
                             .initialFocus = [sheet]() -> Gtk::Widget* {
                               // No tile is marked when the locale's language is not in the table;
                               // the keyboard then starts on the device entry, which is always
                               // tile 0.
                               return sheet->tiles()[sheet->selectedIndex().value_or(0)];
                             },
                         });
}

// ---- LanguageTile ----

LanguageTile::LanguageTile(const std::string& label, bool selected, Action onTap)
    : PressableScale(std::move(onTap), 0.98, Colour::white(0.06), 12),
      label_(label),
      text_(makeLabel(label, TextStyle{16, 400, Colour::white(1), std::nullopt})),
      check_(Gtk::make_managed<CheckMark>()) {
  auto* line = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  line->set_size_request(-1, kTileHeight);
  line->set_margin_start(kSheetPadding);
  line->set_margin_end(kSheetPadding);
  text_->set_xalign(0);
  text_->set_ellipsize(Pango::ELLIPSIZE_END);
  line->pack_start(*text_, Gtk::PACK_EXPAND_WIDGET);
  check_->set_valign(Gtk::ALIGN_CENTER);
  line->pack_end(*check_, Gtk::PACK_SHRINK);
  add(*line);
  line->show_all();
  // The sheet calls show_all on itself after the tiles are built. Without this, that call would
  // reveal the check mark of every tile.
  check_->set_no_show_all(true);
  // setSelected returns early when nothing changes, so the flag starts as the opposite to force
  // the first run. For a tile built with false it goes from true to false, which hides the mark
  // that show_all has just shown.
  selected_ = !selected;
  setSelected(selected);
}

void LanguageTile::setSelected(bool selected) {
  if (selected == selected_) return;
  selected_ = selected;
  applyTextStyle(*text_, TextStyle{16, selected ? 700 : 400, Colour::white(1), std::nullopt});
  check_->set_visible(selected);
}

void LanguageTile::simulateTap() {
  simulatePress();
  simulateRelease(true);
}

// ---- LanguageSheet ----

LanguageSheet::LanguageSheet(const Gtk::Widget& context) {
  g_current = this;
  // With no visible window the box draws on its parent's window, and its input window lies below
  // the children, so tiles get a press before the sheet does.
  set_visible_window(false);
  set_above_child(false);
  set_hexpand(true);
  set_vexpand(true);
  add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK);
  const AppLocalizations& l10n = l10nOf(context);
  title_ = l10n.settingsLanguageSheetTitle();
  get_accessible()->set_name(title_);

  auto* panel = Gtk::make_managed<GlassBox>(
      ui::Glass{24, 24, Colour::fromArgb(0xE60B1430), Colour::white(0.16)});
  panel->set_valign(Gtk::ALIGN_END);
  panel->set_halign(Gtk::ALIGN_FILL);
  panel_ = panel;

  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  column_ = column;
  column->set_margin_top(20);
  column->set_margin_bottom(kSheetPadding + static_cast<int>(safeAreaOf(context).bottom));
  column->set_margin_start(8);
  column->set_margin_end(8);
  auto* heading = makeLabel(title_, TextStyle{18, 600, Colour::white(1), std::nullopt});
  heading->set_halign(Gtk::ALIGN_CENTER);
  heading->set_margin_bottom(8);
  heading_ = heading;
  column->pack_start(*heading, Gtk::PACK_SHRINK);

  auto* list = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  // The device entry must stay first: markSelection and openAtChoice rely on tile 0 being it and
  // on language i sitting at tile i + 1. Tiles start unmarked; markSelection below sets the right
  // one.
  tiles_.push_back(Gtk::make_managed<LanguageTile>(l10n.settingsLanguageSystemDefault(), false,
                                                   [this] { pick(std::nullopt); }));
  for (const auto& option : kLanguageOptions) {
    const Locale locale(option.code);
    tiles_.push_back(Gtk::make_managed<LanguageTile>(std::string(option.name), false,
                                                     [this, locale] { pick(locale); }));
  }
  for (LanguageTile* tile : tiles_) list->pack_start(*tile, Gtk::PACK_SHRINK);

  scroller_ = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroller_->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_->set_shadow_type(Gtk::SHADOW_NONE);
  // Lets the list ask for its full height up to the maximum set in on_size_allocate; otherwise the
  // scroller would ask for little more than its minimum.
  scroller_->set_propagate_natural_height(true);
  scroller_->add(*list);
  column->pack_start(*scroller_, Gtk::PACK_EXPAND_WIDGET);
  panel->add(*column);
  add(*panel);
  show_all_children();

  markSelection(chosenLocale());
  if (getIt.isRegistered<AppLocaleCubit>()) {
    // The callback holds a bare pointer to the sheet, so the subscription has to be cancelled
    // before the sheet goes; dismiss and the destructor both do it.
    localeWatch_ = getIt.get<AppLocaleCubit>()->stream().listen(
        [this](const AppLocaleState& s) { markSelection(s.locale); });
  }
}

// Repeats the clean-up of dismiss for a sheet that is destroyed without it, for example together
// with its overlay.
LanguageSheet::~LanguageSheet() {
  closeModalLayer(*this);
  localeWatch_.cancel();
  // After a dismiss a new sheet may already be open while this one waits to be destroyed; the
  // comparison keeps the old one from clearing the new one's entry.
  if (g_current == this) g_current = nullptr;
}

LanguageSheet* LanguageSheet::current() { return g_current; }

std::optional<std::size_t> LanguageSheet::selectedIndex() const {
  for (std::size_t i = 0; i < tiles_.size(); ++i) {
    if (tiles_[i]->selected()) return i;
  }
  return std::nullopt;
}

// Only the language code counts. For "de", row 12 of the table, tile 13 is marked; for no locale,
// tile 0; for a language outside the table, no tile at all.
void LanguageSheet::markSelection(const std::optional<Locale>& locale) {
  tiles_[0]->setSelected(!locale);
  const std::string code = locale ? canonical(locale->languageCode()) : std::string();
  for (std::size_t i = 0; i < kLanguageOptions.size(); ++i) {
    tiles_[i + 1]->setSelected(locale && canonical(kLanguageOptions[i].code) == code);
  }
}

// A tap that arrives between dismiss and the destruction must not change the locale again, hence
// the closing_ check.
void LanguageSheet::pick(std::optional<Locale> locale) {
  if (closing_) return;
  requestHaptic(HapticKind::light);
  if (getIt.isRegistered<AppLocaleCubit>()) getIt.get<AppLocaleCubit>()->setLocale(locale);
  dismiss();
}

void LanguageSheet::dismiss() {
  if (closing_) return;
  closing_ = true;
  localeWatch_.cancel();
  // Cleared now and not at the destruction, so that a new sheet can be opened straight away.
  if (g_current == this) g_current = nullptr;
  closeModalLayer(*this);
  hide();
  // Destroyed outside the tap's own signal, which is still running on one of its tiles.
  GtkWidget* self = GTK_WIDGET(gobj());
  // The extra reference keeps the GTK object valid until the posted call runs, even if the overlay
  // drops it first. The call captures only that object, not the C++ sheet.
  g_object_ref(self);
  toolkit::post([self] {
    gtk_widget_destroy(self);
    g_object_unref(self);
  });
}

bool LanguageSheet::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  ui::setColour(cr, kScrim);
  // Fills the sheet's whole area before the base class draws the children, so the panel lies on
  // top of the scrim.
  cr->paint();
  return Gtk::EventBox::on_draw(cr);
}

bool LanguageSheet::on_button_press_event(GdkEventButton* event) {
  if (event->button != 1) return true;
  const Gtk::Allocation own = get_allocation();
  const Gtk::Allocation a = panel_->get_allocation();
  // The event counts from the sheet's corner, while the panel's allocation counts from the
  // parent's window, as the sheet has no visible window. Adding the sheet's own position brings
  // both to the same origin.
  const double x = event->x + own.get_x();
  const double y = event->y + own.get_y();
  const bool onPanel = x >= a.get_x() && y >= a.get_y() && x < a.get_x() + a.get_width() &&
                       y < a.get_y() + a.get_height();
  if (!onPanel) dismiss();
  // Modal: no press reaches the page beneath.
  return true;
}

void LanguageSheet::on_size_allocate(Gtk::Allocation& allocation) {
  // The list scrolls once the sheet would pass three quarters of the height.
  int headingMin = 0, headingNatural = 0;
  heading_->get_preferred_height(headingMin, headingNatural);
  const int chrome = column_->get_margin_top() + headingNatural + heading_->get_margin_bottom() +
                     column_->get_spacing() + column_->get_margin_bottom();
  // With a headingNatural of 30 and no safe area, chrome is 20 + 30 + 8 + 8 + 16 = 82; a height of
  // 800 then leaves 600 - 82 = 518 for the list.
  const int limit =
      static_cast<int>(std::floor(allocation.get_height() * kMaxHeightFactor)) - chrome;
  // In very low windows the limit can be zero or less and is not applied. Setting it only on a
  // change avoids asking for a new layout from inside every allocation.
  if (limit > 0 && scroller_->get_max_content_height() != limit) {
    scroller_->set_max_content_height(limit);
  }
  Gtk::EventBox::on_size_allocate(allocation);
  if (!openedAtChoice_) openAtChoice();
}

void LanguageSheet::openAtChoice() {
  // Opens with the language in use (and its check mark) in the middle of the list, once the
  // list has its size.
  auto adjustment = scroller_->get_vadjustment();
  const double page = adjustment->get_page_size();
  // The scroller has no size yet. The flag stays unset, so the next allocation tries again.
  if (page <= 0) return;
  // Set even when no tile is marked, so that later allocations leave the user's own scrolling
  // alone.
  openedAtChoice_ = true;
  const auto selected = selectedIndex();
  if (!selected) return;
  const Gtk::Allocation tile = tiles_[*selected]->get_allocation();
  // With tiles exactly 52 high and a page of 518, tile 13 starts at 676 and gives 676 + 26 - 259 =
  // 443. Tile 1 gives 52 + 26 - 259 = -181, which the clamp raises to the top. The inner max keeps
  // the clamp's upper bound from falling below its lower one when the list is shorter than the
  // page.
  const double centred = tile.get_y() + tile.get_height() / 2.0 - page / 2;
  adjustment->set_value(
      std::clamp(centred, adjustment->get_lower(),
                 std::max(adjustment->get_lower(), adjustment->get_upper() - page)));
}

}  // namespace kelbo::app
