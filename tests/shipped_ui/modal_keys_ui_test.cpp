// Alerts and sheets hold the keyboard as they hold the pointer, on the shipped launcher with a
// real keyboard and pointer: the focus moves into them when they open, Tab and Shift+Tab go
// round their controls only, Escape and the back action close them as their cancel does,
// Return and Space act on the focused control, nothing behind them takes a key, and the focus
// returns to the control that opened them.
#include <gtest/gtest.h>

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "tests/shipped_ui/shipped_app.h"

namespace kelbo::uitest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

std::string Prefs(const std::string& locale) {
  std::string prefs = R"({"kelbo.privacy_accepted":true,"kelbo.onboarded":true)";
  if (!locale.empty()) prefs += R"(,"kelbo.app_locale":")" + locale + "\"";
  return prefs + "}";
}

std::size_t PageCount(const WidgetJson& windows) { return StackPages(windows).size(); }

std::string Label(const WidgetJson& control) {
  std::string all;
  for (const auto& t : TextsUnder(control, false)) all += (all.empty() ? "" : " ") + t;
  return all;
}

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
};
Box BoxOf(const WidgetJson& n) {
  return Box{n["x"].get<int>(), n["y"].get<int>(), n["w"].get<int>(), n["h"].get<int>()};
}

// The page a layer opens over.
enum class Page { home, settings, servers, serversConnected };

// The control that opens a layer, told apart on its page (`tree`: the whole window).
using Opener =
    std::function<bool(const WidgetJson& n, const WidgetJson& tree, const std::string& code)>;

// One alert or sheet of the app, as a person meets it.
struct Layer {
  std::string name;
  std::string locale;  // the saved display language ("" for the device's)
  Page page;
  Opener opener;
  // What shows only while it is open: its title's catalog key.
  std::string title;
  // The labels of its controls, every one a Tab stop; the first one starts with the focus.
  std::function<std::vector<std::string>(const std::string& code)> controls;
  // Opened by the daemon's answer to what the opener started: the dial it asked for fails.
  bool dialFails = false;
};

Opener SettingsRow(const std::string& key) {
  return [key](const WidgetJson& n, const WidgetJson&, const std::string& code) {
    return ControlWithText(CatalogText(code, key))(n);
  };
}

Opener ServerRow(const std::string& name) {
  return [name](const WidgetJson& n, const WidgetJson&, const std::string&) {
    return ControlWithText(name)(n);
  };
}

// The VPN tab's connect button, the largest control of the tab.
bool ConnectButton(const WidgetJson& n, const WidgetJson&, const std::string&) {
  return n["type"] == "gtkmm__GtkEventBox" && n["w"] == n["h"] && n["w"].get<int>() >= 150;
}

// The voice search's microphone: the control beside the server list's search field.
bool Microphone(const WidgetJson& n, const WidgetJson& tree, const std::string&) {
  if (n["type"] != "gtkmm__GtkEventBox" || !n["canFocus"].get<bool>()) return false;
  auto fields = FindWidgets(tree, [](const WidgetJson& e) {
    return e["shown"].get<bool>() &&
           e["type"].get<std::string>().find("Entry") != std::string::npos;
  });
  if (fields.size() != 1) return false;
  const Box field = BoxOf(*fields.front()), mic = BoxOf(n);
  return mic.x >= field.x + field.w && mic.y < field.y + field.h && field.y < mic.y + mic.h;
}

void PrintTo(const Layer& layer, std::ostream* os) { *os << layer.name; }

