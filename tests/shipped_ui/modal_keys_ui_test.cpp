// Alerts and sheets hold the keyboard as they hold the pointer, on the shipped launcher with a
// real keyboard and pointer: the focus moves into them when they open, Tab and Shift+Tab go
// round their controls only, Escape and the back action close them as their cancel does,
// Return and Space act on the focused control, nothing behind them takes a key, and the focus
// returns to the control that opened them.
#include <gtest/gtest.h>

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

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

std::string Text(const std::string& code, const std::string& key) {
  static std::map<std::string, Json> loaded;
  auto it = loaded.find(code);
  if (it == loaded.end()) {
    std::ifstream in(fs::path(KELBO_TEST_CATALOGS) / (code + ".json"));
    it = loaded.emplace(code, Json::parse(in)).first;
  }
  return it->second.at(key).get<std::string>();
}

std::string Prefs(const std::string& locale) {
  std::string prefs = R"({"kelbo.privacy_accepted":true,"kelbo.onboarded":true)";
  if (!locale.empty()) prefs += R"(,"kelbo.app_locale":")" + locale + "\"";
  return prefs + "}";
}

// The router's page stack: the children of the first stack in the window.
std::size_t PageCount(const WidgetJson& windows) {
  auto stacks = FindWidgets(windows, HasType("gtkmm__GtkStack"));
  return stacks.empty() ? 0 : stacks.front()->at("children").size();
}

// The control (the innermost event box) that shows `text`.
std::function<bool(const WidgetJson&)> ControlWithText(const std::string& text) {
  return [text](const WidgetJson& n) {
    auto isControlWithText = [&](const WidgetJson& c) {
      return c["type"] == "gtkmm__GtkEventBox" &&
             !FindWidgets(c["children"], HasText(text)).empty();
    };
    if (!isControlWithText(n)) return false;
    for (const auto& child : n["children"]) {
      if (!FindWidgets(child, isControlWithText).empty()) return false;
    }
    return true;
  };
}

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

// One alert or sheet of the app, as a person meets it.
struct Layer {
  std::string name;
  std::string locale;  // the saved display language ("" for the device's)
  // Opens it from the settings page; `byKeyboard`: Tab to its row and press `key` there,
  // else a click on the row.
  std::string row;  // catalog key of the settings row that opens it
  // What shows only while it is open: its title's catalog key.
  std::string title;
  // The labels of its controls, every one a Tab stop; the first one starts with the focus.
  std::function<std::vector<std::string>(const std::string& code)> controls;
  // Catalog key of the action Escape must not take (the confirming button), or "".
  std::string confirm;
};

void PrintTo(const Layer& layer, std::ostream* os) { *os << layer.name; }

std::vector<std::string> LanguageNames(const std::string& code) {
  std::vector<std::string> names{Text(code, "settingsLanguageSystemDefault")};
  for (const char* n :
       {"English", "العربية", "עברית", "Español", "Français", "Nederlands", "Português",
        "Ελληνικά", "Suomi", "Slovenčina", "Slovenščina", "Polski", "Deutsch", "Čeština",
        "Hrvatski", "Eesti", "Lietuvių", "Latviešu", "Беларуская", "Українська", "Русский",
        "Română", "Italiano", "Български", "Magyar", "Norsk bokmål", "Svenska", "Dansk", "Srpski",
        "Македонски", "Shqip", "Català", "Íslenska", "Gaeilge", "Malti", "Қазақша", "Türkçe",
        "ქართული", "Հայերեն", "हिन्दी", "বাংলা", "தமிழ்", "한국어", "日本語", "Bahasa Indonesia",
        "Bahasa Melayu", "简体中文", "ไทย"}) {
    names.emplace_back(n);
  }
  return names;
}

