#include "kelbo/presentation/widgets/frosted.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kelbo::app::ui {

void roundedRectPath(const Cairo::RefPtr<Cairo::Context>& cr, const Rect& r, double radius) {
  const double rad = std::max(0.0, std::min({radius, r.width / 2, r.height / 2}));
  cr->begin_new_sub_path();
  if (rad <= 0) {
    cr->rectangle(r.x, r.y, r.width, r.height);
    return;
  }
  const double x0 = r.x, y0 = r.y, x1 = r.x + r.width, y1 = r.y + r.height;
  cr->arc(x1 - rad, y0 + rad, rad, -M_PI / 2, 0);
  cr->arc(x1 - rad, y1 - rad, rad, 0, M_PI / 2);
  cr->arc(x0 + rad, y1 - rad, rad, M_PI / 2, M_PI);
  cr->arc(x0 + rad, y0 + rad, rad, M_PI, 3 * M_PI / 2);
  cr->close_path();
}

void setColour(const Cairo::RefPtr<Cairo::Context>& cr, const Colour& c) {
  cr->set_source_rgba(c.r, c.g, c.b, c.a);
}

namespace {

// Box widths whose three passes approximate a Gaussian of sigma.
std::array<int, 3> boxesForSigma(double sigma) {
  constexpr int n = 3;
  const double ideal = std::sqrt(12 * sigma * sigma / n + 1);
  int wl = static_cast<int>(std::floor(ideal));
  if (wl % 2 == 0) --wl;
  const int wu = wl + 2;
  const double mIdeal = (12 * sigma * sigma - n * wl * wl - 4 * n * wl - 3 * n) / (-4.0 * wl - 4);
  const int m = static_cast<int>(std::lround(mIdeal));
  std::array<int, 3> sizes{};
  for (int i = 0; i < n; ++i) sizes[i] = i < m ? wl : wu;
  return sizes;
}

// One running-sum box pass over `count` pixels spaced `stride` apart, edges repeated.
void boxLine(std::uint32_t* px, int count, int stride, int radius, std::vector<std::uint32_t>& tmp) {
  if (radius <= 0 || count <= 1) return;
  tmp.resize(count);
  for (int i = 0; i < count; ++i) tmp[i] = px[static_cast<std::ptrdiff_t>(i) * stride];
  const int width = 2 * radius + 1;
  std::uint32_t sum[4] = {0, 0, 0, 0};
  auto at = [&](int i) { return tmp[std::clamp(i, 0, count - 1)]; };
  for (int i = -radius; i <= radius; ++i) {
    const std::uint32_t p = at(i);
    for (int c = 0; c < 4; ++c) sum[c] += (p >> (8 * c)) & 0xFF;
  }
  for (int i = 0; i < count; ++i) {
    std::uint32_t out = 0;
    for (int c = 0; c < 4; ++c) out |= ((sum[c] + width / 2) / width) << (8 * c);
    px[static_cast<std::ptrdiff_t>(i) * stride] = out;
    const std::uint32_t add = at(i + radius + 1);
    const std::uint32_t sub = at(i - radius);
    for (int c = 0; c < 4; ++c) sum[c] += ((add >> (8 * c)) & 0xFF) - ((sub >> (8 * c)) & 0xFF);
  }
}

}  // namespace

void blurImage(const Cairo::RefPtr<Cairo::ImageSurface>& image, double sigma) {
  if (!image || sigma < 0.5) return;
  image->flush();
  const int w = image->get_width();
  const int h = image->get_height();
  const int stride = image->get_stride() / 4;
  auto* data = reinterpret_cast<std::uint32_t*>(image->get_data());
  std::vector<std::uint32_t> tmp;
  for (int box : boxesForSigma(sigma)) {
    const int r = (box - 1) / 2;
    for (int y = 0; y < h; ++y) boxLine(data + static_cast<std::ptrdiff_t>(y) * stride, w, 1, r, tmp);
    for (int x = 0; x < w; ++x) boxLine(data + x, h, stride, r, tmp);
  }
  image->mark_dirty();
}

