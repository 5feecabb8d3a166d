// Draws the application's raster artwork (the backgrounds and the app icon) into a folder:
//   kelbo_artwork kelbo/assets
// The output is committed; run it again only to change the artwork.
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Rgb {
  double r, g, b;
};
// Takes 0xRRGGBB and scales each byte to the 0 to 1 range cairo wants: 0x5B7CFA gives 91, 124 and
// 250 over 255, about 0.36, 0.49 and 0.98.
constexpr Rgb hex(unsigned v) {
  return Rgb{((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0};
}

struct Glow {
  double x, y, radius;  // in fractions of the width/height
  Rgb colour;
  double alpha;
};

struct Background {
  const char* name;
  Rgb top, bottom;
  std::vector<Glow> glows;
};

// Paints a vertical gradient, lays the glows over it in list order, then edits the pixels directly
// before saving, so the dither also covers the glows.
void drawBackground(const Background& bg, int w, int h, const std::string& dir) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_pattern_t* base = cairo_pattern_create_linear(0, 0, 0, h);
  cairo_pattern_add_color_stop_rgb(base, 0, bg.top.r, bg.top.g, bg.top.b);
  cairo_pattern_add_color_stop_rgb(base, 1, bg.bottom.r, bg.bottom.g, bg.bottom.b);
  cairo_set_source(cr, base);
  cairo_paint(cr);
  // The context holds its own reference to its source, so this gives up only the one from the
  // create call.
  cairo_pattern_destroy(base);
  for (const Glow& g : bg.glows) {
    // The radius scales with the width alone, which keeps the glow round. On 720 x 1280 the splash
    // glow is centred at (360, 537.6) with radius 648.
    const double cx = g.x * w, cy = g.y * h, r = g.radius * w;
    cairo_pattern_t* p = cairo_pattern_create_radial(cx, cy, 0, cx, cy, r);
    cairo_pattern_add_color_stop_rgba(p, 0, g.colour.r, g.colour.g, g.colour.b, g.alpha);
    // An alpha of 0.45 is down to 0.1575 here, where a straight fade would still have 0.2025, so
    // the light gathers near the centre.
    cairo_pattern_add_color_stop_rgba(p, 0.55, g.colour.r, g.colour.g, g.colour.b, g.alpha * 0.35);
    // The outer stop has zero alpha and extends past the radius, so painting the whole surface
    // leaves the rest unchanged.
    cairo_pattern_add_color_stop_rgba(p, 1, g.colour.r, g.colour.g, g.colour.b, 0);
    cairo_set_source(cr, p);
    cairo_paint(cr);
    cairo_pattern_destroy(p);
  }
  // A light ordered dither keeps the gradients from banding in 8-bit.
  cairo_surface_flush(s);
  // The flush above must come first, so that pending drawing has reached this memory.
  unsigned char* data = cairo_image_surface_get_data(s);
  // Rows are stepped by the stride in bytes, as cairo may pad them.
  const int stride = cairo_image_surface_get_stride(s);
  static const int bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<unsigned*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < w; ++x) {
      // The mask wraps the 4 x 4 table over the picture; eight of its cells are 8 or more, which
      // adds 1 to every other pixel in a checkerboard.
      const int d = bayer[y & 3][x & 3] >= 8 ? 1 : 0;
      unsigned px = row[x];
      unsigned out = 0;
      for (int c = 0; c < 3; ++c) {
        int v = static_cast<int>((px >> (8 * c)) & 0xFF) + d;
        // The clamp stops 255 + 1 from carrying into the next channel.
        out |= static_cast<unsigned>(v > 255 ? 255 : v) << (8 * c);
      }
      row[x] = out;
    }
  }
  // Cairo must be told that the pixels changed behind its back before it uses the surface again.
  cairo_surface_mark_dirty(s);
  const std::string file = dir + "/" + bg.name + ".png";
  if (cairo_surface_write_to_png(s, file.c_str()) != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "cannot write %s\n", file.c_str());
  }
  cairo_destroy(cr);
  cairo_surface_destroy(s);
}

