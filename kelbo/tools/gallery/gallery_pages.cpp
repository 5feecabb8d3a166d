/*
 * Builds the gallery's sample screens, shows them one at a time in a fixed-size window and saves
 * pictures of them. Each page builder returns a tree of managed widgets and records some of them
 * by name; showPage puts that tree over a background, lets it draw, and then scrolls, presses or
 * opens an alert through those names. The names hold plain pointers, valid only until the next
 * page replaces the widgets. initGtk has to succeed before a GalleryWindow is made, and captureAll
 * then walks through the pages in both directions.
 */
#include "kelbo/tools/gallery/gallery_pages.h"

#include <gdk/gdkx.h>
#include <gtkmm/box.h>
#include <gtkmm/grid.h>
#include <gtkmm/main.h>

#include "kelbo/presentation/widgets/app_alert.h"
#include "kelbo/presentation/widgets/bars.h"
#include "kelbo/presentation/widgets/glass_text_field.h"
#include "kelbo/presentation/widgets/images.h"
#include "kelbo/toolkit/loop.h"

namespace kelbo::gallery {

namespace {

using namespace kelbo::app;
using Named = std::map<std::string, Gtk::Widget*>;

Gtk::Label* caption(const std::string& text) {
  auto* l = makeLabel(text, TextStyle{12, 500, ui::Colour::white(0.6), std::nullopt});
  l->set_halign(Gtk::ALIGN_START);
  return l;
}

Gtk::Box* column(int spacing) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, spacing);
  box->set_margin_start(16);
  box->set_margin_end(16);
  return box;
}

Gtk::Box* row(int spacing) {
  return Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, spacing);
}

// Given to samples that should show as enabled; the disabled ones get nullptr instead.
void noop() {}

// A list row as the settings-like screens have it: icon tile, text, toggle.
Gtk::Widget* listRow(const SvgGenImage& icon, const std::string& text, bool on, Named& named,
                     const std::string& name) {
  auto* box = Gtk::make_managed<GlassBox>(
      ui::Glass{16, 0, ui::Colour::white(0.08), ui::Colour::white(0.16)}, std::nullopt, 64);
  auto* r = row(12);
  r->set_margin_start(12);
  r->set_margin_end(12);
  r->pack_start(*icon.svg(24, 24, BoxFit::contain, ui::Colour::white(1)), Gtk::PACK_SHRINK);
  auto* label = makeLabel(text, TextStyle{15, 500, ui::Colour::white(1), std::nullopt});
  label->set_halign(Gtk::ALIGN_START);
  r->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
  auto* toggle = Gtk::make_managed<AppToggle>(on, nullptr);
  // Set after construction because the callback needs the toggle's own pointer. It writes the new
  // value back, so a click in the gallery changes the toggle.
  toggle->setOnChanged([toggle](bool v) { toggle->setValue(v); });
  r->pack_start(*toggle, Gtk::PACK_SHRINK);
  box->add(*r);
  // An empty name leaves the row unregistered; scrollPage names only its first row.
  if (!name.empty()) named[name] = toggle;
  return box;
}

