/*
 * Turns asset paths into files under one configured folder and draws them with cairo, either
 * straight into a context or through a small GTK widget. An SVG is parsed once, fitted into the
 * box, rasterised at the pixel size it will cover and then reused, while a PNG is decoded once and
 * scaled at each draw. Widgets hold only a painter that resolves the path when they draw, so the
 * folder must be set before the first draw. The caches are plain statics without locks, so calls
 * belong on one thread.
 */
#include "kelbo/presentation/widgets/assets.h"

#include <gtkmm/widget.h>
#include <librsvg/rsvg.h>

#include <cmath>
#include <map>
#include <memory>
#include <tuple>
#include <utility>

namespace kelbo::app {

namespace {

// A function-local static is built on first use, so it is ready even for code that runs during
// static initialisation.
std::string& assetsDirSlot() {
  static std::string dir;
  return dir;
}

// RsvgHandle is a reference-counted GObject, so the owning pointer gives up its reference instead
// of deleting.
struct RsvgDeleter {
  void operator()(RsvgHandle* h) const {
    if (h) g_object_unref(h);
  }
};
using RsvgPtr = std::unique_ptr<RsvgHandle, RsvgDeleter>;

// Parsed documents by file; a missing file is remembered as null so it is not retried per frame.
RsvgHandle* svgHandle(const std::string& file) {
  // Entries are never erased, so the raw pointer handed out is borrowed and stays valid while the
  // cache lives.
  static std::map<std::string, RsvgPtr> cache;
  auto it = cache.find(file);
  if (it != cache.end()) return it->second.get();
  GError* error = nullptr;
  RsvgHandle* h = rsvg_handle_new_from_file(file.c_str(), &error);
  if (error) g_error_free(error);
  return cache.emplace(file, RsvgPtr(h)).first->second.get();
}

// The document's own size (from its width/height or view box).
std::pair<double, double> svgSize(RsvgHandle* h) {
  double w = 0, hh = 0;
  // This returns false when width and height cannot be turned into pixels, for example when they
  // are percentages. The view box then supplies the proportions.
  if (!rsvg_handle_get_intrinsic_size_in_pixels(h, &w, &hh)) {
    gboolean hasW, hasH, hasViewBox;
    RsvgLength lw, lh;
    RsvgRectangle viewBox;
    rsvg_handle_get_intrinsic_dimensions(h, &hasW, &lw, &hasH, &lh, &hasViewBox, &viewBox);
    if (hasViewBox) {
      w = viewBox.width;
      hh = viewBox.height;
    }
  }
  // Without a usable size the picture counts as a 24 x 24 square. A zero size would make fitRect
  // return the whole box and ignore the requested fit.
  if (w <= 0 || hh <= 0) w = hh = 24;
  return {w, hh};
}

// Rasterised pictures by (file, device width, device height), drawn once each.
Cairo::RefPtr<Cairo::ImageSurface> svgRaster(const std::string& file, int w, int h) {
  static std::map<std::tuple<std::string, int, int>, Cairo::RefPtr<Cairo::ImageSurface>> cache;
  const auto key = std::make_tuple(file, w, h);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  RsvgHandle* handle = svgHandle(file);
  Cairo::RefPtr<Cairo::ImageSurface> img;
  // The side limit bounds memory: 8192 x 8192 pixels at 4 bytes each is already 256 MiB. A size
  // outside the range leaves img null, and that null is cached like a picture.
  if (handle && w > 0 && h > 0 && w <= 8192 && h <= 8192) {
    img = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, w, h);
    cairo_t* c = cairo_create(img->cobj());
    RsvgRectangle viewport{0, 0, static_cast<double>(w), static_cast<double>(h)};
    rsvg_handle_render_document(handle, c, &viewport, nullptr);
    cairo_destroy(c);
    // The drawing went through the C context, so pending work is flushed before the surface serves
    // as a source.
    img->flush();
  }
  cache.emplace(key, img);
  return img;
}

Cairo::RefPtr<Cairo::ImageSurface> pngSurface(const std::string& file) {
  static std::map<std::string, Cairo::RefPtr<Cairo::ImageSurface>> cache;
  auto it = cache.find(file);
  if (it != cache.end()) return it->second;
  Cairo::RefPtr<Cairo::ImageSurface> img;
  // Cairo does not return null on failure but a surface in an error state, so the status decides.
  cairo_surface_t* s = cairo_image_surface_create_from_png(file.c_str());
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    // The true says that the wrapper takes over the reference just created, so it is not released
    // here.
    img = Cairo::RefPtr<Cairo::ImageSurface>(new Cairo::ImageSurface(s, true));
  } else {
    cairo_surface_destroy(s);
  }
  cache.emplace(file, img);
  return img;
}

