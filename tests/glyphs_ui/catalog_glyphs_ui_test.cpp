// Every text the application can show, in each of its 48 languages, laid out by a real label
// styled as the screens style theirs (the app's font family at each weight the screens use):
// a glyph that no installed font has is drawn as an empty box, and fails the test with the
// language, the key and the text. The fonts come from scripts/setup (and the package's
// recommendations); a language whose script lacks one shows up here first.
#include <gtest/gtest.h>
#include <pango/pango.h>

#include <gtkmm/label.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelbo/l10n/app_localizations.h"
#include "kelbo/l10n/supported_languages.h"
#include "kelbo/presentation/settings/language_sheet.h"
#include "kelbo/presentation/widgets/controls.h"
#include "tests/ui/gtk_session.h"

namespace kelbo::app {
namespace {

using l10n::MessageKey;

// The weights of the screens' text styles, the text field's and the onboarding's drawn titles
// (regular and bold). A script may have a font at one weight and none at another.
constexpr std::array<int, 5> kWeights = {400, 500, 600, 700, 800};

// Sample values for the templates' arguments, by argument name; counts are tried over every
// plural form the languages have.
const std::map<std::string, std::string, std::less<>> kSampleText = {
    {"link", "https://kelbo.example/i/7QX2"},
    {"query", "Zürich"},
    {"version", "2.4.0"},
    {"build", "318"},
    {"value", "93.4"},
    {"serverName", "Tokyo 2"},
    {"code", "N_HANDSHAKE_TIMEOUT"},
};
constexpr std::array<int64_t, 9> kSampleCounts = {0, 1, 2, 3, 5, 11, 21, 22, 101};

struct Shown {
  std::string key;
  std::string text;
};

// The texts of `key` as the screens can show them: the plain text, or the template filled in
// with the sample arguments (once per sample count when it takes a count).
std::vector<Shown> TextsOf(const AppLocalizations& catalog, MessageKey key) {
  const std::string name(l10n::MessageKeyName(key));
  const std::string& raw = catalog.text(key);
  const auto specs = l10n::MessageArgs(key);
  if (specs.empty()) return {{name, raw}};
  bool counted = false;
  for (const auto& spec : specs) counted = counted || spec.isInt;
  std::vector<Shown> out;
  const size_t rounds = counted ? kSampleCounts.size() : 1;
  for (size_t round = 0; round < rounds; ++round) {
    std::vector<l10n::MessageArg> args;
    for (const auto& spec : specs) {
      if (spec.isInt) {
        args.emplace_back(kSampleCounts[round]);
      } else {
        auto sample = kSampleText.find(spec.name);
        EXPECT_NE(sample, kSampleText.end()) << "no sample value for argument " << spec.name;
        args.emplace_back(sample == kSampleText.end() ? std::string_view("x")
                                                      : std::string_view(sample->second));
      }
    }
    out.push_back({name, l10n::FormatMessage(key, raw, args, catalog.catalogLocale())});
  }
  return out;
}

class CatalogGlyphs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(uitest::StartGtkOnVirtualDisplay(KELBO_TEST_ASSETS)); }

  // Glyphs the label's layout could not find in any font, at each weight.
  static std::vector<std::pair<int, int>> Unknown(const std::string& text) {
    std::vector<std::pair<int, int>> out;
    for (int weight : kWeights) {
      Gtk::Label label(text);
      TextStyle style;
      style.weight = weight;
      applyTextStyle(label, style);
      PangoLayout* layout = gtk_label_get_layout(label.gobj());
      if (int unknown = pango_layout_get_unknown_glyphs_count(layout); unknown > 0) {
        out.emplace_back(weight, unknown);
      }
    }
    return out;
  }

  static std::string Describe(const std::vector<std::pair<int, int>>& unknown) {
    std::string out;
    for (auto [weight, count] : unknown) {
      out += " weight " + std::to_string(weight) + ": " + std::to_string(count) + " missing;";
    }
    return out;
  }
};