// The samples called "pressed" are built like live ones. They look pressed only once showPage has
// found them by name and called simulatePress, so the names here and there must agree.
Gtk::Widget* controlsPage(Named& named) {
  auto* c = column(10);
  c->set_margin_top(24);
  c->pack_start(*caption("PrimaryButton: enabled, disabled, pressed"), Gtk::PACK_SHRINK);
  auto* p1 = Gtk::make_managed<PrimaryButton>("Connect", noop);
  auto* p2 = Gtk::make_managed<PrimaryButton>("Connect", nullptr);
  auto* p3 = Gtk::make_managed<PrimaryButton>("Connect", noop);
  named["primary.enabled"] = p1;
  named["primary.disabled"] = p2;
  named["primary.pressed"] = p3;
  for (auto* b : {p1, p2, p3}) c->pack_start(*b, Gtk::PACK_SHRINK);
  c->pack_start(*caption("SecondaryButton: enabled, disabled"), Gtk::PACK_SHRINK);
  auto* s1 = Gtk::make_managed<SecondaryButton>("Not now", noop);
  auto* s2 = Gtk::make_managed<SecondaryButton>("Not now", nullptr);
  named["secondary.enabled"] = s1;
  named["secondary.disabled"] = s2;
  c->pack_start(*s1, Gtk::PACK_SHRINK);
  c->pack_start(*s2, Gtk::PACK_SHRINK);

  c->pack_start(*caption("AppToggle: on, off, disabled, pressed"), Gtk::PACK_SHRINK);
  auto* tr = row(20);
  auto* t1 = Gtk::make_managed<AppToggle>(true, nullptr);
  t1->setOnChanged([t1](bool v) { t1->setValue(v); });
  auto* t2 = Gtk::make_managed<AppToggle>(false, nullptr);
  t2->setOnChanged([t2](bool v) { t2->setValue(v); });
  // The one toggle here that is never given a callback, which makes it the disabled sample.
  auto* t3 = Gtk::make_managed<AppToggle>(true, nullptr);
  auto* t4 = Gtk::make_managed<AppToggle>(false, nullptr);
  t4->setOnChanged([t4](bool v) { t4->setValue(v); });
  named["toggle.on"] = t1;
  named["toggle.off"] = t2;
  named["toggle.disabled"] = t3;
  named["toggle.pressed"] = t4;
  for (auto* t : {t1, t2, t3, t4}) tr->pack_start(*t, Gtk::PACK_SHRINK);
  c->pack_start(*tr, Gtk::PACK_SHRINK);

  c->pack_start(*caption("GlassIconButton: enabled, disabled, pressed; GlassIconTile"),
                Gtk::PACK_SHRINK);
  auto* gr = row(16);
  auto* g1 = Gtk::make_managed<GlassIconButton>(Assets::icSettings, noop);
  auto* g2 = Gtk::make_managed<GlassIconButton>(Assets::icShare, nullptr);
  auto* g3 = Gtk::make_managed<GlassIconButton>(Assets::icClose, noop);
  named["glass.enabled"] = g1;
  named["glass.disabled"] = g2;
  named["glass.pressed"] = g3;
  for (auto* g : {g1, g2, g3}) gr->pack_start(*g, Gtk::PACK_SHRINK);
  auto* tile = Gtk::make_managed<GlassIconTile>(
      Assets::icShieldCheck.svg(28, 28, BoxFit::contain, ui::Colour::white(1)));
  tile->set_margin_start(12);
  gr->pack_start(*tile, Gtk::PACK_SHRINK);
  c->pack_start(*gr, Gtk::PACK_SHRINK);

  c->pack_start(*caption("PressableScale with a highlight, pressed"), Gtk::PACK_SHRINK);
  auto* hl = Gtk::make_managed<PressableScale>(noop, PressableScale::kPressedScale,
                                               ui::Colour::white(0.16), 16);
  auto* hlLabel = makeLabel("Server list row", TextStyle{15, 500, ui::Colour::white(1), {}});
  hlLabel->set_margin_top(14);
  hlLabel->set_margin_bottom(14);
  hl->add(*hlLabel);
  named["highlight.pressed"] = hl;
  c->pack_start(*hl, Gtk::PACK_SHRINK);
  return c;
}