std::vector<std::string> LanguageNames(const std::string& code) {
  std::vector<std::string> names{CatalogText(code, "settingsLanguageSystemDefault")};
  for (const char* n : {"English",       "العربية",   "עברית",    "Español",    "Français",
                        "Nederlands",    "Português", "Ελληνικά", "Suomi",      "Slovenčina",
                        "Slovenščina",   "Polski",    "Deutsch",  "Čeština",    "Hrvatski",
                        "Eesti",         "Lietuvių",  "Latviešu", "Беларуская", "Українська",
                        "Русский",       "Română",    "Italiano", "Български",  "Magyar",
                        "Norsk bokmål",  "Svenska",   "Dansk",    "Srpski",     "Македонски",
                        "Shqip",         "Català",    "Íslenska", "Gaeilge",    "Malti",
                        "Қазақша",       "Türkçe",    "ქართული",  "Հայերեն",    "हिन्दी",
                        "বাংলা",         "தமிழ்",      "한국어",   "日本語",     "Bahasa Indonesia",
                        "Bahasa Melayu", "简体中文",  "ไทย"}) {
    names.emplace_back(n);
  }
  return names;
}

// The cancelling button first: a stray Return never confirms what an alert asks.
std::vector<std::string> CancelThen(const std::string& code, const std::string& confirm) {
  return {CatalogText(code, "alertCancel"), CatalogText(code, confirm)};
}

const Layer kDeleteAlert{
    "delete_alert",
    "",
    Page::settings,
    SettingsRow("settingsDeleteData"),
    "settingsDeleteTitle",
    [](const std::string& code) { return CancelThen(code, "settingsDeleteConfirm"); },
};

// Saved as the display language: 简体中文, the last but one entry, so that Tab runs over the
// end of the list and back to its start.
const Layer kLanguageSheet{
    "language_sheet",
    "zh",
    Page::settings,
    SettingsRow("settingsLanguage"),
    "settingsLanguageSheetTitle",
    [](const std::string& code) {
      // From the language in use, in the list's order, round to the entry before it.
      std::vector<std::string> names = LanguageNames(code);
      std::rotate(names.begin(), std::find(names.begin(), names.end(), "简体中文"), names.end());
      return names;
    },
};

// Asked while connected, before the tunnel moves to another server.
const Layer kSwitchServerDialog{
    "switch_server_dialog",
    "",
    Page::serversConnected,
    ServerRow("Japan"),
    "switchServerTitle",
    [](const std::string& code) { return CancelThen(code, "switchServerConfirm"); },
};

// The home screen's connection-error alert, opened when the daemon reports the dial failed:
// the focus goes back to the connect button whose tap started the dial.
const Layer kConnectionErrorAlert{
    "connection_error_alert",
    "",
    Page::home,
    ConnectButton,
    "alertErrorTitle",
    [](const std::string& code) { return CancelThen(code, "alertTryAgain"); },
    true,
};

// An alert with one button and no cancel: Escape closes it as a tap on its scrim does.
const Layer kVoiceErrorAlert{
    "voice_error_alert",
    "",
    Page::servers,
    Microphone,
    "alertErrorTitle",
    [](const std::string& code) { return std::vector<std::string>{CatalogText(code, "alertOk")}; },
};

class ModalKeysUi : public ::testing::Test {
 protected:
  void TearDown() override {
    if (app_ && HasFailure()) {
      std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
      std::replace(name.begin(), name.end(), '/', '_');
      app_->Capture("failed_" + name);
      std::cerr << "diagnostic log:\n" << app_->Log() << "launcher:\n" << app_->LauncherOutput();
    }
  }

  ShippedApp& app() { return *app_; }

  // The app at its home screen, in `locale`.
  void StartHome(const std::string& locale) {
    code_ = locale.empty() ? "en" : locale;
    app_ = std::make_unique<ShippedApp>(Prefs(locale));
    app_->Start();
    ASSERT_TRUE(Shows(CatalogText(code_, "homeSession"), 15s));
    // No window manager here: the keyboard goes to the window under the pointer.
    app().screen().MovePointer(240, 2);
  }

  void OpenPage(const Layer& layer) {
    switch (layer.page) {
      case Page::home:
        StartHome(layer.locale);
        return;
      case Page::settings:
        OpenSettings(layer.locale);
        return;
      case Page::serversConnected:
        StartHome(layer.locale);
        ASSERT_NO_FATAL_FAILURE(Connect());
        break;
      case Page::servers:
        StartHome(layer.locale);
        break;
    }
    // Connected, the home screen names its server at the top instead of listing them all.
    ASSERT_TRUE(app().ClickShown(ControlWithText(
        layer.page == Page::serversConnected ? "France" : CatalogText(code_, "homeAllServers"))));
    ASSERT_TRUE(Shows(CatalogText(code_, "serversTitle"), 5s));
    app().screen().MovePointer(240, 2);
    std::this_thread::sleep_for(400ms);
  }