const Layer kDeleteAlert{
    "delete_alert",
    "",
    "settingsDeleteData",
    "settingsDeleteTitle",
    [](const std::string& code) {
      // The cancelling button first: a stray Return never confirms the deletion.
      return std::vector<std::string>{Text(code, "alertCancel"),
                                      Text(code, "settingsDeleteConfirm")};
    },
    "settingsDeleteConfirm",
};

const Layer kLanguageSheet{
    "language_sheet",
    "",
    "settingsLanguage",
    "settingsLanguageSheetTitle",
    [](const std::string& code) { return LanguageNames(code); },
    "",
};

class ModalKeysUi : public ::testing::Test {
 protected:
  void TearDown() override {
    if (app_ && HasFailure()) {
      app_->Capture(std::string("failed_") +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
      std::cerr << "diagnostic log:\n" << app_->Log() << "launcher:\n" << app_->LauncherOutput();
    }
  }

  ShippedApp& app() { return *app_; }

  // The app at its settings page, in `code`.
  void OpenSettings(const std::string& locale) {
    code_ = locale.empty() ? "en" : locale;
    app_ = std::make_unique<ShippedApp>(Prefs(locale));
    app_->Start();
    WidgetJson tree;
    ASSERT_TRUE(app().WaitForShown(HasText(Text(code_, "homeSession")), 15s, tree));
    // No window manager here: the keyboard goes to the window under the pointer.
    app().screen().MovePointer(240, 2);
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
    ASSERT_TRUE(Shows(Text(code_, "settingsTitle"), 5s));
    app().screen().MovePointer(240, 2);
    std::this_thread::sleep_for(400ms);
  }

  bool Shows(const std::string& text, std::chrono::milliseconds timeout = 0ms) {
    WidgetJson tree;
    return app().WaitForShown(HasText(text), timeout, tree) != nullptr;
  }

  // The widget inside the window that has the keyboard focus.
  std::optional<WidgetJson> Focused() {
    const WidgetJson tree = app().Windows();
    for (const auto& window : tree) {
      auto hits = FindWidgets(window["children"],
                              [](const WidgetJson& n) { return n["hasFocus"].get<bool>(); });
      if (!hits.empty()) return *hits.front();
    }
    return std::nullopt;
  }
  std::string FocusedLabel() {
    auto f = Focused();
    return f ? Label(*f) : std::string("(nothing)");
  }

  void Key(unsigned long keysym, const std::vector<unsigned long>& modifiers = {}) {
    app().screen().PressKey(keysym, modifiers);
    std::this_thread::sleep_for(60ms);
  }

  // The focus ring along the control's edges, on screen.
  bool RingShows(const WidgetJson& control) {
    const Box b = BoxOf(control);
    const auto window = app().screen().GeometryOf(app().window());
    // Out of the window (scrolled away) shows no ring; the X server reads no pixel there.
    if (b.x < 0 || b.y < 0 || b.x + b.w > window.width || b.y + b.h > window.height) return false;
    int samples = 0, ring = 0;
    auto sample = [&](int x, int y) {
      ++samples;
      const auto p = app().screen().PixelAt(app().window(), x, y);
      if (p && std::abs(p->r - 0x5B) < 40 && std::abs(p->g - 0x7C) < 40 && p->b > 0xD0) ++ring;
    };
    for (int i = -2; i <= 2; ++i) {
      const int x = b.x + b.w / 2 + i * b.w / 40, y = b.y + b.h / 2 + i * b.h / 40;
      sample(x, b.y + 1);
      sample(x, b.y + b.h - 2);
      sample(b.x + 1, y);
      sample(b.x + b.w - 2, y);
    }
    return ring * 2 >= samples;
  }

  // Tabs to the settings row `key` (at most a few rounds of the page).
  bool TabToRow(const std::string& key) {
    const auto match = ControlWithText(Text(code_, key));
    for (int step = 0; step < 60; ++step) {
      Key(XK_Tab);
      const auto f = Focused();
      if (f && match(*f)) return true;
    }
    return false;
  }

  // Scrolls the page with the wheel until the row `key` is inside the window, then clicks it.
  void ClickRow(const std::string& key) {
    const auto match = ControlWithText(Text(code_, key));
    const int height = app().screen().GeometryOf(app().window()).height;
    for (int turn = 0; turn < 40; ++turn) {
      const WidgetJson tree = app().Windows();
      auto rows = FindWidgets(tree, [&](const WidgetJson& n) {
        return n["shown"].get<bool>() && n["w"].get<int>() > 0 && match(n);
      });
      ASSERT_EQ(rows.size(), 1u) << key;
      const WidgetJson* row = rows.front();
      const Box b = BoxOf(*row);
      if (b.y >= 80 && b.y + b.h <= height - 10) {
        const Point p = CentreOf(*row);
        app().screen().Click(p.x, p.y);
        return;
      }
      app().screen().Click(240, height / 2, b.y < 80 ? 4 : 5);
      std::this_thread::sleep_for(40ms);
    }
    FAIL() << key << " never scrolled into the window";
  }

  void ExpectOpen(const Layer& layer) {
    ASSERT_TRUE(Shows(Text(code_, layer.title), 5s)) << layer.name << " did not open";
    std::this_thread::sleep_for(450ms);  // its entrance
  }
  bool Closed(const Layer& layer) {
    return WaitFor([&] { return !Shows(Text(code_, layer.title)); }, 3s);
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
};

// Opened with a click (focus elsewhere) and with the keyboard: the focus moves in, Tab and
// Shift+Tab go round its controls and nothing else, Escape closes it without its confirming
// action, and the focus comes back to the row that opened it.
class EveryLayer : public ModalKeysUi, public ::testing::WithParamInterface<Layer> {};

TEST_P(EveryLayer, HoldsTheKeyboardWhileOpenAndGivesTheFocusBack) {
  const Layer& layer = GetParam();
  OpenSettings(layer.locale);
  const std::vector<std::string> controls = layer.controls(code_);
  const std::string opener = Text(code_, layer.row);
  const std::size_t pages = PageCount(app().Windows());

  // -- Opened with the pointer: the focus was on no control of the page.
  ClickRow(layer.row);
  app().screen().MovePointer(240, 2);
  ExpectOpen(layer);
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
  EXPECT_TRUE(Shows(Text(code_, layer.title))) << layer.name << " closed by a movement key";

  // Escape: closed as its cancel does, the settings page as it was, the focus on the opener.
  Key(XK_Escape);
  ASSERT_TRUE(Closed(layer)) << layer.name << ": Escape did not close it";
  EXPECT_EQ(PageCount(app().Windows()), pages);
  if (!layer.confirm.empty()) {
    EXPECT_TRUE(WaitFor([&] { return Shows(opener); }, 1s)) << "the confirmation ran";
  }
  EXPECT_TRUE(WaitFor([&] { return FocusedLabel().find(opener) != std::string::npos; }, 2s))
      << layer.name << ": focus after Escape on \"" << FocusedLabel() << "\"";

  // -- Opened with the keyboard (Return on its row), left with the back action.
  Key(XK_Return);
  ExpectOpen(layer);
  EXPECT_EQ(FocusInside(controls), controls.front()) << layer.name << ": focus on opening";
  Key(XK_Left, {XK_Alt_L});
  ASSERT_TRUE(Closed(layer)) << layer.name << ": the back action did not close it";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(PageCount(app().Windows()), pages) << "the back action left the page beneath";
  EXPECT_TRUE(WaitFor([&] { return FocusedLabel().find(opener) != std::string::npos; }, 2s))
      << layer.name << ": focus after back on \"" << FocusedLabel() << "\"";
}

INSTANTIATE_TEST_SUITE_P(Settings, EveryLayer, ::testing::Values(kDeleteAlert, kLanguageSheet),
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
  EXPECT_EQ(FocusedLabel(), Text(code_, "alertCancel"));
  const std::size_t output = Output().size();
  Key(XK_Return);
  ASSERT_TRUE(Closed(kDeleteAlert));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(PageCount(app().Windows()), 2u) << "something opened behind the alert";
  EXPECT_TRUE(Shows(Text(code_, "settingsDeleteData"))) << "the data was deleted";
  EXPECT_EQ(OpenedSince(output), "") << "a row behind the alert ran";
  // Space on Delete confirms: the one way through is the focused control.
  Key(XK_Return);
  ExpectOpen(kDeleteAlert);
  Key(XK_Tab);
  ASSERT_EQ(FocusedLabel(), Text(code_, "settingsDeleteConfirm"));
  Key(XK_space);
  ASSERT_TRUE(Closed(kDeleteAlert));
  EXPECT_TRUE(WaitFor([&] { return PageCount(app().Windows()) == 1; }, 10s))
      << "Delete did not run: the page stayed";
}

// What was measured on the language sheet, with a saved language near the end of the list:
// it opens with that language in view, marked and focused; Tab ×8 then Return picks the entry
// whose ring shows, and keys never reach "Share App" or "Email Support" behind it.
TEST_F(ModalKeysUi, TheLanguageSheetOpensAtTheLanguageInUseAndPicksWhatShowsFocus) {
  OpenSettings("zh");
  ASSERT_TRUE(TabToRow("settingsLanguage"));
  const std::size_t output = Output().size();
  Key(XK_Return);
  ExpectOpen(kLanguageSheet);
  app().Capture("language_sheet_opened_at_choice");
  {
    const WidgetJson tree = app().Windows();
    auto tiles = FindWidgets(tree, [](const WidgetJson& n) {
      return n["shown"].get<bool>() && ControlWithText("简体中文")(n) && Label(n) == "简体中文";
    });
    ASSERT_EQ(tiles.size(), 1u);
    auto scrollers = FindWidgets(tree, [](const WidgetJson& n) {
      return n["shown"].get<bool>() && n["type"] == "gtkmm__GtkScrolledWindow" &&
             !FindWidgets(n["children"], HasText("ไทย")).empty();
    });
    ASSERT_EQ(scrollers.size(), 1u);
    const Box tile = BoxOf(*tiles.front()), list = BoxOf(*scrollers.front());
    EXPECT_TRUE(tile.y >= list.y && tile.y + tile.h <= list.y + list.h)
        << "the language in use is out of view: tile at " << tile.y << ", list " << list.y
        << "+" << list.h;
    EXPECT_TRUE((*tiles.front())["hasFocus"].get<bool>()) << "focus on " << FocusedLabel();
    EXPECT_TRUE(RingShows(*tiles.front())) << "no ring on the language in use";
  }
  // Return and Space on the list never reach the rows behind it.
  const auto names = LanguageNames(code_);
  for (int i = 0; i < 8; ++i) Key(XK_Tab);
  const auto focused = Focused();
  ASSERT_TRUE(focused);
  const std::string picked = Label(*focused);
  ASSERT_NE(FocusInside(names).rfind("outside", 0), 0u);
  // From 简体中文, the 47th entry of the table, eight on round the 49 entries: Nederlands.
  EXPECT_EQ(picked, names[(47 + 8) % names.size()]);
  EXPECT_EQ(picked, "Nederlands");
  EXPECT_TRUE(RingShows(*focused)) << "\"" << picked << "\" has the focus but shows no ring";
  app().Capture("language_sheet_after_eight_tabs");
  Key(XK_Return);
  ASSERT_TRUE(Closed(kLanguageSheet));
  // The entry that showed the focus is the language now, and nothing behind the sheet ran.
  EXPECT_TRUE(Shows(Text("nl", "settingsTitle"), 5s)) << "the app is not in Nederlands";
  EXPECT_EQ(PageCount(app().Windows()), 2u) << "something opened behind the sheet";
  EXPECT_EQ(OpenedSince(output), "") << "a row behind the sheet ran";
}

}  // namespace
}  // namespace kelbo::uitest
