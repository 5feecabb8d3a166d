#include "kelbo/core/localization/toolkit_texts.h"

#include <glib.h>
#include <libintl.h>

#include <clocale>
#include <cstring>
#include <filesystem>

#include "kelbo/core/localization/locale_resolution.h"
#include "kelbo/core/platform/shell_log.h"

namespace kelbo::app {
namespace {

// GTK binds its catalogs to its own folder; the others live where gettext looks by default.
constexpr const char* kDefaultLocaleDir = "/usr/share/locale";

bool hasCatalog(const char* domain, const std::string& language) {
  const char* bound = bindtextdomain(domain, nullptr);
  const std::filesystem::path dir = bound != nullptr ? bound : kDefaultLocaleDir;
  std::error_code ec;
  return std::filesystem::exists(dir / language / "LC_MESSAGES" / (std::string(domain) + ".mo"),
                                 ec);
}

// gettext ignores LANGUAGE while the messages locale is "C" or "POSIX" (a desktop started
// without LANG). C.UTF-8 keeps every text of the C locale and lets LANGUAGE choose. Only the
// messages category changes: numbers, dates and character classes stay as they were, so no
// decimal comma can reach a JSON text or a number parsed back.
void allowLanguageChoice() {
  const char* current = std::setlocale(LC_MESSAGES, nullptr);
  if (current != nullptr && std::strcmp(current, "C") != 0 && std::strcmp(current, "POSIX") != 0) {
    return;
  }
  std::setlocale(LC_MESSAGES, "C.UTF-8");
}

}  // namespace

const std::vector<ToolkitTextKind>& toolkitTextKinds() {
  static const std::vector<ToolkitTextKind> kinds = {
      {"gtk30", "widget texts"},
      {"gtk30-properties", "widget property texts"},
      {"glib20", "basic texts"},
  };
  return kinds;
}

std::string gettextLanguageName(std::string_view languageCode) {
  // The application's Chinese is Simplified and its Serbian Latin, as the language sheet names
  // them; GTK's plain "zh" does not exist and its plain "sr" is Cyrillic.
  if (languageCode == "zh") return "zh_CN";
  if (languageCode == "sr") return "sr@latin";
  return std::string(languageCode);
}

void applyToolkitTexts(std::string_view languageCode) {
  const std::string language = gettextLanguageName(languageCode);
  // The device's languages are read before LANGUAGE becomes the application's.
  static_cast<void>(platformLocales());
  allowLanguageChoice();
  // The whole process takes the language, GLib's and GTK's texts alike; the application runs in
  // this one process, so nothing else is spoken to in another language.
  g_setenv("LANGUAGE", language.c_str(), TRUE);
  // gettext keeps what it has translated until a catalog setting changes: re-setting the text
  // domain tells it to look again under the new LANGUAGE.
  textdomain(textdomain(nullptr));
  if (languageCode == "en") return;
  for (const auto& kind : toolkitTextKinds()) {
    if (hasCatalog(kind.domain, language)) continue;
    shellLog(std::string("T4R-149: GTK gettext catalog ") + kind.domain + " (" + kind.description +
             ") lacks \"" + std::string(languageCode) + "\" — falling back to en");
  }
}

}  // namespace kelbo::app