Gtk::Widget* picturesPage(Named& named) {
  auto* c = column(10);
  c->set_margin_top(24);
  c->pack_start(*caption("CountryFlagAvatar: \" de \", \"EUR\", \"\", jp, br, us"),
                Gtk::PACK_SHRINK);
  auto* fr = row(12);
  // The first three codes are awkward input on purpose: spaces around the code, three letters, and
  // nothing at all. Three plain codes follow for comparison.
  const char* codes[] = {" de ", "EUR", "", "jp", "br", "us"};
  int i = 0;
  for (const char* code : codes) {
    auto* a = Gtk::make_managed<CountryFlagAvatar>(code, 40);
    // Numbered in list order, so " de " is flag.0 and "us" is flag.5.
    named["flag." + std::to_string(i++)] = a;
    fr->pack_start(*a, Gtk::PACK_SHRINK);
  }
  c->pack_start(*fr, Gtk::PACK_SHRINK);

  c->pack_start(*caption("DirectionalFlip: back, arrow, chevron; AppLogo; SplashLogo"),
                Gtk::PACK_SHRINK);
  auto* dr = row(16);
  auto* flip = Gtk::make_managed<DirectionalFlip>(
      Assets::icBack.svg(24, 24, BoxFit::contain, ui::Colour::white(1)));
  named["flip.back"] = flip;
  dr->pack_start(*flip, Gtk::PACK_SHRINK);
  dr->pack_start(*Gtk::make_managed<DirectionalFlip>(
                     Assets::icArrowRight.svg(24, 24, BoxFit::contain, ui::Colour::white(1))),
                 Gtk::PACK_SHRINK);
  dr->pack_start(*Gtk::make_managed<DirectionalFlip>(
                     Assets::icChevronRight.svg(24, 24, BoxFit::contain, ui::Colour::white(1))),
                 Gtk::PACK_SHRINK);
  dr->pack_start(*Gtk::make_managed<AppLogo>(64, 16), Gtk::PACK_SHRINK);
  auto* splash = Gtk::make_managed<SplashLogo>();
  // Frozen even in an animated window, unlike the page background, which showPage freezes only
  // when animate_ is false.
  splash->freezeAt(1.0, 0.6);
  splash->set_margin_start(40);
  named["splash"] = splash;
  dr->pack_start(*splash, Gtk::PACK_SHRINK);
  c->pack_start(*dr, Gtk::PACK_SHRINK);

  c->pack_start(*caption("Icons"), Gtk::PACK_SHRINK);
  auto* grid = Gtk::make_managed<Gtk::Grid>();
  grid->set_row_spacing(10);
  grid->set_column_spacing(14);
  int n = 0;
  for (std::string_view path : Assets::all) {
    // Skipped assets do not advance n, so the grid has no holes.
    if (!path.starts_with("assets/ic_")) continue;
    const SvgGenImage icon(path);
    // Ten icons to a row: the thirteenth has n = 12 and lands in column 2, row 1.
    grid->attach(*icon.svg(28, 28), n % 10, n / 10);
    ++n;
  }
  c->pack_start(*grid, Gtk::PACK_SHRINK);
  c->pack_start(*caption("Illustrations"), Gtk::PACK_SHRINK);
  auto* ir = row(8);
  for (const SvgGenImage* ill :
       {&Assets::onboardingGlobe, &Assets::onboardingHeroStatic, &Assets::onboardingHeroStatic2,
        &Assets::onboardingHeroStatic3, &Assets::onboardingKey, &Assets::onboardingShield}) {
    ir->pack_start(*ill->svg(64, 64), Gtk::PACK_SHRINK);
  }
  c->pack_start(*ir, Gtk::PACK_SHRINK);
  auto* ir2 = row(8);
  ir2->pack_start(*Assets::toolBgGeo.svg(120, 72), Gtk::PACK_SHRINK);
  ir2->pack_start(*Assets::toolBgSpeed.svg(120, 72), Gtk::PACK_SHRINK);
  ir2->pack_start(*Assets::worldMap.svg(180, 106), Gtk::PACK_SHRINK);
  c->pack_start(*ir2, Gtk::PACK_SHRINK);
  return c;
}

