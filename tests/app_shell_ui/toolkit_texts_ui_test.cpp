// GTK's own texts follow the display language: the context menu that GTK opens on a text field,
// reached with a real right-click, after the language is chosen the way the language sheet
// chooses it. A language GTK has no catalog for keeps GTK's English and says so in the log.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <gtkmm/box.h>
#include <gtkmm/entry.h>
#include <gtkmm/menuitem.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelbo/core/localization/app_locale_cubit.h"
#include "kelbo/core/localization/locale_resolution.h"
#include "kelbo/presentation/router/app_router.h"
#include "kelbo/presentation/router/screen_registry.h"
#include "tests/app_shell_ui/app_window_fixture.h"
#include "tests/ui/gtk_input.h"

namespace kelbo::app {
namespace {

using namespace std::chrono_literals;

void CollectMenuItems(Gtk::Widget& w, std::vector<std::string>& out) {
  if (auto* item = dynamic_cast<Gtk::MenuItem*>(&w); item && item->get_visible()) {
    if (!item->get_label().empty()) out.push_back(item->get_label());
  }
  if (auto* c = dynamic_cast<Gtk::Container*>(&w)) {
    for (Gtk::Widget* child : c->get_children()) CollectMenuItems(*child, out);
  }
}

// The items of every menu on screen, in order.
std::vector<std::string> MenuItemsOnScreen() {
  std::vector<std::string> out;
  for (Gtk::Window* top : Gtk::Window::list_toplevels()) {
    if (top->get_mapped()) CollectMenuItems(*top, out);
  }
  return out;
}

class ToolkitTextsUi : public testing::AppWindowFixture {
 protected:
  void registerScreens() override {
    setPlatformLocalesForTesting([this] { return device; });
    registerScreen("/home", [this](const ScreenContext&) {
      auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
      entry = Gtk::make_managed<Gtk::Entry>();
      entry->set_text("some text");
      box->pack_start(*entry, Gtk::PACK_SHRINK);
      box->show_all();
      return box;
    });
  }
  void SetUp() override {
    AppWindowFixture::SetUp();
    app->router().go("/home");
    uitest::Settle(300ms);
  }
  void TearDown() override {
    AppWindowFixture::TearDown();
    setPlatformLocalesForTesting(nullptr);
  }

  // Right-clicks the text field and answers the labels of the menu GTK opens, then closes it.
  std::vector<std::string> contextMenu() {
    uitest::ClickCentre(*entry, 3, 400ms);
    auto items = MenuItemsOnScreen();
    uitest::PressKey(XK_Escape);
    return items;
  }
  int fallbackLines(const std::string& code) {
    int n = 0;
    for (const auto& l : lines) {
      if (l.starts_with("T4R-149: ") && l.find("\"" + code + "\"") != std::string::npos &&
          l.ends_with("— falling back to en")) {
        ++n;
      }
    }
    return n;
  }

  std::vector<Locale> device{Locale("en")};
  Gtk::Entry* entry = nullptr;
};

TEST_F(ToolkitTextsUi, TheTextFieldsMenuSpeaksTheChosenLanguageOrGtksEnglish) {
  struct Case {
    const char* name;
    std::optional<const char*> chosen;  // none: follow the device
    const char* deviceLanguage;
    const char* copy;   // the menu's copy item, with GTK's mnemonic mark
    int fallbackKinds;  // "T4R-149: " lines for the language
  };
  const Case cases[] = {
      {"German chosen", "de", "en", "_Kopieren", 0},
      {"French chosen", "fr", "en", "_Copier", 0},
      {"Simplified Chinese chosen", "zh", "en", "复制(_C)", 0},
      {"Serbian, as its catalog, in Latin script", "sr", "en", "_Kopiraj", 0},
      {"Maltese, which GTK lacks: GTK's English", "mt", "de", "_Copy", 3},
      {"English chosen on a German device", "en", "de", "_Copy", 0},
      {"following a French device", std::nullopt, "fr", "_Copier", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device = {Locale(c.deviceLanguage)};
    lines.clear();
    // What the language sheet does with a pick.
    auto locale = c.chosen ? std::optional<Locale>(Locale(*c.chosen)) : std::nullopt;
    getIt.get<AppLocaleCubit>()->setLocale(locale);
    uitest::Settle(100ms);
    const auto items = contextMenu();
    ASSERT_FALSE(items.empty()) << "no menu opened on the right-click";
    EXPECT_NE(std::find(items.begin(), items.end(), c.copy), items.end())
        << ::testing::PrintToString(items);
    EXPECT_EQ(fallbackLines(c.chosen ? *c.chosen : c.deviceLanguage), c.fallbackKinds)
        << ::testing::PrintToString(lines);
  }
}

}  // namespace
}  // namespace kelbo::app