TEST_F(CatalogGlyphs, EveryTextOfEveryLanguageHasItsGlyphs) {
  size_t laidOut = 0;
  for (std::string_view code : kSupportedLanguageCodes) {
    auto catalog = lookupAppLocalizations(Locale(std::string(code)));
    ASSERT_TRUE(catalog.has_value()) << code;
    // A language served by another's catalog would be checked in the wrong script.
    ASSERT_EQ((*catalog)->catalogLocale(), code);
    for (size_t k = 0; k < l10n::kMessageKeyCount; ++k) {
      for (const Shown& shown : TextsOf(**catalog, static_cast<MessageKey>(k))) {
        auto unknown = Unknown(shown.text);
        EXPECT_TRUE(unknown.empty()) << "language " << code << ", key " << shown.key << ": \""
                                     << shown.text << "\"" << Describe(unknown);
        ++laidOut;
      }
    }
  }
  EXPECT_GE(laidOut, kSupportedLanguageCodes.size() * l10n::kMessageKeyCount);
}

// Languages written without spaces between words: their lines break by their scripts' rules.
constexpr std::array<std::string_view, 3> kWithoutSpaces = {"ja", "th", "zh"};
// Widths the screens give their wrapped labels in the application's window, from a narrow
// card's column to a full-width paragraph.
constexpr std::array<int, 4> kWrapWidths = {140, 200, 280, 400};

bool IsWordSpace(gunichar c) { return c != 0x00A0 && g_unichar_isspace(c); }

// One line as wide as `text` needs, in the screens' text style.
int OneLineWidth(const std::string& text) {
  static std::map<std::string, int, std::less<>> known;
  if (auto it = known.find(text); it != known.end()) return it->second;
  Gtk::Label label(text);
  applyTextStyle(label, TextStyle{});
  int w = 0, h = 0;
  pango_layout_get_pixel_size(gtk_label_get_layout(label.gobj()), &w, &h);
  known.emplace(text, w);
  return w;
}

// A label styled and wrapping as the app's wrapped labels are, shown; `minimum` and `natural`
// are its preferred widths.
std::unique_ptr<Gtk::Label> WrappingLabel(const std::string& text, Pango::WrapMode mode,
                                          int& minimum, int& natural) {
  auto label = std::make_unique<Gtk::Label>(text);
  applyTextStyle(*label, TextStyle{});
  label->set_line_wrap(true);
  label->set_line_wrap_mode(mode);
  label->show();
  label->get_preferred_width(minimum, natural);
  return label;
}

// `text` in a wrapping label as a screen lays it out, given each of the widths in turn: where
// a line starts inside a word that would fit on a line of its own, shown as "befo|re" with the
// width.
std::vector<std::string> BreaksInsideWords(const std::string& text, Pango::WrapMode mode) {
  int minimum = 0, natural = 0;
  const std::unique_ptr<Gtk::Label> owned = WrappingLabel(text, mode, minimum, natural);
  Gtk::Label& label = *owned;
  std::vector<std::string> out;
  for (int width : kWrapWidths) {
    if (natural <= width) continue;
    int lowest = 0, height = 0;
    label.get_preferred_height_for_width(std::max(width, minimum), lowest, height);
    Gtk::Allocation area(0, 0, width, height);
    label.size_allocate(area);
    PangoLayout* layout = gtk_label_get_layout(label.gobj());
    const int lines = pango_layout_get_line_count(layout);
    for (int i = 1; i < lines; ++i) {
      const int at = pango_layout_get_line_readonly(layout, i)->start_index;
      const char* start = text.c_str();
      const char* here = start + at;
      if (IsWordSpace(g_utf8_get_char(g_utf8_prev_char(here)))) continue;
      const char* from = here;
      while (from > start && !IsWordSpace(g_utf8_get_char(g_utf8_prev_char(from)))) {
        from = g_utf8_prev_char(from);
      }
      const char* to = here;
      while (*to != 0 && !IsWordSpace(g_utf8_get_char(to))) to = g_utf8_next_char(to);
      if (OneLineWidth(std::string(from, to)) > width) continue;
      out.push_back(std::to_string(width) + " px: \"" + std::string(from, here) + "|" +
                    std::string(here, to) + "\"");
    }
  }
  return out;
}