// The keep list takes a share in the scroll controller made here, so the controller lives on after
// this function returns, at least until the next showPage call clears the list.
Gtk::Widget* fieldsPage(Named& named, std::vector<std::shared_ptr<ScrollController>>& keep) {
  auto* c = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 12);
  c->set_margin_top(8);
  auto* top = Gtk::make_managed<FeatureTopBar>(
      "Tools", [](std::optional<ScreenRect>) {}, noop);
  named["featureTopBar"] = top;
  c->pack_start(*top, Gtk::PACK_SHRINK);

  // Headers over a controller held at 20 pixels, so they show fully frosted.
  auto frosted = std::make_shared<ScrollController>();
  // The arguments are value, lower, upper, step, page step and page size, so 20 lies well within
  // the 0 to 900 that the value can take.
  frosted->attach(Gtk::Adjustment::create(20, 0, 1000, 1, 10, 100));
  keep.push_back(frosted);
  auto* h1 = Gtk::make_managed<BlurHeader>(std::string("Settings"), noop, frosted);
  named["blurHeader"] = h1;
  c->pack_start(*h1, Gtk::PACK_SHRINK);
  auto* bottom = makeLabel("Bottom part, 48 high", TextStyle{14, 400, ui::Colour::white(0.8), {}});
  // Neither title nor back callback this time, only the bottom widget with its height of 48, to
  // show the header's other form.
  auto* h2 = Gtk::make_managed<BlurHeader>(std::nullopt, nullptr, frosted, bottom, 48.0);
  named["blurHeader.bottom"] = h2;
  c->pack_start(*h2, Gtk::PACK_SHRINK);

  auto* fields = column(14);
  GlassTextFieldOptions empty;
  empty.label = "Email";
  empty.hint = "you@example.com";
  empty.keyboardType = Gtk::INPUT_PURPOSE_EMAIL;
  empty.inputAction = TextInputAction::next;
  auto* f1 = Gtk::make_managed<GlassTextField>(empty);
  named["field.empty"] = f1;
  // A copy of the first field's options, so the two fields differ only in the text set below.
  GlassTextFieldOptions filled = empty;
  auto* f2 = Gtk::make_managed<GlassTextField>(filled);
  f2->entry().set_text("alex@example.com");
  GlassTextFieldOptions secret;
  secret.label = "Password";
  secret.hint = "Password";
  secret.obscure = true;
  auto* eye = Gtk::make_managed<PressableScale>(noop);
  eye->add(*Assets::icEye.svg(22, 22, BoxFit::contain, ui::Colour::white(0.8)));
  // The eye must be in the options before f3 is built from them. Its callback is noop, so pressing
  // it does not reveal the password.
  secret.trailing = eye;
  auto* f3 = Gtk::make_managed<GlassTextField>(secret);
  f3->entry().set_text("correct horse");
  named["field.obscured"] = f3;
  for (auto* f : {f1, f2, f3}) fields->pack_start(*f, Gtk::PACK_SHRINK);
  c->pack_start(*fields, Gtk::PACK_SHRINK);
  return c;
}