void paintBackdropBlur(const Cairo::RefPtr<Cairo::Context>& cr, const Rect& shape, double radius,
                       double sigma) {
  if (sigma <= 0.01 || shape.width <= 0 || shape.height <= 0) return;
  cairo_t* c = cr->cobj();
  cairo_surface_t* target = cairo_get_target(c);
  if (!target || cairo_surface_status(target) != CAIRO_STATUS_SUCCESS) return;

  // The shape's box in device space (any scale or mirror of the user space included).
  double xs[4] = {shape.x, shape.x + shape.width, shape.x, shape.x + shape.width};
  double ys[4] = {shape.y, shape.y, shape.y + shape.height, shape.y + shape.height};
  double dx0 = 1e9, dy0 = 1e9, dx1 = -1e9, dy1 = -1e9;
  for (int i = 0; i < 4; ++i) {
    cairo_user_to_device(c, &xs[i], &ys[i]);
    dx0 = std::min(dx0, xs[i]);
    dy0 = std::min(dy0, ys[i]);
    dx1 = std::max(dx1, xs[i]);
    dy1 = std::max(dy1, ys[i]);
  }
  // How much the user space is scaled, to blur in device pixels.
  double ux = 1, uy = 0;
  cairo_user_to_device_distance(c, &ux, &uy);
  const double deviceSigma = sigma * std::hypot(ux, uy);

  // Pixels up to three sigmas around the shape feed its blur, but only those inside the clip
  // were painted in this frame.
  double cx0, cy0, cx1, cy1;
  cairo_clip_extents(c, &cx0, &cy0, &cx1, &cy1);
  double cxs[4] = {cx0, cx1, cx0, cx1};
  double cys[4] = {cy0, cy0, cy1, cy1};
  double kx0 = 1e9, ky0 = 1e9, kx1 = -1e9, ky1 = -1e9;
  for (int i = 0; i < 4; ++i) {
    cairo_user_to_device(c, &cxs[i], &cys[i]);
    kx0 = std::min(kx0, cxs[i]);
    ky0 = std::min(ky0, cys[i]);
    kx1 = std::max(kx1, cxs[i]);
    ky1 = std::max(ky1, cys[i]);
  }
  const double margin = std::ceil(3 * deviceSigma);
  const int sx0 = static_cast<int>(std::floor(std::max(dx0 - margin, kx0)));
  const int sy0 = static_cast<int>(std::floor(std::max(dy0 - margin, ky0)));
  const int sx1 = static_cast<int>(std::ceil(std::min(dx1 + margin, kx1)));
  const int sy1 = static_cast<int>(std::ceil(std::min(dy1 + margin, ky1)));
  if (sx1 <= sx0 || sy1 <= sy0) return;

  // Large blurs lose nothing when done at a lower resolution, and cost a fraction.
  const int factor = deviceSigma >= 12 ? 4 : deviceSigma >= 4 ? 2 : 1;
  const int sw = (sx1 - sx0 + factor - 1) / factor;
  const int sh = (sy1 - sy0 + factor - 1) / factor;
  auto sample = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, sw, sh);
  {
    cairo_t* s = cairo_create(sample->cobj());
    cairo_scale(s, 1.0 / factor, 1.0 / factor);
    cairo_set_source_surface(s, target, -sx0, -sy0);
    cairo_pattern_set_extend(cairo_get_source(s), CAIRO_EXTEND_PAD);
    cairo_pattern_set_filter(cairo_get_source(s), CAIRO_FILTER_BILINEAR);
    cairo_set_operator(s, CAIRO_OPERATOR_SOURCE);
    cairo_paint(s);
    cairo_destroy(s);
  }
  blurImage(sample, deviceSigma / factor);

  cr->save();
  roundedRectPath(cr, shape, radius);
  cr->clip();
  cairo_identity_matrix(c);
  cairo_translate(c, sx0, sy0);
  cairo_scale(c, factor, factor);
  cairo_set_source_surface(c, sample->cobj(), 0, 0);
  cairo_pattern_set_extend(cairo_get_source(c), CAIRO_EXTEND_PAD);
  cairo_pattern_set_filter(cairo_get_source(c), CAIRO_FILTER_BILINEAR);
  cairo_set_operator(c, CAIRO_OPERATOR_SOURCE);
  cairo_paint(c);
  cr->restore();
}

void paintGlass(const Cairo::RefPtr<Cairo::Context>& cr, const Rect& shape, const Glass& glass) {
  paintBackdropBlur(cr, shape, glass.radius, glass.sigma);
  cr->save();
  if (glass.fill.a > 0) {
    roundedRectPath(cr, shape, glass.radius);
    setColour(cr, glass.fill);
    cr->fill();
  }
  if (glass.border.a > 0) {
    const Rect inner{shape.x + 0.5, shape.y + 0.5, shape.width - 1, shape.height - 1};
    roundedRectPath(cr, inner, std::max(0.0, glass.radius - 0.5));
    setColour(cr, glass.border);
    cr->set_line_width(1);
    cr->stroke();
  }
  cr->restore();
}

void paintGlow(const Cairo::RefPtr<Cairo::Context>& cr, const Rect& shape, double radius,
               const Colour& colour, double blur, double spread) {
  if (colour.a <= 0) return;
  // Draw the grown shape into a small image, blur it, and paint it under the shape. Blur radius
  // as design tools give it: sigma is about half of it. Soft glows are drawn at low resolution.
  const double sigma = blur / 2;
  const int factor = sigma >= 8 ? 4 : sigma >= 3 ? 2 : 1;
  const double pad = std::ceil(blur + spread + 2);
  const Rect grown{shape.x - spread, shape.y - spread, shape.width + 2 * spread,
                   shape.height + 2 * spread};
  const int w = static_cast<int>(std::ceil((shape.width + 2 * pad) / factor));
  const int h = static_cast<int>(std::ceil((shape.height + 2 * pad) / factor));
  auto img = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, w, h);
  {
    auto ic = Cairo::Context::create(img);
    ic->scale(1.0 / factor, 1.0 / factor);
    ic->translate(pad - shape.x, pad - shape.y);
    roundedRectPath(ic, grown, radius + spread);
    setColour(ic, colour);
    ic->fill();
  }
  blurImage(img, sigma / factor);
  cr->save();
  cr->translate(shape.x - pad, shape.y - pad);
  cr->scale(factor, factor);
  cr->set_source(img, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr->cobj()), CAIRO_FILTER_BILINEAR);
  cr->paint();
  cr->restore();
}

}  // namespace kelbo::app::ui