// In every language that puts spaces between words, a wrapped text breaks only at a space,
// whatever width a screen gives it and in both of the screens' wrapping modes; a word alone
// wider than the line may break inside. Korean's syllables would otherwise break anywhere.
TEST_F(CatalogGlyphs, WrappedTextsBreakBetweenWordsInEveryLanguageWithSpaces) {
  for (std::string_view code : kSupportedLanguageCodes) {
    if (std::find(kWithoutSpaces.begin(), kWithoutSpaces.end(), code) != kWithoutSpaces.end()) {
      continue;
    }
    auto catalog = lookupAppLocalizations(Locale(std::string(code)));
    ASSERT_TRUE(catalog.has_value()) << code;
    for (size_t k = 0; k < l10n::kMessageKeyCount; ++k) {
      std::string lastText;
      for (const Shown& shown : TextsOf(**catalog, static_cast<MessageKey>(k))) {
        if (shown.text == lastText || shown.text.find(' ') == std::string::npos) continue;
        lastText = shown.text;
        for (Pango::WrapMode mode : {Pango::WRAP_WORD, Pango::WRAP_WORD_CHAR}) {
          const auto inside = BreaksInsideWords(shown.text, mode);
          std::string all;
          for (const auto& b : inside) all += "\n  " + b;
          EXPECT_TRUE(inside.empty())
              << "language " << code << ", key " << shown.key << ", broken inside a word at" << all;
        }
      }
    }
  }
}

// A word wider than the whole line still breaks inside it, in each wrapping mode and after the
// width changes, so that no line runs past the label's edge.
TEST_F(CatalogGlyphs, AWordWiderThanTheLineStillBreaksInside) {
  const std::string texts[] = {
      "\uAC00\uB098\uB2E4\uB77C\uB9C8\uBC14\uC0AC\uC544\uC790\uCC28\uCE74\uD0C0\uD30C"
      "\uD558\uAC00\uB098\uB2E4\uB77C \uB05D",  // 가나다라마바사아자차카타파하가나다라 끝
      "Datenschutzbestimmungsverordnungskommission ist lang",
      "kelbo-support-with-a-very-long-address@example.com",
  };
  for (const std::string& text : texts) {
    for (Pango::WrapMode mode : {Pango::WRAP_WORD, Pango::WRAP_WORD_CHAR}) {
      int minimum = 0, natural = 0;
      const std::unique_ptr<Gtk::Label> owned = WrappingLabel(text, mode, minimum, natural);
      Gtk::Label& label = *owned;
      for (int width : {300, 90, 120}) {
        SCOPED_TRACE(text + " at " + std::to_string(width) + " px");
        int lowest = 0, height = 0;
        label.get_preferred_height_for_width(width, lowest, height);
        Gtk::Allocation area(0, 0, width, height);
        label.size_allocate(area);
        PangoLayout* layout = gtk_label_get_layout(label.gobj());
        for (int i = 0; i < pango_layout_get_line_count(layout); ++i) {
          PangoRectangle ink, logical;
          pango_layout_line_get_pixel_extents(pango_layout_get_line_readonly(layout, i), &ink,
                                              &logical);
          EXPECT_LE(logical.width, width) << "line " << i;
        }
      }
    }
  }
}

// The language sheet lists every language by its own name, whatever the display language.
TEST_F(CatalogGlyphs, EveryLanguageNameInTheSheetHasItsGlyphs) {
  for (const LanguageOption& option : kLanguageOptions) {
    auto unknown = Unknown(std::string(option.name));
    EXPECT_TRUE(unknown.empty()) << "language sheet, " << option.code << ": \"" << option.name
                                 << "\"" << Describe(unknown);
  }
}

}  // namespace
}  // namespace kelbo::app