// Serves the home page and, with home false, both scroll pages and the three alert pages. The
// plain form returns the scroll view itself; the home form wraps it in an overlay with a tab bar.
// Either way the view is registered as "tabScroll", which showPage needs for scrolling.
Gtk::Widget* scrollPage(Named& named, bool home) {
  auto* body = column(12);
  body->set_margin_top(8);
  body->set_margin_bottom(24);
  if (home) {
    // The home screen's look: a frosted connect disc, a status pill and category chips.
    auto* disc = Gtk::make_managed<GlassBox>(
        ui::Glass{100, 16, ui::Colour::white(0.24), ui::Colour::white(0.4)}, 200, 200);
    disc->setGlow(ui::Colour::fromArgb(0x553BE154), 20, 2);
    disc->add(*Assets::icPower.svg(84, 84, BoxFit::contain, ui::Colour::fromArgb(0xFF3BE154)));
    disc->set_halign(Gtk::ALIGN_CENTER);
    disc->set_margin_top(24);
    body->pack_start(*disc, Gtk::PACK_SHRINK);
    auto* pill = Gtk::make_managed<GlassBox>(
        ui::Glass{22, 16, ui::Colour::white(0.16), ui::Colour::white(0.4)}, 180, 44);
    pill->add(*makeLabel("Connected", TextStyle{15, 600, ui::Colour::white(1), {}}));
    pill->set_halign(Gtk::ALIGN_CENTER);
    body->pack_start(*pill, Gtk::PACK_SHRINK);
    auto* chips = row(8);
    for (const SvgGenImage* icon :
         {&Assets::icCatBasic, &Assets::icCatAi, &Assets::icCatStreaming, &Assets::icCatGaming}) {
      auto* chip = Gtk::make_managed<GlassBox>(
          ui::Glass{22, 12, ui::Colour::white(0.16), ui::Colour::white(0.4)}, 96, 44);
      chip->add(*icon->svg(20, 20, BoxFit::contain, ui::Colour::white(1)));
      chips->pack_start(*chip, Gtk::PACK_SHRINK);
    }
    body->pack_start(*chips, Gtk::PACK_SHRINK);
  }
  const SvgGenImage* icons[] = {&Assets::icKillSwitch, &Assets::icWifi,     &Assets::icGlobe,
                                &Assets::icLock,       &Assets::icDnsClean, &Assets::icNoLogs};
  const char* texts[] = {
      "Kill switch", "Auto-connect on Wi-Fi", "Multi Hop", "AES-256", "Clean DNS", "No logs"};
  // Twelve rows from six icons and texts, enough to give the page something to scroll. Rows 0, 3,
  // 6 and 9 are on, so row 6 repeats "Kill switch" in the same state as row 0.
  for (int i = 0; i < 12; ++i) {
    body->pack_start(
        *listRow(*icons[i % 6], texts[i % 6], i % 3 == 0, named, i == 0 ? "row.toggle" : ""),
        Gtk::PACK_SHRINK);
  }
  auto* header = Gtk::make_managed<FeatureTopBar>(
      home ? "Germany" : "Settings", [](std::optional<ScreenRect>) {}, noop);
  auto* page = Gtk::make_managed<TabScrollView>(header, body);
  named["tabScroll"] = page;
  // This is the address of a widget that belongs to the page, so it is valid only as long as the
  // page is.
  named["bar"] = &page->bar();
  if (!home) return page;

  // The bottom tab bar, frosted over the page.
  auto* stack = Gtk::make_managed<Gtk::Overlay>();
  // The page is the overlay's main child and fills it, so its rows pass beneath the tab bar when
  // scrolled.
  stack->add(*page);
  auto* tabs = Gtk::make_managed<GlassBox>(
      ui::Glass{0, 24, ui::Colour::white(0.16), ui::Colour::white(0.4)}, std::nullopt, 96);
  auto* tr = row(0);
  // Gives the four icons equal shares of the width.
  tr->set_homogeneous(true);
  for (const SvgGenImage* icon :
       {&Assets::icTabVpn, &Assets::icTabKillswitch, &Assets::icTabMultihop, &Assets::icTabTools}) {
    tr->pack_start(*icon->svg(28, 28, BoxFit::contain, ui::Colour::white(1)),
                   Gtk::PACK_EXPAND_WIDGET);
  }
  tabs->add(*tr);
  // Holds the bar at the bottom edge at its own height; the default alignment would stretch it
  // over the whole page.
  tabs->set_valign(Gtk::ALIGN_END);
  stack->add_overlay(*tabs);
  return stack;
}

}  // namespace

// The names must match the strings showPage compares with, and captureAll builds its file names
// from them.
std::vector<std::string> pageNames() {
  return {"controls", "pictures",      "fields", "scroll-0", "scroll-20",
          "alert",    "alert-stacked", "switch", "home"};
}

