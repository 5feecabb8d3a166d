// GTK's own texts (the text fields' context menu, the emoji chooser, tooltips of its buttons)
// in the display language. GTK takes them from gettext catalogs installed with it, and gettext
// follows the process, not the application: left alone they speak the desktop's language while
// every screen speaks the one the user chose.
//
// Where GTK has no catalog of a kind for the language, its texts of that kind stay English and
// one "T4R-149: " line per kind says so, each time the language is applied.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelbo::app {

// The kinds of GTK's own texts, one gettext catalog each.
struct ToolkitTextKind {
  const char* domain;       // the gettext domain
  const char* description;  // what the texts are, for the log line
};
const std::vector<ToolkitTextKind>& toolkitTextKinds();

// The gettext name of a display language: its code, except where GTK's catalogs are named by
// the script or country that the application's catalog is written for.
std::string gettextLanguageName(std::string_view languageCode);

// Makes GTK's texts follow `languageCode` (one of the display languages) from the next time
// GTK looks one up. English is GTK's own language and never falls back.
void applyToolkitTexts(std::string_view languageCode);

}  // namespace kelbo::app