  // After a tap on the connect button: the daemon takes the dial and reports it failed.
  void DialFails() {
    ASSERT_TRUE(WaitFor([&] { return app().daemon().callCount("connect") > dials_; }, 5s));
    dials_ = app().daemon().callCount("connect");
    const std::int64_t now = UnixNow();
    const std::string attempt = "attempt-" + std::to_string(dials_);
    app().daemon().notify({{"phase", "failed"},
                           {"updated_at", now},
                           {"attempt_id", attempt},
                           {"failure",
                            {{"outcome", "N_HANDSHAKE_TIMEOUT"},
                             {"stage", "handshake"},
                             {"text", "no answer"},
                             {"attempt_id", attempt}}}});
  }

  // Connected through the VPN tab's connect button, the largest control of the tab.
  void Connect() {
    ASSERT_TRUE(app().Connect());
    ASSERT_TRUE(Shows(CatalogText(code_, "homeStatusConnected"), 5s));
    app().screen().MovePointer(240, 2);
  }

  // The app at its settings page, in `locale`.
  void OpenSettings(const std::string& locale) {
    ASSERT_NO_FATAL_FAILURE(StartHome(locale));
    WidgetJson tree;
    const WidgetJson* gear = app().WaitForShown(
        [&](const WidgetJson& n) {
          return n["type"] == "gtkmm__GtkEventBox" && n["w"] == 44 && n["h"] == 44 &&
                 n["y"].get<int>() < 80 && n["x"].get<int>() > 380;
        },
        5s, tree);
    ASSERT_TRUE(gear) << "no settings button";
    const Point p = CentreOf(*gear);
    app().screen().Click(p.x, p.y);
    ASSERT_TRUE(WaitFor([&] { return PageCount(app().Windows()) == 2; }, 5s));
    ASSERT_TRUE(Shows(CatalogText(code_, "settingsTitle"), 5s));
    topClear_ = 80;  // the rows scroll under the page's header
    app().screen().MovePointer(240, 2);
    std::this_thread::sleep_for(400ms);
  }

  bool Shows(const std::string& text, std::chrono::milliseconds timeout = 0ms) {
    WidgetJson tree;
    return app().WaitForShown(HasText(text), timeout, tree) != nullptr;
  }

  std::optional<WidgetJson> Focused() { return app().Focused(); }
  std::string FocusedLabel() {
    auto f = Focused();
    return f ? Label(*f) : std::string("(nothing)");
  }

  void Key(unsigned long keysym, const std::vector<unsigned long>& modifiers = {}) {
    app().screen().PressKey(keysym, modifiers);
    std::this_thread::sleep_for(60ms);
  }

  bool RingShows(const WidgetJson& control) { return app().FocusRingShows(control); }

  // Tabs to the settings row `key` (at most a few rounds of the page).
  bool TabToRow(const std::string& key) {
    const auto match = ControlWithText(CatalogText(code_, key));
    for (int step = 0; step < 60; ++step) {
      Key(XK_Tab);
      const auto f = Focused();
      if (f && match(*f)) return true;
    }
    return false;
  }

  // Scrolls the page with the wheel until the row `key` is inside the window, then clicks it.
  void ClickRow(const std::string& key) { ClickOpener(SettingsRow(key)); }

  // The control `opener` finds, on screen now.
  std::optional<WidgetJson> FindOpener(const Opener& opener) {
    const WidgetJson tree = app().Windows();
    auto hits = FindWidgets(tree, [&](const WidgetJson& n) {
      return n["shown"].get<bool>() && n["w"].get<int>() > 0 && opener(n, tree, code_);
    });
    if (hits.size() != 1) return std::nullopt;
    return *hits.front();
  }
  bool FocusOn(const Opener& opener) {
    const WidgetJson tree = app().Windows();
    const auto f = Focused();
    return f && opener(*f, tree, code_);
  }

