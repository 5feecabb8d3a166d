#include "kelbo/presentation/widgets/frosted.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kelbo/presentation/widgets/blur.h"
#include "kelbo/presentation/widgets/resample.h"

namespace kelbo::app::ui {

double deviceScale(const Cairo::RefPtr<Cairo::Context>& cr) {
  double x = 1, y = 0;
  cairo_user_to_device_distance(cr->cobj(), &x, &y);
  double sx = 1, sy = 1;
  cairo_surface_get_device_scale(cairo_get_group_target(cr->cobj()), &sx, &sy);
  const double s = std::hypot(x, y) * sx;
  return s > 0 ? s : 1;
}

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

// Working memory shared by every blur of the frame: the UI draws on one thread, one blur at a
// time, and nothing is allocated or cleared again once the largest surface has been drawn.
struct FrameScratch {
  BlurScratch blur;
  ResampleScratch resample;
  std::vector<std::uint32_t> full;   // a backdrop read back at full resolution
  std::vector<std::uint32_t> small;  // the same in block averages
  std::vector<std::uint32_t> large;  // the blurred backdrop enlarged again
};

struct Redirect {
  cairo_surface_t* layer = nullptr;
  cairo_surface_t* picture = nullptr;
  int x = 0, y = 0;
};

Redirect& redirect() {
  thread_local Redirect r;
  return r;
}

FrameScratch& frameScratch() {
  thread_local FrameScratch scratch;
  return scratch;
}

std::uint32_t* grow(std::vector<std::uint32_t>& v, std::size_t pixels) {
  if (v.size() < pixels) v.resize(pixels);
  return v.data();
}

// An image surface over memory that Cairo does not own. Finished on release, so that no copy
// Cairo may still hold keeps pointing at memory that the next blur reuses.
struct BorrowedImage {
  cairo_surface_t* surface;
  BorrowedImage(std::uint32_t* data, int width, int height)
      : surface(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(data),
                                                    CAIRO_FORMAT_ARGB32, width, height,
                                                    width * 4)) {}
  ~BorrowedImage() {
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
  }
  BorrowedImage(const BorrowedImage&) = delete;
  BorrowedImage& operator=(const BorrowedImage&) = delete;
};

// Reads the w x h device pixels at (x, y) of `target` as factor x factor block averages into
// `out` (outW x outH). Image targets at scale 1 (GDK_RENDERING=image, groups, offscreen
// pictures) are read in place; anything else goes through Cairo, which for an X window is one
// round trip to the server.
bool readBackdrop(cairo_surface_t* target, int x, int y, int w, int h, int factor,
                  std::uint32_t* out, int outW, int outH, FrameScratch& scratch) {
  double scaleX = 1, scaleY = 1, offX = 0, offY = 0;
  cairo_surface_get_device_scale(target, &scaleX, &scaleY);
  cairo_surface_get_device_offset(target, &offX, &offY);
  if (cairo_surface_get_type(target) == CAIRO_SURFACE_TYPE_IMAGE && scaleX == 1 && scaleY == 1 &&
      offX == std::floor(offX) && offY == std::floor(offY)) {
    const cairo_format_t format = cairo_image_surface_get_format(target);
    const int px = x + static_cast<int>(offX);
    const int py = y + static_cast<int>(offY);
    if ((format == CAIRO_FORMAT_ARGB32 || format == CAIRO_FORMAT_RGB24) && px >= 0 && py >= 0 &&
        px + w <= cairo_image_surface_get_width(target) &&
        py + h <= cairo_image_surface_get_height(target)) {
      cairo_surface_flush(target);
      const int stride = cairo_image_surface_get_stride(target) / 4;
      const auto* data =
          reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(target));
      if (!data) return false;
      downsampleBlocks(data + static_cast<std::ptrdiff_t>(py) * stride + px, w, h, stride, factor,
                       out, outW, outH, outW, format == CAIRO_FORMAT_RGB24, scratch.blur);
      return true;
    }
  }
  std::uint32_t* full = grow(scratch.full, static_cast<std::size_t>(w) * h);
  {
    BorrowedImage copy(full, w, h);
    cairo_t* s = cairo_create(copy.surface);
    cairo_set_source_surface(s, target, -x, -y);
    cairo_pattern_set_extend(cairo_get_source(s), CAIRO_EXTEND_PAD);
    cairo_pattern_set_filter(cairo_get_source(s), CAIRO_FILTER_BILINEAR);
    cairo_set_operator(s, CAIRO_OPERATOR_SOURCE);
    cairo_paint(s);
    const bool ok = cairo_status(s) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(s);
    cairo_surface_flush(copy.surface);
    if (!ok) return false;
  }
  downsampleBlocks(full, w, h, w, factor, out, outW, outH, outW, false, scratch.blur);
  return true;
}

bool allOpaque(const std::uint32_t* pixels, std::size_t count) {
  std::uint32_t alpha = 0xFF000000u;
  for (std::size_t i = 0; i < count; ++i) alpha &= pixels[i];
  return alpha == 0xFF000000u;
}

