// Every text the application can show, in each of its 48 languages, laid out by a real label
// styled as the screens style theirs (the app's font family at each weight the screens use):
// a glyph that no installed font has is drawn as an empty box, and fails the test with the
// language, the key and the text. The fonts come from scripts/setup (and the package's
// recommendations); a language whose script lacks one shows up here first.
#include <gtest/gtest.h>
#include <pango/pango.h>

#include <gtkmm/label.h>

#include <array>
#include <map>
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