// A widget drawing one asset into its allocation.
class AssetPicture : public Gtk::Widget {
 public:
  using Painter = std::function<void(const Cairo::RefPtr<Cairo::Context>&, const ui::Rect&)>;
  AssetPicture(std::optional<double> width, std::optional<double> height, Painter painter)
      : width_(width), height_(height), painter_(std::move(painter)) {
    // Without a window of its own the widget draws on its parent's, and GTK needs no custom
    // realize code.
    set_has_window(false);
    // GTK takes whole pixels, and -1 leaves a side unrequested. A width of 18.5 requests 19, while
    // on_draw still uses 18.5 and starts at x = 0.25 in a 19 wide allocation.
    set_size_request(width ? static_cast<int>(std::lround(*width)) : -1,
                     height ? static_cast<int>(std::lround(*height)) : -1);
  }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const double w = get_allocated_width();
    const double h = get_allocated_height();
    // A picture with a size is centred in a larger allocation.
    const double pw = width_.value_or(w), ph = height_.value_or(h);
    // The origin is the allocation's own corner. A 24 x 24 picture in a 40 x 24 allocation gets x
    // = 8, y = 0; a side without a size fills the allocation.
    const ui::Rect box{(w - pw) / 2, (h - ph) / 2, pw, ph};
    cr->save();
    cr->rectangle(box.x, box.y, box.width, box.height);
    cr->clip();
    painter_(cr, box);
    cr->restore();
    // False lets the draw signal go on to other handlers.
    return false;
  }

 private:
  std::optional<double> width_, height_;
  Painter painter_;
};

}  // namespace

void setAssetsDir(std::string dir) { assetsDirSlot() = std::move(dir); }
const std::string& assetsDir() { return assetsDirSlot(); }

// With the folder "/x/assets", "assets/ic_back.svg" becomes "/x/assets/ic_back.svg". A path
// without the prefix is appended as it is.
std::string assetFilePath(std::string_view assetPath) {
  constexpr std::string_view prefix = "assets/";
  if (assetPath.starts_with(prefix)) assetPath.remove_prefix(prefix.size());
  // Asset paths are our own constants, but a path that climbs out of the folder is refused.
  if (assetPath.find("..") != std::string_view::npos) return {};
  return assetsDirSlot() + "/" + std::string(assetPath);
}

namespace ui {

Cairo::Filter filterFor(FilterQuality quality) {
  switch (quality) {
    case FilterQuality::none:
      return Cairo::FILTER_NEAREST;
    case FilterQuality::low:
      return Cairo::FILTER_FAST;
    case FilterQuality::medium:
      return Cairo::FILTER_GOOD;
    case FilterQuality::high:
      return Cairo::FILTER_BEST;
  }
  // Reached only by a value outside the enumerators.
  return Cairo::FILTER_GOOD;
}

// Contain takes the smaller scale and cover the larger. For a 24 x 24 picture in a 100 x 50 box at
// the origin, contain gives 50 x 50 at (25, 0), and cover gives 100 x 100 at (0, -25), which
// overflows the box.
Rect fitRect(double w, double h, const Rect& box, BoxFit fit) {
  if (w <= 0 || h <= 0 || fit == BoxFit::fill) return box;
  const double sx = box.width / w, sy = box.height / h;
  const double s = fit == BoxFit::contain ? std::min(sx, sy) : std::max(sx, sy);
  const double fw = w * s, fh = h * s;
  return Rect{box.x + (box.width - fw) / 2, box.y + (box.height - fh) / 2, fw, fh};
}

}  // namespace ui

namespace ui {

bool svgFileLoadable(const std::string& file) { return svgHandle(file) != nullptr; }

// Nothing is clipped here, so with cover the picture can reach past the box unless the caller has
// set a clip, as AssetPicture does.
bool paintSvgFile(const Cairo::RefPtr<Cairo::Context>& cr, const std::string& file, const Rect& box,
                  BoxFit fit, std::optional<Colour> colour) {
  RsvgHandle* handle = svgHandle(file);
  if (!handle) return false;
  const auto [iw, ih] = svgSize(handle);
  const Rect r = fitRect(iw, ih, box, fit);
  const double scale = deviceScale(cr);
  // Rounding gives whole pixels for the cache key: 24.3 units at scale 2 make 48.6, so 49 pixels.
  const int pw = static_cast<int>(std::lround(r.width * scale));
  const int ph = static_cast<int>(std::lround(r.height * scale));
  auto img = svgRaster(file, pw, ph);
  // A side rounded to zero also ends here, which keeps the divisions below from dividing by zero.
  if (!img) return false;
  cr->save();
  cr->translate(r.x, r.y);
  // Maps raster pixels back to user units, undoing both the device scale and the rounding.
  cr->scale(r.width / pw, r.height / ph);
  if (colour) {
    // A colour filter in "source in" mode: the colour where the picture is opaque.
    setColour(cr, *colour);
    cr->mask(img, 0, 0);
  } else {
    cr->set_source(img, 0, 0);
    cr->paint();
  }
  cr->restore();
  return true;
}

}  // namespace ui

// The answer comes from the parse cache, so a file that appears or vanishes after the first
// request does not change it.
bool SvgGenImage::loadable() const { return ui::svgFileLoadable(assetFilePath(path_)); }

void SvgGenImage::paint(const Cairo::RefPtr<Cairo::Context>& cr, const ui::Rect& box, BoxFit fit,
                        std::optional<ui::Colour> colour) const {
  ui::paintSvgFile(cr, assetFilePath(path_), box, fit, colour);
}