// The static makes the setup run once; later calls repeat the first answer, even if that was a
// failure.
bool initGtk() {
  static bool ok = [] {
    // Registers gtkmm's wrapper types, which a Gtk::Main object would otherwise do; it must happen
    // before any gtkmm widget is created.
    Gtk::Main::init_gtkmm_internals();
    // Reports a missing display as false, where gtk_init would end the process.
    return gtk_init_check(nullptr, nullptr) != 0;
  }();
  return ok;
}

GalleryWindow::GalleryWindow(bool animate) : animate_(animate) {
  set_default_size(kWidth, kHeight);
  // The minimum equals the default size and resizing is off, so pictures are laid out for the same
  // size each time.
  set_size_request(kWidth, kHeight);
  set_resizable(false);
  set_title("Kelbo components");
  add(root_);
  // Alerts are handed this window's own root, which is why showPage can clear them away along with
  // the page.
  setAlertOverlay(&root_);
  root_.show();
}

// Runs while root_ still exists, so the alert code is not left with a pointer to a destroyed
// member.
GalleryWindow::~GalleryWindow() { setAlertOverlay(nullptr); }

// An unknown name gives nullptr, and get() passes that on, as it also does for a widget of another
// type.
Gtk::Widget* GalleryWindow::named(const std::string& name) const {
  auto it = named_.find(name);
  return it == named_.end() ? nullptr : it->second;
}

// Works in a strict order: clear the old page, set the direction, build, show, let it draw, then
// apply the page's special state. Pointers obtained earlier from named() or get() are invalid
// after this call.
void GalleryWindow::showPage(const std::string& page, bool rtl) {
  // Take down what the previous page left: its screen and any alert above it.
  // Destroying a managed widget takes it out of its parent and deletes it.
  for (Gtk::Widget* child : root_.get_children()) gtk_widget_destroy(child->gobj());
  // The map still points at the widgets just destroyed, so it is emptied before settle runs the
  // loop again.
  named_.clear();
  settle(30);
  // Set before the builders run, so that anything reading the direction while it is constructed
  // gets the new one.
  Gtk::Widget::set_default_direction(rtl ? Gtk::TEXT_DIR_RTL : Gtk::TEXT_DIR_LTR);
  root_.set_direction(rtl ? Gtk::TEXT_DIR_RTL : Gtk::TEXT_DIR_LTR);

  // Static, so the controllers from fieldsPage outlast this call; they are let go only after the
  // widgets that used them have been destroyed.
  static std::vector<std::shared_ptr<ScrollController>> keep;
  keep.clear();
  Gtk::Widget* content = nullptr;
  // These pages show an alert over the plain scroll page, so the builder choice below treats them
  // like scroll-0.
  const bool alertPage = page == "alert" || page == "alert-stacked" || page == "switch";
  if (page == "controls") {
    content = controlsPage(named_);
  } else if (page == "pictures") {
    content = picturesPage(named_);
  } else if (page == "fields") {
    content = fieldsPage(named_, keep);
  } else if (page == "scroll-0" || page == "scroll-20" || alertPage) {
    content = scrollPage(named_, false);
  } else {
    // An unknown name also ends up here and gets the home content, but without the map, the home
    // background or the scrolling, which test for "home" itself.
    content = scrollPage(named_, true);
  }
  const AssetGenImage& image = page == "home" ? Assets::onboardingBg4 : Assets::onboardingBg2;
  Gtk::Widget* decoration = content;
  if (page == "home") {
    // The world map behind the home screen's content.
    auto* layers = Gtk::make_managed<Gtk::Overlay>();
    layers->add(*Assets::worldMap.svg(std::nullopt, std::nullopt, BoxFit::fill));
    layers->add_overlay(*content);
    decoration = layers;
  }
  auto* bg = Gtk::make_managed<AnimatedGradientBackground>(image, decoration);
  named_["background"] = bg;
  // Holds the background at one point of its animation, so it looks the same whenever the picture
  // is taken.
  if (!animate_) bg->freezeAt(0.3);
  root_.add(*bg);
  root_.show_all();
  // The page has to be laid out and drawn first; the scrolling, presses and alerts below then act
  // on widgets that have real sizes.
  settle(60);

  if (page == "scroll-20" || page == "home") {
    // Twenty pixels down, against scroll-0, which stays at the top; the pair shows the bar in both
    // states.
    if (auto* view = get<TabScrollView>("tabScroll")) view->controller()->jumpTo(20);
  }
  if (page == "controls") {
    for (const char* name :
         {"primary.pressed", "toggle.pressed", "glass.pressed", "highlight.pressed"}) {
      // A name that is missing or belongs to another type of widget is passed over silently.
      if (auto* p = get<PressableScale>(name)) p->simulatePress();
    }
  }
  if (page == "alert") {
    // The result is not waited for, because the alert has to stay open after showPage returns.
    toolkit::unawaited(
        showErrorAlert(*bg, std::nullopt, noop, std::string(kHomeConnectionErrorTag)));
  } else if (page == "alert-stacked") {
    AppAlertOptions o;
    o.icon = [] { return Assets::icWifi.svg(32, 32, BoxFit::contain, ui::Colour::white(1)); };
    o.secondaryLabel = "Cancel";
    o.stackActions = true;
    toolkit::unawaited(showAppAlert(*bg, "No Internet Connection",
                                    "Check your connection and try again.", "Try Again", o));
  } else if (page == "switch") {
    toolkit::unawaited(showSwitchServerDialog(*bg, {"de", "Germany"}, {"jp", "Japan"}));
  }
  // Has to follow the calls above, since it asks for the card of the alert they opened.
  if (alertPage) named_["alert.card"] = openAppAlertCard();
}

