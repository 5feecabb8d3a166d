// Drawing helpers shared by the glass components: rounded shapes, a fast Gaussian-like blur of
// our own, and the backdrop blur that frosts what has already been painted beneath a widget.
#pragma once

#include <cairomm/context.h>
#include <cairomm/surface.h>

#include <cstdint>
#include <vector>

#include "kelbo/presentation/widgets/widget_math.h"

namespace kelbo::app::ui {

// A rectangle in the current user space.
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

// Device pixels per unit of the current user space: the context's own scaling and the surface's
// device scale (2 for a window on a HiDPI screen), which Cairo keeps apart from the matrix.
double deviceScale(const Cairo::RefPtr<Cairo::Context>& cr);

// Adds a rounded rectangle to the path; the radius is cut to half the shorter side.
void roundedRectPath(const Cairo::RefPtr<Cairo::Context>& cr, const Rect& r, double radius);
void setColour(const Cairo::RefPtr<Cairo::Context>& cr, const Colour& c);

// Blurs an ARGB32 (premultiplied) image surface in place with three box passes, which come
// within a few percent of a Gaussian of the given sigma.
void blurImage(const Cairo::RefPtr<Cairo::ImageSurface>& image, double sigma);

// A frosted surface's blurred backdrop, kept between frames: while the pixels beneath it are
// the same, the blur is not done again.
struct BackdropCache {
  int x = 0, y = 0, width = 0, height = 0, factor = 0;
  double sigma = 0;
  std::vector<std::uint32_t> beneath;  // the reduced pixels the blur was made from
  Cairo::RefPtr<Cairo::ImageSurface> blurred;
};

// Paints, inside the rounded rectangle `shape`, what the target already holds beneath it,
// blurred with `sigma`. Reads back the pixels of the context's original target, so it works
// inside groups and under any scale or mirror; samples only inside the current clip, so a
// partial redraw never takes in stale pixels. Nothing is painted when sigma is 0. Large blurs
// are made from 2 x 2 or 4 x 4 block averages, which cost a fraction and look the same.
void paintBackdropBlur(const Cairo::RefPtr<Cairo::Context>& cr, const Rect& shape, double radius,
                       double sigma, BackdropCache* cache = nullptr);

// While what lies above a moving picture is drawn into a layer of its own, frosted surfaces drawn
// into `layer` blur `picture` (whose origin sits at device pixel (x, y) of the layer) instead
// of the layer's own pixels, which hold nothing beneath them. One at a time, on the UI thread.
class BackdropRedirect {
 public:
  BackdropRedirect(cairo_surface_t* layer, cairo_surface_t* picture, int x, int y);
  ~BackdropRedirect();
  BackdropRedirect(const BackdropRedirect&) = delete;
  BackdropRedirect& operator=(const BackdropRedirect&) = delete;
};

// A frosted surface: backdrop blur, a fill and an optional border of width 1 inside the shape.
struct Glass {
  double radius = 0;
  double sigma = 0;
  Colour fill = Colour::white(0);
  Colour border = Colour::white(0);
};

// A glow's blurred image, kept at full size and made again only when the glow changes.
struct GlowCache {
  double width = 0, height = 0, radius = 0, blur = 0, spread = 0;
  Colour colour;
  int factor = 0;
  Cairo::RefPtr<Cairo::ImageSurface> image;
};

// The fill and border of a glass shape, drawn once for its size and painted as an image while
// the shape sits on whole device pixels.
struct DecorationCache {
  double width = 0, height = 0, radius = 0;
  Colour fill, border;
  Cairo::RefPtr<Cairo::ImageSurface> image;
};

// Everything one frosted widget keeps between frames.
struct GlassCache {
  BackdropCache backdrop;
  DecorationCache decoration;
  GlowCache glow;
};

void paintGlass(const Cairo::RefPtr<Cairo::Context>& cr, const Rect& shape, const Glass& glass,
                GlassCache* cache = nullptr);

// A soft shadow (glow) around a rounded rectangle: `blur` is the blur radius, `spread` grows
// the shape first.
void paintGlow(const Cairo::RefPtr<Cairo::Context>& cr, const Rect& shape, double radius,
               const Colour& colour, double blur, double spread, GlowCache* cache = nullptr);

}  // namespace kelbo::app::ui