Gtk::Widget* SvgGenImage::svg(std::optional<double> width, std::optional<double> height, BoxFit fit,
                              std::optional<ui::Colour> colour) const {
  // The painter keeps a copy because the widget can outlive this accessor. The copy still only
  // views the path text, which must outlive the widget, as a string literal does.
  const SvgGenImage self = *this;
  // A managed widget belongs to the container it is added to.
  return Gtk::make_managed<AssetPicture>(
      width, height,
      [self, fit, colour](const Cairo::RefPtr<Cairo::Context>& cr, const ui::Rect& box) {
        self.paint(cr, box, fit, colour);
      });
}

Cairo::RefPtr<Cairo::ImageSurface> AssetGenImage::surface() const {
  return pngSurface(assetFilePath(path_));
}

void AssetGenImage::paint(const Cairo::RefPtr<Cairo::Context>& cr, const ui::Rect& box, BoxFit fit,
                          FilterQuality quality) const {
  auto img = surface();
  if (!img) return;
  const double iw = img->get_width(), ih = img->get_height();
  const ui::Rect r = ui::fitRect(iw, ih, box, fit);
  cr->save();
  // Cover can make the image larger than the box, so the overflow is cut off here, before the
  // scaling changes the coordinates.
  cr->rectangle(box.x, box.y, box.width, box.height);
  cr->clip();
  cr->translate(r.x, r.y);
  cr->scale(r.width / iw, r.height / ih);
  cr->set_source(img, 0, 0);
  // The filter belongs to the current source pattern, so it has to be set after set_source and
  // before paint.
  cairo_pattern_set_filter(cairo_get_source(cr->cobj()),
                           static_cast<cairo_filter_t>(ui::filterFor(quality)));
  cr->paint();
  cr->restore();
}

Gtk::Widget* AssetGenImage::image(FilterQuality quality, std::optional<double> width,
                                  std::optional<double> height) const {
  const AssetGenImage self = *this;
  return Gtk::make_managed<AssetPicture>(
      width, height, [self, quality](const Cairo::RefPtr<Cairo::Context>& cr, const ui::Rect& box) {
        self.paint(cr, box, BoxFit::cover, quality);
      });
}

// The size is fixed here and in the header: an extra entry fails to compile, while a missing one
// leaves an empty view at the end. A new member of Assets must be added here by hand.
const std::array<std::string_view, 63> Assets::all = {
    // clang-format off
    
"assets/app_icon.png",
    "assets/onboarding_bg.png",
    "assets/onboarding_bg_2.png",
    "assets/onboarding_bg_3.png",
    "assets/onboarding_bg_4.png",
    "assets/splash_bg.png",
    "assets/welcome_bg.png",
    "assets/ic_aes256.svg",
    "assets/ic_arrow_down.svg",
    "assets/ic_arrow_right.svg",
    "assets/ic_back.svg",
    "assets/ic_cat_ai.svg",
    "assets/ic_cat_basic.svg",
    "assets/ic_cat_business.svg",
    "assets/ic_cat_gaming.svg",
    "assets/ic_cat_streaming.svg",
    "assets/ic_chevron_right.svg",
    "assets/ic_close.svg",
    "assets/ic_countries.svg",
    "assets/ic_crown.svg",
    "assets/ic_danger.svg",
    "assets/ic_danger_circle.svg",
    "assets/ic_dns_clean.svg",
    "assets/ic_document.svg",
    "assets/ic_eye.svg",
    "assets/ic_eye_slash.svg",
    "assets/ic_global.svg",
    "assets/ic_globe.svg",
    "assets/ic_ip_hidden.svg",
    "assets/ic_kill_switch.svg",
    "assets/ic_letter.svg",
    "assets/ic_location_tick.svg",
    "assets/ic_lock.svg",
    "assets/ic_low_ping.svg",
    "assets/ic_no_logs.svg",
    "assets/ic_no_trackers.svg",
    "assets/ic_power.svg",
    "assets/ic_power_solid.svg",
    "assets/ic_restart.svg",
    "assets/ic_settings.svg",
    "assets/ic_share.svg",
    "assets/ic_shield_check.svg",
    "assets/ic_smartphone.svg",
    "assets/ic_speed.svg",
    "assets/ic_star.svg",
    "assets/ic_star_outline.svg",
    "assets/ic_streaming.svg",
    "assets/ic_tab_killswitch.svg",
    "assets/ic_tab_multihop.svg",
    "assets/ic_tab_tools.svg",
    "assets/ic_tab_vpn.svg",
    "assets/ic_tooltip_tail.svg",
    "assets/ic_trash.svg",
    "assets/ic_wifi.svg",
    "assets/onboarding_globe.svg",
    "assets/onboarding_hero_static.svg",
    "assets/onboarding_hero_static_2.svg",
    "assets/onboarding_hero_static_3.svg",
    "assets/onboarding_key.svg",
    "assets/onboarding_shield.svg",
    "assets/tool_bg_geo.svg",
    "assets/tool_bg_speed.svg",
    "assets/world_map.svg"
    // clang-format on
};

}  // namespace kelbo::app