// The blurred backdrop replaces what is inside the clip. An opaque blur (the usual case: a
// window's pixels) does that just as well over them, and Cairo composites "over" through a
// curved clip many times faster than it replaces through one. The blur is enlarged to device
// pixels here first, for the part that the clip lets through: Cairo's scaled paint through a
// curved clip is several times slower again.
void paintEnlarged(cairo_t* c, const std::uint32_t* blurred, int width, int height, int stride,
                   int x, int y, int factor, bool opaque, FrameScratch& scratch) {
  cairo_identity_matrix(c);
  cairo_set_operator(c, opaque ? CAIRO_OPERATOR_OVER : CAIRO_OPERATOR_SOURCE);
  double cx0, cy0, cx1, cy1;
  cairo_clip_extents(c, &cx0, &cy0, &cx1, &cy1);
  const int ox0 = std::max(x, static_cast<int>(std::floor(cx0)));
  const int oy0 = std::max(y, static_cast<int>(std::floor(cy0)));
  const int ox1 = std::min(x + width * factor, static_cast<int>(std::ceil(cx1)));
  const int oy1 = std::min(y + height * factor, static_cast<int>(std::ceil(cy1)));
  if (ox1 <= ox0 || oy1 <= oy0) return;
  const int w = ox1 - ox0, h = oy1 - oy0;
  std::uint32_t* large = grow(scratch.large, static_cast<std::size_t>(w) * h);
  scaleBilinear(blurred, width, height, stride, factor, x - ox0, y - oy0, large, w, h, w,
                scratch.resample);
  BorrowedImage image(large, w, h);
  cairo_set_source_surface(c, image.surface, ox0, oy0);
  cairo_paint(c);
}

}  // namespace

BackdropRedirect::BackdropRedirect(cairo_surface_t* layer, cairo_surface_t* picture, int x, int y) {
  redirect() = Redirect{layer, picture, x, y};
}

BackdropRedirect::~BackdropRedirect() { redirect() = Redirect{}; }

void blurImage(const Cairo::RefPtr<Cairo::ImageSurface>& image, double sigma) {
  if (!image || sigma < 0.5) return;
  image->flush();
  auto* data = reinterpret_cast<std::uint32_t*>(image->get_data());
  if (!data) return;
  boxBlur(data, image->get_width(), image->get_height(), image->get_stride() / 4, sigma,
          frameScratch().blur);
  image->mark_dirty();
}

void paintBackdropBlur(const Cairo::RefPtr<Cairo::Context>& cr, const Rect& shape, double radius,
                       double sigma, BackdropCache* cache) {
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
  const auto pixels = static_cast<std::size_t>(sw) * sh;
  FrameScratch& scratch = frameScratch();
  std::uint32_t* small = grow(scratch.small, pixels);
  const Redirect& r = redirect();
  const bool redirected = r.layer && target == r.layer;
  if (!readBackdrop(redirected ? r.picture : target, redirected ? sx0 - r.x : sx0,
                    redirected ? sy0 - r.y : sy0, sx1 - sx0, sy1 - sy0, factor, small, sw, sh,
                    scratch)) {
    return;
  }

  // Opaque pixels blur to opaque ones, exactly.
  const bool opaque = allOpaque(small, pixels);
  cr->save();
  roundedRectPath(cr, shape, radius);
  cr->clip();
  if (!cache) {
    boxBlur(small, sw, sh, sw, deviceSigma / factor, scratch.blur);
    paintEnlarged(c, small, sw, sh, sw, sx0, sy0, factor, opaque, scratch);
    cr->restore();
    return;
  }
  const bool same = cache->blurred && cache->x == sx0 && cache->y == sy0 && cache->width == sw &&
                    cache->height == sh && cache->factor == factor && cache->sigma == deviceSigma &&
                    cache->beneath.size() == pixels &&
                    std::equal(small, small + pixels, cache->beneath.begin());
  if (!same) {
    cache->beneath.assign(small, small + pixels);
    if (!cache->blurred || cache->width != sw || cache->height != sh) {
      cache->blurred = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, sw, sh);
    }
    cache->blurred->flush();
    auto* out = reinterpret_cast<std::uint32_t*>(cache->blurred->get_data());
    const int stride = cache->blurred->get_stride() / 4;
    for (int row = 0; row < sh; ++row) {
      std::copy_n(small + static_cast<std::ptrdiff_t>(row) * sw, sw,
                  out + static_cast<std::ptrdiff_t>(row) * stride);
    }
    boxBlur(out, sw, sh, stride, deviceSigma / factor, scratch.blur);
    cache->blurred->mark_dirty();
    cache->x = sx0;
    cache->y = sy0;
    cache->width = sw;
    cache->height = sh;
    cache->factor = factor;
    cache->sigma = deviceSigma;
  }
  paintEnlarged(c, reinterpret_cast<const std::uint32_t*>(cache->blurred->get_data()), sw, sh,
                cache->blurred->get_stride() / 4, sx0, sy0, factor, opaque, scratch);
  cr->restore();
}

