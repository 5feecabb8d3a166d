/*
 * Holds a fixed dark palette, turns it into a style sheet and installs that sheet on the default
 * screen. themeCss formats the colours through cssColour, and applyAppTheme loads the resulting
 * text into a GTK provider that it keeps between calls, so that a later call can take the earlier
 * sheet off first.
 */
#include "kelbo/core/theme/app_theme.h"

#include <fmt/format.h>
#include <gtk/gtk.h>

namespace kelbo::app {

const ThemeData& AppTheme::dark() {
  static const ThemeData theme{
      .dark = true,
      .designGeneration = 3,
      .pageBackground = 0x0B0F1A,
      .colours =
          {
              .primary = 0x5B7CFA,
              .onPrimary = 0x000000,
              .secondary = 0x03DAC6,
              .onSecondary = 0x000000,
              .error = 0xFF5C5C,
              .onError = 0x000000,
              .surface = 0x161B2B,
              .onSurface = 0xFFFFFF,
              .background = 0x121212,
              .onBackground = 0xFFFFFF,
          },
  };
  return theme;
}

// The mask drops anything above the low 24 bits, which would otherwise lengthen the text, and the
// zero padding keeps six digits: 0x03DAC6 gives "#03DAC6".
std::string cssColour(std::uint32_t rgb) { return fmt::format("#{:06X}", rgb & 0xFFFFFF); }

std::string themeCss(const ThemeData& theme) {
  const auto& c = theme.colours;
  const std::string root = std::string(".") + AppTheme::kStyleClass;
  // Doubled braces come out as the single braces of CSS.
  return fmt::format(
      "{0} {{ background-color: {1}; color: {2}; }}\n"
      "{0} selection {{ background-color: {3}; color: {4}; }}\n"
      "{0} entry {{ caret-color: {3}; }}\n"
      "{0} .error {{ color: {5}; }}\n",
      root, cssColour(theme.pageBackground), cssColour(c.onSurface), cssColour(c.primary),
      cssColour(c.onPrimary), cssColour(c.error));
}

void applyAppTheme(const ThemeData& theme) {
  GdkScreen* screen = gdk_screen_get_default();
  // Without a screen nothing is installed and the kept provider stays as it was.
  if (!screen) return;
  static GtkCssProvider* provider = nullptr;
  if (provider) {
    // The old provider must leave the screen before our own reference to it is dropped.
    gtk_style_context_remove_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider));
    g_object_unref(provider);
  }
  provider = gtk_css_provider_new();
  const std::string css = themeCss(theme);
  gtk_css_provider_load_from_data(provider, css.c_str(), static_cast<gssize>(css.size()), nullptr);
  gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  if (GtkSettings* settings = gtk_settings_get_for_screen(screen)) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", theme.dark ? TRUE : FALSE, nullptr);
  }
}

}  // namespace kelbo::app