  // Scrolls the page with the wheel until the control is inside the window, then clicks it.
  void ClickOpener(const Opener& opener) {
    const int height = app().screen().GeometryOf(app().window()).height;
    for (int turn = 0; turn < 40; ++turn) {
      const auto found = FindOpener(opener);
      ASSERT_TRUE(found) << "no one control opens it";
      const WidgetJson* row = &*found;
      const Box b = BoxOf(*row);
      if (b.y >= topClear_ && b.y + b.h <= height - 10) {
        const Point p = CentreOf(*row);
        app().screen().Click(p.x, p.y);
        return;
      }
      app().screen().Click(240, height / 2, b.y < topClear_ ? 4 : 5);
      std::this_thread::sleep_for(40ms);
    }
    FAIL() << "its opener never scrolled into the window";
  }

  void ExpectOpen(const Layer& layer) {
    ASSERT_TRUE(Shows(CatalogText(code_, layer.title), 5s)) << layer.name << " did not open";
    std::this_thread::sleep_for(450ms);  // its entrance
  }
  bool Closed(const Layer& layer) {
    return WaitFor([&] { return !Shows(CatalogText(code_, layer.title)); }, 3s);
  }

  // The focused control is one of the layer's; its label, else why not.
  std::string FocusInside(const std::vector<std::string>& controls) {
    const std::string label = FocusedLabel();
    if (std::find(controls.begin(), controls.end(), label) == controls.end()) {
      return "outside: \"" + label + "\"";
    }
    return label;
  }

  // What the app has written so far, its diagnostic log and the launcher's output.
  std::string Output() { return app().Log() + "\n--\n" + app().LauncherOutput(); }
  // Lines written since `from` (a size of Output()) that tell of a page's action: a link, a
  // mail or a share opened, an account or its data touched.
  std::string OpenedSince(std::size_t from) {
    const std::string all = Output();
    std::string found;
    std::istringstream lines(all.substr(std::min(from, all.size())));
    for (std::string line; std::getline(lines, line);) {
      std::string lower = line;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (const char* word : {"http", "mailto", "share", "deletealldata", "logout"}) {
        if (lower.find(word) != std::string::npos) found += line + "\n";
      }
    }
    return found;
  }

  std::unique_ptr<ShippedApp> app_;
  std::string code_ = "en";
  int topClear_ = 0;  // what a header covers at the top of the page
  int dials_ = 0;     // connect calls the daemon has answered with a failure
};

// Opened with a click (focus elsewhere) and with the keyboard: the focus moves in, Tab and
// Shift+Tab go round its controls and nothing else, Escape closes it without its confirming
// action, and the focus comes back to the control that opened it.
class EveryLayer : public ModalKeysUi, public ::testing::WithParamInterface<Layer> {};