namespace {

void drawDecoration(const Cairo::RefPtr<Cairo::Context>& cr, const Rect& shape,
                    const Glass& glass) {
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
}

// Whether user space sits on whole device pixels at scale 1, with `shape` starting on one: an
// image of the shape then paints exactly what drawing it would.
bool onWholePixels(cairo_t* c, const Rect& shape) {
  cairo_matrix_t m;
  cairo_get_matrix(c, &m);
  double sx = 1, sy = 1;
  cairo_surface_get_device_scale(cairo_get_group_target(c), &sx, &sy);
  const double x = m.x0 + shape.x, y = m.y0 + shape.y;
  return m.xx == 1 && m.yy == 1 && m.xy == 0 && m.yx == 0 && sx == 1 && sy == 1 &&
         x == std::floor(x) && y == std::floor(y);
}

}  // namespace

void paintGlass(const Cairo::RefPtr<Cairo::Context>& cr, const Rect& shape, const Glass& glass,
                GlassCache* cache) {
  paintBackdropBlur(cr, shape, glass.radius, glass.sigma, cache ? &cache->backdrop : nullptr);
  if (glass.fill.a <= 0 && glass.border.a <= 0) return;
  cr->save();
  if (!cache || !onWholePixels(cr->cobj(), shape)) {
    // Scaled (a control being pressed) or mirrored: drawn as it is.
    drawDecoration(cr, shape, glass);
    cr->restore();
    return;
  }
  // Filling and stroking rounded shapes is a large share of a frame; their picture is not.
  DecorationCache& d = cache->decoration;
  if (!d.image || d.width != shape.width || d.height != shape.height || d.radius != glass.radius ||
      d.fill != glass.fill || d.border != glass.border) {
    d.image =
        Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, static_cast<int>(std::ceil(shape.width)),
                                    static_cast<int>(std::ceil(shape.height)));
    auto ic = Cairo::Context::create(d.image);
    drawDecoration(ic, Rect{0, 0, shape.width, shape.height}, glass);
    d.width = shape.width;
    d.height = shape.height;
    d.radius = glass.radius;
    d.fill = glass.fill;
    d.border = glass.border;
  }
  cr->set_source(d.image, shape.x, shape.y);
  cr->paint();
  cr->restore();
}

void paintGlow(const Cairo::RefPtr<Cairo::Context>& cr, const Rect& shape, double radius,
               const Colour& colour, double blur, double spread, GlowCache* cache) {
  if (colour.a <= 0) return;
  // Draw the grown shape into a small image, blur it, and paint it under the shape. Blur radius
  // as design tools give it: sigma is about half of it. Soft glows are drawn at low resolution.
  const double sigma = blur / 2;
  const int factor = sigma >= 8 ? 4 : sigma >= 3 ? 2 : 1;
  const double pad = std::ceil(blur + spread + 2);
  Cairo::RefPtr<Cairo::ImageSurface> img;
  int imgFactor = factor;
  if (cache && cache->image && cache->width == shape.width && cache->height == shape.height &&
      cache->radius == radius && cache->colour == colour && cache->blur == blur &&
      cache->spread == spread && cache->factor == factor) {
    // Kept enlarged: an unscaled paint costs a fraction of a scaled one.
    img = cache->image;
    imgFactor = 1;
  } else {
    const Rect grown{shape.x - spread, shape.y - spread, shape.width + 2 * spread,
                     shape.height + 2 * spread};
    const int w = static_cast<int>(std::ceil((shape.width + 2 * pad) / factor));
    const int h = static_cast<int>(std::ceil((shape.height + 2 * pad) / factor));
    img = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, w, h);
    {
      auto ic = Cairo::Context::create(img);
      ic->scale(1.0 / factor, 1.0 / factor);
      ic->translate(pad - shape.x, pad - shape.y);
      roundedRectPath(ic, grown, radius + spread);
      setColour(ic, colour);
      ic->fill();
    }
    blurImage(img, sigma / factor);
    if (cache) {
      auto large = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, w * factor, h * factor);
      auto lc = Cairo::Context::create(large);
      lc->scale(factor, factor);
      lc->set_source(img, 0, 0);
      cairo_pattern_set_filter(cairo_get_source(lc->cobj()), CAIRO_FILTER_BILINEAR);
      lc->paint();
      *cache = GlowCache{shape.width, shape.height, radius, blur, spread, colour, factor, large};
    }
  }
  cr->save();
  cr->translate(shape.x - pad, shape.y - pad);
  cr->scale(imgFactor, imgFactor);
  cr->set_source(img, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr->cobj()), CAIRO_FILTER_BILINEAR);
  cr->paint();
  cr->restore();
}

}  // namespace kelbo::app::ui
