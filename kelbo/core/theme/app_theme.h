// The application's one theme: dark, with the colours below. The screens draw most of their
// own surfaces; the theme gives the page background, the default text colour and the toolkit's
// own controls (selections, carets) under the root.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kelbo::app {

// Opaque colours as 0xRRGGBB.
struct ColourScheme {
  std::uint32_t primary;
  std::uint32_t onPrimary;
  std::uint32_t secondary;
  std::uint32_t onSecondary;
  std::uint32_t error;
  std::uint32_t onError;
  std::uint32_t surface;
  std::uint32_t onSurface;
  std::uint32_t background;
  std::uint32_t onBackground;
};

struct ThemeData {
  bool dark;
  int designGeneration;  // the toolkit's third design generation
  std::uint32_t pageBackground;
  ColourScheme colours;
};

class AppTheme {
 public:
  static constexpr std::chrono::milliseconds kChangeAnimation{200};
  // The style class the root carries so that the theme applies beneath it.
  static constexpr const char* kStyleClass = "kelbo-app";

  static const ThemeData& dark();
};

// "#0B0F1A".
std::string cssColour(std::uint32_t rgb);
// The style sheet that puts `theme` on everything under the root's style class.
std::string themeCss(const ThemeData& theme);
// Installs the style sheet for the whole display and asks for the toolkit's dark variant.
// Needs a display; a second call replaces the first.
void applyAppTheme(const ThemeData& theme);

}  // namespace kelbo::app