// Only builds the closed outline, mirrored about cx; the caller fills or strokes it. The icon's
// 250 x 300 shield at top 104 spans x 131 to 381 and ends in a point at y 404.
void shieldPath(cairo_t* cr, double cx, double top, double width, double height) {
  const double hw = width / 2;
  cairo_move_to(cr, cx, top);
  cairo_line_to(cr, cx + hw, top + height * 0.14);
  cairo_line_to(cr, cx + hw, top + height * 0.45);
  cairo_curve_to(cr, cx + hw, top + height * 0.74, cx + hw * 0.45, top + height * 0.92, cx,
                 top + height);
  cairo_curve_to(cr, cx - hw * 0.45, top + height * 0.92, cx - hw, top + height * 0.74, cx - hw,
                 top + height * 0.45);
  cairo_line_to(cr, cx - hw, top + height * 0.14);
  cairo_close_path(cr);
}

void drawIcon(const std::string& dir) {
  const int n = 512;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, n, n);
  cairo_t* cr = cairo_create(s);
  cairo_pattern_t* bg = cairo_pattern_create_linear(0, 0, n, n);
  const Rgb a = hex(0x6F8DFF), b = hex(0x1A2570);
  cairo_pattern_add_color_stop_rgb(bg, 0, a.r, a.g, a.b);
  cairo_pattern_add_color_stop_rgb(bg, 1, b.r, b.g, b.b);
  cairo_set_source(cr, bg);
  cairo_paint(cr);
  cairo_pattern_destroy(bg);
  // A soft light in the upper left, then the shield with its keyhole.
  cairo_pattern_t* light = cairo_pattern_create_radial(150, 120, 0, 150, 120, 360);
  cairo_pattern_add_color_stop_rgba(light, 0, 1, 1, 1, 0.28);
  cairo_pattern_add_color_stop_rgba(light, 1, 1, 1, 1, 0);
  cairo_set_source(cr, light);
  cairo_paint(cr);
  cairo_pattern_destroy(light);
  shieldPath(cr, n / 2.0, 104, 250, 300);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.16);
  // Keeps the path, so the stroke below follows the same outline; a plain fill would clear it.
  cairo_fill_preserve(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, 22);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_stroke(cr);
  cairo_arc(cr, n / 2.0, 238, 34, 0, 2 * M_PI);
  cairo_fill(cr);
  // The slot starts at y 250, inside the circle that reaches down to 272, so the two white fills
  // join into one keyhole.
  cairo_move_to(cr, n / 2.0 - 18, 250);
  cairo_line_to(cr, n / 2.0 + 18, 250);
  cairo_line_to(cr, n / 2.0 + 26, 318);
  cairo_line_to(cr, n / 2.0 - 26, 318);
  cairo_close_path(cr);
  cairo_fill(cr);
  const std::string file = dir + "/app_icon.png";
  cairo_surface_write_to_png(s, file.c_str());
  cairo_destroy(cr);
  cairo_surface_destroy(s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kelbo_artwork <assets folder>\n");
    return 2;
  }
  const std::string dir = argv[1];
  const Rgb blue = hex(0x5B7CFA), cyan = hex(0x2FB8D8), violet = hex(0x6A4CF0), sky = hex(0x9CC3FF);
  // Each entry gives the file name, the top and bottom colours, then glows as x, y, radius, colour
  // and alpha. The folder must already exist.
  const std::vector<Background> backgrounds = {
      {"splash_bg", hex(0x0A1233), hex(0x03060F), {{0.5, 0.42, 0.9, blue, 0.45}}},
      {"welcome_bg",
       hex(0x0B1540),
       hex(0x040713),
       {{0.15, 0.2, 0.8, violet, 0.4}, {0.9, 0.75, 0.8, blue, 0.35}}},
      {"onboarding_bg", hex(0x0A1438), hex(0x03060F), {{0.5, 0.3, 0.95, blue, 0.5}}},
      {"onboarding_bg_2",
       hex(0x08123A),
       hex(0x02050E),
       {{0.85, 0.15, 0.85, cyan, 0.32}, {0.1, 0.8, 0.8, blue, 0.35}}},
      {"onboarding_bg_3",
       hex(0x0C1035),
       hex(0x03050F),
       {{0.2, 0.35, 0.9, violet, 0.38}, {0.8, 0.9, 0.7, sky, 0.18}}},
      {"onboarding_bg_4",
       hex(0x0A1640),
       hex(0x030712),
       {{0.75, 0.2, 0.9, blue, 0.42}, {0.15, 0.65, 0.85, cyan, 0.22}}},
  };
  for (const auto& bg : backgrounds) drawBackground(bg, 720, 1280, dir);
  drawIcon(dir);
  return 0;
}
