// The application's image assets: typed accessors for the 63 files of the assets folder, the
// folder itself, and the drawing of SVG and raster assets (cached, so a frame never parses or
// rasterises an unchanged picture again).
#pragma once

#include <cairomm/context.h>
#include <cairomm/surface.h>
#include <gtkmm/widget.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "kelbo/presentation/widgets/frosted.h"
#include "kelbo/presentation/widgets/widget_math.h"

namespace kelbo::app {

enum class BoxFit { contain, cover, fill };
enum class FilterQuality { none, low, medium, high };

// The folder that holds the files named "assets/<name>" (the bundle's data/assets). Set once
// by the application's entry; tools and tests point it at the build's copy.
void setAssetsDir(std::string dir);
const std::string& assetsDir();
// The file behind an asset path such as "assets/ic_back.svg".
std::string assetFilePath(std::string_view assetPath);

class SvgGenImage {
 public:
  constexpr explicit SvgGenImage(std::string_view path) : path_(path) {}
  constexpr std::string_view path() const { return path_; }

  // A widget showing the picture, centred and clipped to its box (size request width x height
  // when given), fitted by `fit`, and painted in `colour` when a colour filter is given.
  Gtk::Widget* svg(std::optional<double> width = std::nullopt,
                   std::optional<double> height = std::nullopt, BoxFit fit = BoxFit::contain,
                   std::optional<ui::Colour> colour = std::nullopt) const;
  // Draws the picture into `box` of the current user space.
  void paint(const Cairo::RefPtr<Cairo::Context>& cr, const ui::Rect& box,
             BoxFit fit = BoxFit::contain, std::optional<ui::Colour> colour = std::nullopt) const;
  // False when the file is missing or unreadable (nothing is drawn then).
  bool loadable() const;

 private:
  std::string_view path_;
};

class AssetGenImage {
 public:
  constexpr explicit AssetGenImage(std::string_view path) : path_(path) {}
  constexpr std::string_view path() const { return path_; }

  // A widget showing the image with cover fit at the given size (when given).
  Gtk::Widget* image(FilterQuality quality = FilterQuality::medium,
                     std::optional<double> width = std::nullopt,
                     std::optional<double> height = std::nullopt) const;
  // The decoded image, or null when the file is missing or unreadable.
  Cairo::RefPtr<Cairo::ImageSurface> surface() const;
  void paint(const Cairo::RefPtr<Cairo::Context>& cr, const ui::Rect& box, BoxFit fit,
             FilterQuality quality) const;