TEST_P(EveryLayer, HoldsTheKeyboardWhileOpenAndGivesTheFocusBack) {
  const Layer& layer = GetParam();
  ASSERT_NO_FATAL_FAILURE(OpenPage(layer));
  const std::vector<std::string> controls = layer.controls(code_);
  const std::size_t pages = PageCount(app().Windows());

  // -- Opened with the pointer: the focus was on no control of the page.
  ASSERT_NO_FATAL_FAILURE(ClickOpener(layer.opener));
  app().screen().MovePointer(240, 2);
  if (layer.dialFails) {
    ASSERT_NO_FATAL_FAILURE(DialFails());
  }
  ExpectOpen(layer);
  const int connects = app().daemon().callCount("connect");
  EXPECT_EQ(FocusInside(controls), controls.front()) << layer.name << ": focus on opening";

  // Tab round: every stop is one of its controls, and each of them is reached (for a long
  // list, as far as the round goes), then Shift+Tab comes back the same way.
  std::vector<std::string> forward;
  const std::size_t round = std::min<std::size_t>(controls.size() + 1, 12);
  for (std::size_t i = 0; i < round; ++i) {
    Key(XK_Tab);
    forward.push_back(FocusInside(controls));
    if (i == 0) {
      const auto f = Focused();
      ASSERT_TRUE(f);
      EXPECT_TRUE((*f)["hasVisibleFocus"].get<bool>() && RingShows(*f))
          << layer.name << ": no ring on \"" << forward.back() << "\"";
      app().Capture(layer.name + "_tab_focus");
    }
  }
  for (std::size_t i = 0; i < round; ++i) {
    const std::string expected = controls[(i + 1) % controls.size()];
    EXPECT_EQ(forward[i], expected) << layer.name << ": Tab " << i + 1;
  }
  for (std::size_t i = round; i-- > 0;) {
    const std::string before = i == 0 ? controls.front() : forward[i - 1];
    Key(XK_Tab, {XK_Shift_L});
    EXPECT_EQ(FocusInside(controls), before) << layer.name << ": Shift+Tab back from step " << i;
  }
  // Keys that act or move never reach the page behind.
  for (unsigned long k : {XK_Up, XK_Down, XK_Left, XK_Right, XK_Page_Down, XK_End}) {
    Key(k);
    EXPECT_NE(FocusInside(controls).rfind("outside", 0), 0u) << layer.name << ": key " << k;
  }
  Key(XK_Home);
  EXPECT_TRUE(Shows(CatalogText(code_, layer.title))) << layer.name << " closed by a movement key";

  // Escape: closed as its cancel does, the settings page as it was, the focus on the opener.
  Key(XK_Escape);
  ASSERT_TRUE(Closed(layer)) << layer.name << ": Escape did not close it";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(PageCount(app().Windows()), pages) << "Escape confirmed what it asked";
  EXPECT_EQ(app().daemon().callCount("connect"), connects) << "Escape confirmed the switch";
  EXPECT_TRUE(WaitFor([&] { return FocusOn(layer.opener); }, 2s))
      << layer.name << ": focus after Escape on \"" << FocusedLabel() << "\"";

  // -- Opened with the keyboard (Return on its opener), left with the back action.
  Key(XK_Return);
  if (layer.dialFails) {
    ASSERT_NO_FATAL_FAILURE(DialFails());
  }
  ExpectOpen(layer);
  const int redials = app().daemon().callCount("connect");
  EXPECT_EQ(FocusInside(controls), controls.front()) << layer.name << ": focus on opening";
  Key(XK_Left, {XK_Alt_L});
  ASSERT_TRUE(Closed(layer)) << layer.name << ": the back action did not close it";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(PageCount(app().Windows()), pages) << "the back action left the page beneath";
  EXPECT_EQ(app().daemon().callCount("connect"), redials) << "the back action confirmed it";
  EXPECT_TRUE(WaitFor([&] { return FocusOn(layer.opener); }, 2s))
      << layer.name << ": focus after back on \"" << FocusedLabel() << "\"";
}

INSTANTIATE_TEST_SUITE_P(App, EveryLayer,
                         ::testing::Values(kDeleteAlert, kLanguageSheet, kSwitchServerDialog,
                                           kConnectionErrorAlert, kVoiceErrorAlert),
                         [](const auto& info) { return info.param.name; });