// Runs the main loop rather than sleeping, so drawing and animations go on meanwhile. The clock
// test ends it; the second argument is an upper limit one second later, so settle(400) aims at 400
// ms and is limited to 1400.
void GalleryWindow::settle(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  toolkit::runLoopUntil([&] { return std::chrono::steady_clock::now() >= until; },
                        std::chrono::milliseconds(ms + 1000));
}

// Reads the window's drawn pixels, so the page must have been shown and settled first. False means
// there was no window yet, the pixels could not be read, or the file was not saved.
bool GalleryWindow::capture(const std::filesystem::path& png) {
  // Null until the widget is realized, which show() brings about.
  auto window = get_window();
  if (!window) return false;
  GdkPixbuf* pixbuf =
      gdk_pixbuf_get_from_window(window->gobj(), 0, 0, window->get_width(), window->get_height());
  if (!pixbuf) return false;
  GError* error = nullptr;
  // The final nullptr ends the list of PNG options, which is empty here.
  const bool ok = gdk_pixbuf_save(pixbuf, png.c_str(), "png", &error, nullptr) != 0;
  if (error) g_error_free(error);
  g_object_unref(pixbuf);
  return ok;
}

// Nine pages in two directions make up to 18 files, such as home.png and home-rtl.png. The window
// is left on the last page, home in right-to-left.
std::vector<std::filesystem::path> captureAll(GalleryWindow& window,
                                              const std::filesystem::path& dir) {
  // A folder that already exists is fine; one that cannot be created throws.
  std::filesystem::create_directories(dir);
  std::vector<std::filesystem::path> written;
  for (bool rtl : {false, true}) {
    for (const std::string& page : pageNames()) {
      window.showPage(page, rtl);
      // Comes on top of the waits in showPage, giving presses and alerts started there time to
      // move on before the pixels are read.
      window.settle(400);
      const auto file = dir / (page + (rtl ? "-rtl" : "") + ".png");
      // A failed capture is left out and the loop goes on, so the caller learns of it only from a
      // shorter list.
      if (window.capture(file)) written.push_back(file);
    }
  }
  return written;
}

}  // namespace kelbo::gallery