 private:
  std::string_view path_;
};

struct Assets {
  // Raster images.
  static constexpr AssetGenImage appIcon{"assets/app_icon.png"};
  static constexpr AssetGenImage onboardingBg{"assets/onboarding_bg.png"};
  static constexpr AssetGenImage onboardingBg2{"assets/onboarding_bg_2.png"};
  static constexpr AssetGenImage onboardingBg3{"assets/onboarding_bg_3.png"};
  static constexpr AssetGenImage onboardingBg4{"assets/onboarding_bg_4.png"};
  static constexpr AssetGenImage splashBg{"assets/splash_bg.png"};
  static constexpr AssetGenImage welcomeBg{"assets/welcome_bg.png"};
  // Icons.
  static constexpr SvgGenImage icAes256{"assets/ic_aes256.svg"};
  static constexpr SvgGenImage icArrowDown{"assets/ic_arrow_down.svg"};
  static constexpr SvgGenImage icArrowRight{"assets/ic_arrow_right.svg"};
  static constexpr SvgGenImage icBack{"assets/ic_back.svg"};
  static constexpr SvgGenImage icCatAi{"assets/ic_cat_ai.svg"};
  static constexpr SvgGenImage icCatBasic{"assets/ic_cat_basic.svg"};
  static constexpr SvgGenImage icCatBusiness{"assets/ic_cat_business.svg"};
  static constexpr SvgGenImage icCatGaming{"assets/ic_cat_gaming.svg"};
  static constexpr SvgGenImage icCatStreaming{"assets/ic_cat_streaming.svg"};
  static constexpr SvgGenImage icChevronRight{"assets/ic_chevron_right.svg"};
  static constexpr SvgGenImage icClose{"assets/ic_close.svg"};
  static constexpr SvgGenImage icCountries{"assets/ic_countries.svg"};
  static constexpr SvgGenImage icCrown{"assets/ic_crown.svg"};
  static constexpr SvgGenImage icDanger{"assets/ic_danger.svg"};
  static constexpr SvgGenImage icDangerCircle{"assets/ic_danger_circle.svg"};
  static constexpr SvgGenImage icDnsClean{"assets/ic_dns_clean.svg"};
  static constexpr SvgGenImage icDocument{"assets/ic_document.svg"};
  static constexpr SvgGenImage icEye{"assets/ic_eye.svg"};
  static constexpr SvgGenImage icEyeSlash{"assets/ic_eye_slash.svg"};
  static constexpr SvgGenImage icGlobal{"assets/ic_global.svg"};
  static constexpr SvgGenImage icGlobe{"assets/ic_globe.svg"};
  static constexpr SvgGenImage icIpHidden{"assets/ic_ip_hidden.svg"};
  static constexpr SvgGenImage icKillSwitch{"assets/ic_kill_switch.svg"};
  static constexpr SvgGenImage icLetter{"assets/ic_letter.svg"};
  static constexpr SvgGenImage icLocationTick{"assets/ic_location_tick.svg"};
  static constexpr SvgGenImage icLock{"assets/ic_lock.svg"};
  static constexpr SvgGenImage icLowPing{"assets/ic_low_ping.svg"};
  static constexpr SvgGenImage icNoLogs{"assets/ic_no_logs.svg"};
  static constexpr SvgGenImage icNoTrackers{"assets/ic_no_trackers.svg"};
  static constexpr SvgGenImage icPower{"assets/ic_power.svg"};
  static constexpr SvgGenImage icPowerSolid{"assets/ic_power_solid.svg"};
  static constexpr SvgGenImage icRestart{"assets/ic_restart.svg"};
  static constexpr SvgGenImage icSettings{"assets/ic_settings.svg"};
  static constexpr SvgGenImage icShare{"assets/ic_share.svg"};
  static constexpr SvgGenImage icShieldCheck{"assets/ic_shield_check.svg"};
  static constexpr SvgGenImage icSmartphone{"assets/ic_smartphone.svg"};
  static constexpr SvgGenImage icSpeed{"assets/ic_speed.svg"};
  static constexpr SvgGenImage icStar{"assets/ic_star.svg"};
  static constexpr SvgGenImage icStarOutline{"assets/ic_star_outline.svg"};
  static constexpr SvgGenImage icStreaming{"assets/ic_streaming.svg"};
  static constexpr SvgGenImage icTabKillswitch{"assets/ic_tab_killswitch.svg"};
  static constexpr SvgGenImage icTabMultihop{"assets/ic_tab_multihop.svg"};
  static constexpr SvgGenImage icTabTools{"assets/ic_tab_tools.svg"};
  static constexpr SvgGenImage icTabVpn{"assets/ic_tab_vpn.svg"};
  static constexpr SvgGenImage icTooltipTail{"assets/ic_tooltip_tail.svg"};
  static constexpr SvgGenImage icTrash{"assets/ic_trash.svg"};
  static constexpr SvgGenImage icWifi{"assets/ic_wifi.svg"};
  // Illustrations.
  static constexpr SvgGenImage onboardingGlobe{"assets/onboarding_globe.svg"};
  static constexpr SvgGenImage onboardingHeroStatic{"assets/onboarding_hero_static.svg"};
  static constexpr SvgGenImage onboardingHeroStatic2{"assets/onboarding_hero_static_2.svg"};
  static constexpr SvgGenImage onboardingHeroStatic3{"assets/onboarding_hero_static_3.svg"};
  static constexpr SvgGenImage onboardingKey{"assets/onboarding_key.svg"};
  static constexpr SvgGenImage onboardingShield{"assets/onboarding_shield.svg"};
  static constexpr SvgGenImage toolBgGeo{"assets/tool_bg_geo.svg"};
  static constexpr SvgGenImage toolBgSpeed{"assets/tool_bg_speed.svg"};
  static constexpr SvgGenImage worldMap{"assets/world_map.svg"};
  // Every asset path, for checks of the bundle.
  static const std::array<std::string_view, 63> all;
};

namespace ui {
// Cairo's filter for a quality.
Cairo::Filter filterFor(FilterQuality quality);
// Where `content` (w x h) goes inside `box` under `fit`, centred.
Rect fitRect(double w, double h, const Rect& box, BoxFit fit);
// Draws the SVG file into `box` (parsed and rasterised once per size); false when the file
// cannot be read.
bool paintSvgFile(const Cairo::RefPtr<Cairo::Context>& cr, const std::string& file, const Rect& box,
                  BoxFit fit, std::optional<Colour> colour);
bool svgFileLoadable(const std::string& file);
}  // namespace ui

}  // namespace kelbo::app