// What was measured on the deletion alert: Tab walked the rows behind the scrim, and Return
// then opened "Rate Us" from behind. Now Tab stays on Cancel and Delete, and Return on Cancel
// closes the alert with nothing deleted and nothing behind it run.
TEST_F(ModalKeysUi, TheDeletionAlertTakesTabAndReturnItself) {
  OpenSettings("");
  ASSERT_TRUE(TabToRow("settingsDeleteData"));
  Key(XK_Return);
  ExpectOpen(kDeleteAlert);
  const auto controls = kDeleteAlert.controls(code_);
  for (int i = 0; i < 4; ++i) {
    Key(XK_Tab);
    EXPECT_NE(FocusInside(controls).rfind("outside", 0), 0u) << "Tab " << i + 1;
  }
  app().Capture("delete_alert_after_tabs");
  // Four Tabs round two buttons: back on Cancel.
  EXPECT_EQ(FocusedLabel(), CatalogText(code_, "alertCancel"));
  const std::size_t output = Output().size();
  Key(XK_Return);
  ASSERT_TRUE(Closed(kDeleteAlert));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(PageCount(app().Windows()), 2u) << "something opened behind the alert";
  EXPECT_TRUE(Shows(CatalogText(code_, "settingsDeleteData"))) << "the data was deleted";
  EXPECT_EQ(OpenedSince(output), "") << "a row behind the alert ran";
  // Space on Delete confirms: the one way through is the focused control.
  Key(XK_Return);
  ExpectOpen(kDeleteAlert);
  Key(XK_Tab);
  ASSERT_EQ(FocusedLabel(), CatalogText(code_, "settingsDeleteConfirm"));
  Key(XK_space);
  ASSERT_TRUE(Closed(kDeleteAlert));
  EXPECT_TRUE(WaitFor([&] { return PageCount(app().Windows()) == 1; }, 10s))
      << "Delete did not run: the page stayed";
}

// What was measured on the language sheet: it opened at its top with the language in use out
// of view, no entry showed the focus, and Tab ×8 then Return switched the language unseen. Now,
// with Magyar (the middle of the list) saved, it opens with Magyar in the middle of the list,
// marked and focused; Tab ×8 then Return picks the entry whose ring shows, and no key reaches
// "Share App" or "Email Support" behind it.
TEST_F(ModalKeysUi, TheLanguageSheetOpensAtTheLanguageInUseAndPicksWhatShowsFocus) {
  OpenSettings("hu");
  ASSERT_TRUE(TabToRow("settingsLanguage"));
  const std::size_t output = Output().size();
  Key(XK_Return);
  ExpectOpen(kLanguageSheet);
  app().Capture("language_sheet_opened_at_choice");
  {
    const WidgetJson tree = app().Windows();
    auto tiles = FindWidgets(tree, [](const WidgetJson& n) {
      return n["shown"].get<bool>() && ControlWithText("Magyar")(n) && Label(n) == "Magyar";
    });
    ASSERT_EQ(tiles.size(), 1u);
    auto scrollers = FindWidgets(tree, [](const WidgetJson& n) {
      return n["shown"].get<bool>() && n["type"] == "gtkmm__GtkScrolledWindow" &&
             !FindWidgets(n["children"], HasText("ไทย")).empty();
    });
    ASSERT_EQ(scrollers.size(), 1u);
    const Box tile = BoxOf(*tiles.front()), list = BoxOf(*scrollers.front());
    EXPECT_NEAR(tile.y + tile.h / 2, list.y + list.h / 2, tile.h)
        << "the language in use is not in the middle of the list: tile at " << tile.y << ", list "
        << list.y << "+" << list.h;
    EXPECT_TRUE((*tiles.front())["hasFocus"].get<bool>()) << "focus on " << FocusedLabel();
    EXPECT_TRUE(RingShows(*tiles.front())) << "no ring on the language in use";
  }
  const auto names = LanguageNames(code_);
  for (int i = 0; i < 8; ++i) Key(XK_Tab);
  const auto focused = Focused();
  ASSERT_TRUE(focused);
  const std::string picked = Label(*focused);
  ASSERT_NE(FocusInside(names).rfind("outside", 0), 0u);
  EXPECT_EQ(picked, "Íslenska") << "eight entries on from Magyar";
  EXPECT_TRUE(RingShows(*focused)) << "\"" << picked << "\" has the focus but shows no ring";
  app().Capture("language_sheet_after_eight_tabs");
  Key(XK_Return);
  ASSERT_TRUE(Closed(kLanguageSheet));
  // The entry that showed the focus is the language now, and nothing behind the sheet ran.
  EXPECT_TRUE(Shows(CatalogText("is", "settingsTitle"), 5s)) << "the app is not in Íslenska";
  EXPECT_EQ(PageCount(app().Windows()), 2u) << "something opened behind the sheet";
  EXPECT_EQ(OpenedSince(output), "") << "a row behind the sheet ran";
}

}  // namespace
}  // namespace kelbo::uitest
