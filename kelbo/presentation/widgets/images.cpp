#include "kelbo/presentation/widgets/images.h"

#include <pangomm/layout.h>

#include <cmath>
#include <filesystem>

#include "kelbo/presentation/widgets/frosted.h"
#include "kelbo/presentation/widgets/screen_metrics.h"

namespace kelbo::app {

namespace {

std::string& flagsDirSlot() {
  static std::string dir = "/usr/share/iso-flags-svg/country-squared";
  return dir;
}

// The background shows a new step only once its picture has moved by this much somewhere on
// screen. The pictures are soft gradients moving a few pixels a second: a step of this size
// changes no pixel by more than a level or two, so the motion looks the same as at the
// display's rate for a fraction of the frames.
constexpr double kRedrawStepPx = 4;
// How far the picture may move before the frosted surfaces of the layer above it are made
// again from the picture beneath them. Their backdrop is a soft gradient blurred further (sigma
// 6 and more): this far back it differs from the current one by a few levels, which does not
// show, and making the whole layer again costs as much as a redraw of every widget.
constexpr double kLayerRefreshPx = 48;
// The longest sleep between steps, so that a resumed or frozen value is taken up soon.
constexpr std::int64_t kLongestStepWaitUs = 500000;
constexpr auto kEntranceDuration = std::chrono::milliseconds(650);
constexpr auto kPulseDuration = std::chrono::milliseconds(800);
constexpr ui::Colour kPaleBlue = ui::Colour::fromArgb(0xFF9CC3FF);
// Room around the splash logo for its overshoot and glow.
constexpr int kSplashBleed = 90;

}  // namespace

void setFlagsDir(std::string dir) { flagsDirSlot() = std::move(dir); }
const std::string& flagsDir() { return flagsDirSlot(); }

// ---- CountryFlagAvatar ----

CountryFlagAvatar::CountryFlagAvatar(const std::string& countryCode, double size)
    : content_(ui::avatarContent(countryCode)), size_(size) {
  set_has_window(false);
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
}

void CountryFlagAvatar::setCountryCode(const std::string& countryCode) {
  content_ = ui::avatarContent(countryCode);
  queue_draw();
}

std::string CountryFlagAvatar::flagFile() const {
  if (!content_.flagCode) return {};
  return flagsDirSlot() + "/" + *content_.flagCode + ".svg";
}

bool CountryFlagAvatar::showsFlag() const {
  return content_.flagCode && ui::svgFileLoadable(flagFile());
}

void CountryFlagAvatar::get_preferred_width_vfunc(int& minimum, int& natural) const {
  minimum = natural = static_cast<int>(std::ceil(size_));
}
void CountryFlagAvatar::get_preferred_height_vfunc(int& minimum, int& natural) const {
  minimum = natural = static_cast<int>(std::ceil(size_));
}

bool CountryFlagAvatar::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double x = (get_allocated_width() - size_) / 2;
  const double y = (get_allocated_height() - size_) / 2;
  const ui::Rect box{x, y, size_, size_};
  cr->save();
  cr->arc(x + size_ / 2, y + size_ / 2, size_ / 2, 0, 2 * M_PI);
  cr->clip();
  if (content_.flagCode && ui::paintSvgFile(cr, flagFile(), box, BoxFit::cover, std::nullopt)) {
    cr->restore();
    return true;
  }
  // No flag: the letter on a circle of white at 16 %.
  ui::setColour(cr, ui::Colour::white(0.16));
  cr->paint();
  auto layout = create_pango_layout(content_.letter.empty() ? std::string("?") : content_.letter);
  Pango::FontDescription font("Noto Sans");
  font.set_weight(static_cast<Pango::Weight>(600));
  font.set_absolute_size(0.4 * size_ * PANGO_SCALE);
  layout->set_font_description(font);
  int tw = 0, th = 0;
  layout->get_pixel_size(tw, th);
  cr->move_to(x + (size_ - tw) / 2, y + (size_ - th) / 2);
  ui::setColour(cr, ui::Colour::white(1));
  layout->show_in_cairo_context(cr);
  cr->restore();
  return true;
}

// ---- DirectionalFlip ----

DirectionalFlip::DirectionalFlip(Gtk::Widget* child) {
  set_has_window(false);
  if (child) {
    add(*child);
    child->show();
  }
}

bool DirectionalFlip::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  Gtk::Widget* child = get_child();
  if (!child) return false;
  cr->save();
  if (mirrored()) {
    cr->translate(get_allocated_width(), 0);
    cr->scale(-1, 1);
  }
  propagate_draw(*child, cr);
  cr->restore();
  return true;
}

void DirectionalFlip::on_direction_changed(Gtk::TextDirection previous) {
  Gtk::Bin::on_direction_changed(previous);
  queue_draw();
}

// ---- AppLogo ----

AppLogo::AppLogo(double size, double cornerRadius) : size_(size), radius_(cornerRadius) {
  set_has_window(false);
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
}

void AppLogo::get_preferred_width_vfunc(int& minimum, int& natural) const {
  minimum = natural = static_cast<int>(std::ceil(size_));
}
void AppLogo::get_preferred_height_vfunc(int& minimum, int& natural) const {
  minimum = natural = static_cast<int>(std::ceil(size_));
}

void AppLogo::paintLogo(const Cairo::RefPtr<Cairo::Context>& cr) const {
  // Scaled once with the best filter, then reused every frame.
  const int side = std::max(1, static_cast<int>(std::lround(size_ * ui::deviceScale(cr))));
  if (!cache_ || cacheSide_ != side) {
    cache_ = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, side, side);
    auto c = Cairo::Context::create(cache_);
    Assets::appIcon.paint(c, ui::Rect{0, 0, static_cast<double>(side), static_cast<double>(side)},
                          BoxFit::cover, FilterQuality::high);
    cacheSide_ = side;
  }
  cr->save();
  ui::roundedRectPath(cr, ui::Rect{0, 0, size_, size_}, radius_);
  cr->clip();
  cr->scale(size_ / side, size_ / side);
  cr->set_source(cache_, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr->cobj()), CAIRO_FILTER_BILINEAR);
  cr->paint();
  cr->restore();
}

bool AppLogo::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  cr->save();
  cr->translate((get_allocated_width() - size_) / 2, (get_allocated_height() - size_) / 2);
  paintLogo(cr);
  cr->restore();
  return true;
}

// ---- AnimatedGradientBackground ----

namespace {

// An image of w x h points at `scale` device pixels a point: painted into a window of that scale,
// one of its pixels lands on one of the window's.
Cairo::RefPtr<Cairo::ImageSurface> scaledImage(Cairo::Format format, int w, int h, int scale) {
  auto image = Cairo::ImageSurface::create(format, w * scale, h * scale);
  cairo_surface_set_device_scale(image->cobj(), scale, scale);
  return image;
}

bool holds(const Cairo::RefPtr<Cairo::ImageSurface>& image, int w, int h, int scale) {
  return image && image->get_width() == w * scale && image->get_height() == h * scale;
}

// The window's whole device pixels per point, when the context draws straight into it: no
// scaling or turning of its own, at most a shift.
bool windowScale(cairo_t* c, int& scale) {
  cairo_matrix_t m;
  cairo_get_matrix(c, &m);
  double sx = 1, sy = 1;
  cairo_surface_get_device_scale(cairo_get_group_target(c), &sx, &sy);
  if (m.xx != 1 || m.yy != 1 || m.xy != 0 || m.yx != 0 || sx != sy || sx < 1 ||
      sx != std::floor(sx)) {
    return false;
  }
  scale = static_cast<int>(sx);
  return true;
}

}  // namespace

AnimatedGradientBackground::AnimatedGradientBackground(const AssetGenImage& image,
                                                       Gtk::Widget* overlay)
    : image_(image), controller_(*this, kPeriod) {
  set_has_window(false);
  set_hexpand(true);
  set_vexpand(true);
  controller_.onTick = [this] { onTick(); };
  controller_.setPace([this] { return untilNextStepUs(); });
  if (overlay) {
    add(*overlay);
    overlay->show();
  }
}

AnimatedGradientBackground::~AnimatedGradientBackground() { topDraw_.disconnect(); }

void AnimatedGradientBackground::on_map() {
  Gtk::Bin::on_map();
  topDraw_.disconnect();
  if (Gtk::Widget* top = get_toplevel(); top && top->get_is_toplevel()) {
    topDraw_ = top->signal_draw().connect(
        [this](const Cairo::RefPtr<Cairo::Context>& cr) { return drawWindow(cr); }, false);
  }
  if (!frozen_ && !controller_.isAnimating()) controller_.repeat(false);
}

void AnimatedGradientBackground::on_unmap() {
  topDraw_.disconnect();
  Gtk::Bin::on_unmap();
}

void AnimatedGradientBackground::freezeAt(double v) {
  frozen_ = true;
  moveNow_ = true;
  controller_.stop();
  controller_.setValue(v);
  queue_draw();
}

double AnimatedGradientBackground::distance(const ui::BackgroundMotion& a,
                                            const ui::BackgroundMotion& b) const {
  const double half = std::max(get_allocated_width(), get_allocated_height()) / 2.0;
  return std::max(std::abs(a.dx - b.dx), std::abs(a.dy - b.dy)) +
         std::abs(a.scale - b.scale) * half;
}

std::int64_t AnimatedGradientBackground::untilNextStepUs() const {
  if (frozen_) return 0;
  // The first moment, in steps of 10 ms, at which the picture will have moved a whole step.
  constexpr std::int64_t kProbeUs = 10000;
  const double period = static_cast<double>(kPeriod.count()) * 1000.0;
  for (std::int64_t t = kProbeUs; t < kLongestStepWaitUs; t += kProbeUs) {
    const double v = controller_.value() + static_cast<double>(t) / period;
    if (movedSince(ui::backgroundMotion(v - std::floor(v))) >= kRedrawStepPx) return t;
  }
  return kLongestStepWaitUs;
}

void AnimatedGradientBackground::onTick() {
  if (frozen_) {
    queue_draw();
    return;
  }
  const ui::BackgroundMotion now = ui::backgroundMotion(controller_.value());
  if (movedSince(now) < kRedrawStepPx) return;
  if (!presentStep(now)) queue_draw();
}

bool AnimatedGradientBackground::placeInWindow(Gtk::Widget*& top, int& x, int& y) {
  // Only where the widget's whole box shows in its top-level window, through no native child
  // window, as on the application's screens; anywhere else the toolkit redraws. The window's
  // scale (2 on a HiDPI screen) is the layer's and the picture's.
  top = get_toplevel();
  auto window = get_window();
  if (!top || !top->get_is_toplevel() || !window || !top->get_window()) return false;
  GdkWindow* topWindow = top->get_window()->gobj();
  if (!gdk_window_is_viewable(topWindow)) return false;
  if (!translate_coordinates(*top, 0, 0, x, y)) {
    return false;
  }
  const int w = get_allocated_width(), h = get_allocated_height();
  if (w <= 0 || h <= 0) return false;
  // Every window between the widget and the top level holds the whole box.
  const Gtk::Allocation a = get_allocation();
  int wx = a.get_x(), wy = a.get_y();
  for (GdkWindow* gw = window->gobj(); gw != topWindow; gw = gdk_window_get_parent(gw)) {
    if (!gw || gdk_window_has_native(gw)) return false;
    if (wx < 0 || wy < 0 || wx + w > gdk_window_get_width(gw) ||
        wy + h > gdk_window_get_height(gw)) {
      return false;
    }
    int px = 0, py = 0;
    gdk_window_get_position(gw, &px, &py);
    wx += px;
    wy += py;
  }
  return x >= 0 && y >= 0 && x + w <= gdk_window_get_width(topWindow) &&
         y + h <= gdk_window_get_height(topWindow);
}

bool AnimatedGradientBackground::presentStep(const ui::BackgroundMotion& now) {
  Gtk::Widget* top = nullptr;
  int x = 0, y = 0;
  if (!hasDrawn_ || !placeInWindow(top, x, y)) return false;
  GdkWindow* gw = top->get_window()->gobj();
  const int w = get_allocated_width(), h = get_allocated_height();
  const int tw = gdk_window_get_width(gw), th = gdk_window_get_height(gw);
  const int scale = gdk_window_get_scale_factor(gw);
  drawn_ = now;
  paintPictureAt(now, w, h);
  const Cairo::RectangleInt whole{0, 0, tw, th};
  if (!holds(layer_, tw, th, scale) || distance(now, layerAt_) >= kLayerRefreshPx) {
    if (!holds(layer_, tw, th, scale)) layer_ = scaledImage(Cairo::FORMAT_ARGB32, tw, th, scale);
    stale_ = Cairo::Region::create(whole);
    layerAt_ = now;
  }
  if (stale_ && !stale_->empty()) {
    // The step comes from a timer, between frames: a layout queued since the last frame (a
    // label's new text) is done now, as the next frame would, since the toolkit draws no
    // widget tree that waits for one.
    gtk_container_check_resize(GTK_CONTAINER(top->gobj()));
    drawLayer(*top, x, y);
  }

  const cairo_rectangle_int_t r{x, y, w, h};
  cairo_region_t* region = cairo_region_create_rectangle(&r);
  GdkDrawingContext* context = gdk_window_begin_draw_frame(gw, region);
  cairo_region_destroy(region);
  if (!context) return false;
  cairo_t* c = gdk_drawing_context_get_cairo_context(context);
  cairo_save(c);
  cairo_rectangle(c, x, y, w, h);
  cairo_clip(c);
  cairo_set_source_surface(c, picture_->cobj(), x, y);
  // Enlarged to the window's pixels as the widget's own redraw does, by repeating them.
  cairo_pattern_set_filter(cairo_get_source(c), CAIRO_FILTER_NEAREST);
  cairo_paint(c);
  cairo_set_source_surface(c, layer_->cobj(), 0, 0);
  cairo_paint(c);
  cairo_restore(c);
  gdk_window_end_draw_frame(gw, context);
  ++draws_;
  return true;
}

void AnimatedGradientBackground::paintPictureAt(const ui::BackgroundMotion& m, int w, int h) {
  if (pictureHolds_ && holds(picture_, w, h, 1) && pictureAt_.scale == m.scale &&
      pictureAt_.dx == m.dx && pictureAt_.dy == m.dy) {
    return;
  }
  if (!holds(picture_, w, h, 1)) picture_ = scaledImage(Cairo::FORMAT_RGB24, w, h, 1);
  paintPicture(Cairo::Context::create(picture_));
  pictureAt_ = m;
  pictureHolds_ = true;
}

bool AnimatedGradientBackground::drawWindow(const Cairo::RefPtr<Cairo::Context>& cr) {
  if (drawingLayer_ || !hasDrawn_ || frozen_ || moveNow_) return false;
  Gtk::Widget* top = nullptr;
  int x = 0, y = 0;
  if (!placeInWindow(top, x, y)) return false;
  // Only the window's own paint, in its pixels, and only inside the widget's box.
  cairo_t* c = cr->cobj();
  cairo_matrix_t m;
  cairo_get_matrix(c, &m);
  int scale = 1;
  if (!windowScale(c, scale) || m.x0 != 0 || m.y0 != 0) return false;
  const int w = get_allocated_width(), h = get_allocated_height();
  double cx0, cy0, cx1, cy1;
  cr->get_clip_extents(cx0, cy0, cx1, cy1);
  if (cx0 < x || cy0 < y || cx1 > x + w || cy1 > y + h || cx1 <= cx0 || cy1 <= cy0) return false;
  GdkWindow* gw = top->get_window()->gobj();
  const int tw = gdk_window_get_width(gw), th = gdk_window_get_height(gw);
  const Cairo::RectangleInt whole{0, 0, tw, th};
  // As on the widget's own redraws, only a redraw of the whole box moves the picture on.
  const ui::BackgroundMotion now = ui::backgroundMotion(controller_.value());
  if (cx0 <= x && cy0 <= y && cx1 >= x + w && cy1 >= y + h && movedSince(now) >= kRedrawStepPx) {
    drawn_ = now;
  }
  paintPictureAt(drawn_, w, h);
  if (!holds(layer_, tw, th, scale) || distance(drawn_, layerAt_) >= kLayerRefreshPx) {
    if (!holds(layer_, tw, th, scale)) layer_ = scaledImage(Cairo::FORMAT_ARGB32, tw, th, scale);
    stale_ = Cairo::Region::create(whole);
    layerAt_ = drawn_;
  }
  if (!stale_) stale_ = Cairo::Region::create();
  const int x0 = static_cast<int>(std::floor(cx0)), y0 = static_cast<int>(std::floor(cy0));
  stale_->do_union(Cairo::RectangleInt{x0, y0, static_cast<int>(std::ceil(cx1)) - x0,
                                       static_cast<int>(std::ceil(cy1)) - y0});
  drawLayer(*top, x, y);
  cr->save();
  cr->set_source(picture_, x, y);
  cairo_pattern_set_filter(cairo_get_source(cr->cobj()), CAIRO_FILTER_NEAREST);
  cr->paint();
  cr->set_source(layer_, 0, 0);
  cr->paint();
  cr->restore();
  ++draws_;
  return true;
}

void AnimatedGradientBackground::drawLayer(Gtk::Widget& top, int x, int y) {
  auto c = Cairo::Context::create(layer_);
  for (int i = 0; i < stale_->get_num_rectangles(); ++i) {
    const Cairo::RectangleInt r = stale_->get_rectangle(i);
    c->rectangle(r.x, r.y, r.width, r.height);
  }
  c->clip();
  c->set_operator(Cairo::OPERATOR_CLEAR);
  c->paint();
  c->set_operator(Cairo::OPERATOR_OVER);
  ui::BackdropRedirect redirect(layer_->cobj(), picture_->cobj(), x, y);
  drawingLayer_ = true;
  gtk_widget_draw(top.gobj(), c->cobj());
  drawingLayer_ = false;
  stale_ = Cairo::Region::create();
}

bool AnimatedGradientBackground::imageCovers(const Cairo::RefPtr<Cairo::ImageSurface>& img,
                                             double w, double h) const {
  // The image, scaled about the centre and moved, reaches a pixel past every edge (as the
  // motion's smallest scale ensures for any widget of a few hundred pixels): nothing of the
  // colour beneath would show, so it is not painted.
  const ui::Rect r =
      ui::fitRect(img->get_width(), img->get_height(), ui::Rect{0, 0, w, h}, BoxFit::cover);
  const double s = drawn_.scale;
  const double x0 = w / 2 + drawn_.dx + s * (r.x - w / 2);
  const double y0 = h / 2 + drawn_.dy + s * (r.y - h / 2);
  const double x1 = x0 + s * static_cast<double>(std::lround(r.width));
  const double y1 = y0 + s * static_cast<double>(std::lround(r.height));
  return x0 <= -1 && y0 <= -1 && x1 >= w + 1 && y1 >= h + 1;
}

bool AnimatedGradientBackground::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double w = get_allocated_width();
  const double h = get_allocated_height();
  if (drawingLayer_) {
    // The layer above the picture: the picture's place is left clear.
    cr->save();
    cr->rectangle(0, 0, w, h);
    cr->set_operator(Cairo::OPERATOR_CLEAR);
    cr->fill();
    cr->restore();
    return Gtk::Bin::on_draw(cr);
  }
  ++draws_;
  const ui::BackgroundMotion now = ui::backgroundMotion(controller_.value());
  double cx0, cy0, cx1, cy1;
  cr->get_clip_extents(cx0, cy0, cx1, cy1);
  const bool whole = cx0 <= 0 && cy0 <= 0 && cx1 >= w && cy1 >= h;
  // The picture moves in steps: a partial redraw (a toggle sliding) shows it where the rest of
  // the screen does, so no seam opens, and the page scrolling above it does not move it on
  // between steps.
  bool moved = false;
  if (!hasDrawn_ || moveNow_ || (whole && movedSince(now) >= kRedrawStepPx)) {
    drawn_ = now;
    hasDrawn_ = true;
    moveNow_ = false;
    moved = true;
  }
  cr->save();
  cr->rectangle(0, 0, w, h);
  cr->clip();
  if (!paintFromFrame(cr, moved)) paintPicture(cr);
  cr->restore();
  // What the toolkit redraws here is drawn anew into the layer at the next step.
  Gtk::Widget* top = nullptr;
  int x = 0, y = 0;
  if (layer_ && placeInWindow(top, x, y)) {
    const int x0 = static_cast<int>(std::floor(cx0)) + x;
    const int y0 = static_cast<int>(std::floor(cy0)) + y;
    const Cairo::RectangleInt r{x0, y0, static_cast<int>(std::ceil(cx1)) + x - x0,
                                static_cast<int>(std::ceil(cy1)) + y - y0};
    if (!stale_) stale_ = Cairo::Region::create();
    stale_->do_union(r);
  }
  return Gtk::Bin::on_draw(cr);
}

void AnimatedGradientBackground::paintPicture(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double w = get_allocated_width();
  const double h = get_allocated_height();
  auto img = image_.surface();
  if (!img || !imageCovers(img, w, h)) {
    ui::setColour(cr, kDeepBlue);
    cr->paint();
  }
  if (!img) return;
  // The cover-fitted image is scaled once per size with a good filter; each frame only moves
  // and slightly enlarges it.
  const ui::Rect r =
      ui::fitRect(img->get_width(), img->get_height(), ui::Rect{0, 0, w, h}, BoxFit::cover);
  const int sw = std::max(1, static_cast<int>(std::lround(r.width)));
  const int sh = std::max(1, static_cast<int>(std::lround(r.height)));
  if (!holds(scaled_, sw, sh, 1)) {
    scaled_ = scaledImage(Cairo::FORMAT_RGB24, sw, sh, 1);
    auto c = Cairo::Context::create(scaled_);
    image_.paint(c, ui::Rect{0, 0, static_cast<double>(sw), static_cast<double>(sh)}, BoxFit::fill,
                 FilterQuality::medium);
  }
  cr->save();
  cr->translate(w / 2 + drawn_.dx, h / 2 + drawn_.dy);
  cr->scale(drawn_.scale, drawn_.scale);
  cr->translate(-w / 2, -h / 2);
  cr->set_source(scaled_, r.x, r.y);
  // The pictures are soft gradients (neighbouring pixels differ by three levels at most), so the
  // nearest pixel shows what interpolation would, at a quarter of the cost of every step.
  cairo_pattern_set_filter(cairo_get_source(cr->cobj()), CAIRO_FILTER_NEAREST);
  cr->paint();
  cr->restore();
}

bool AnimatedGradientBackground::paintFromFrame(const Cairo::RefPtr<Cairo::Context>& cr,
                                                bool moved) {
  // The page above scrolls and animates at the full frame rate, the picture moves a few times
  // a second: it is drawn into a frame of its own, which the redraws in between copy. Only
  // where the widget sits on whole device pixels at a whole scale does the copy equal the
  // drawing.
  cairo_t* c = cr->cobj();
  cairo_matrix_t m;
  cairo_get_matrix(c, &m);
  int scale = 1;
  if (!windowScale(c, scale) || m.x0 != std::floor(m.x0) || m.y0 != std::floor(m.y0)) {
    return false;
  }
  const int w = get_allocated_width();
  const int h = get_allocated_height();
  const bool usable = frame_ && frameW_ == w && frameH_ == h && frameScale_ == scale &&
                      (scale > 1 || cairo_surface_get_type(frame_->cobj()) ==
                                        cairo_surface_get_type(cairo_get_target(c)));
  const bool current = usable && frameHolds_ && frameAt_.scale == drawn_.scale &&
                       frameAt_.dx == drawn_.dx && frameAt_.dy == drawn_.dy;
  if (!current) {
    // Nothing copied the last frame: every redraw moves the picture (nothing else animates),
    // and drawing it straight away saves a pass.
    if (moved && !reused_) return false;
    if (!usable) {
      // Like the target: memory for client-side rendering, a server pixmap on X11. On a HiDPI
      // screen the picture at one pixel a point, enlarged as the light steps enlarge it, so
      // that a partial redraw shows the same pixels as the steps around it.
      frame_ = scale > 1 ? Cairo::RefPtr<Cairo::Surface>(
                               Cairo::ImageSurface::create(Cairo::FORMAT_RGB24, w, h))
                         : Cairo::Surface::create(cr->get_target(), Cairo::CONTENT_COLOR, w, h);
      frameW_ = w;
      frameH_ = h;
      frameScale_ = scale;
    }
    paintPicture(Cairo::Context::create(frame_));
    frameAt_ = drawn_;
    frameHolds_ = true;
    reused_ = false;
  } else {
    reused_ = true;
  }
  cr->set_source(frame_, 0, 0);
  if (scale > 1) cairo_pattern_set_filter(cairo_get_source(c), CAIRO_FILTER_NEAREST);
  cr->paint();
  return true;
}

// ---- SplashLogo ----

SplashLogo::SplashLogo()
    : logo_(kLogoSize, kLogoRadius),
      entrance_(*this, kEntranceDuration),
      pulse_(*this, kPulseDuration) {
  set_has_window(false);
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  entrance_.onTick = [this] { queue_draw(); };
  pulse_.onTick = [this] { queue_draw(); };
  entrance_.onCompleted = [this] {
    // The pulse only starts for a logo that is still on screen.
    if (!get_mapped()) return;
    requestHaptic(HapticKind::medium);
    pulse_.repeat(true);
  };
}

void SplashLogo::freezeAt(double entrance, double pulse) {
  started_ = true;
  entrance_.stop();
  pulse_.stop();
  entrance_.setValue(entrance);
  pulse_.setValue(pulse);
}

void SplashLogo::on_map() {
  Gtk::Widget::on_map();
  if (!started_) {
    started_ = true;
    entrance_.forward();
  }
}

void SplashLogo::get_preferred_width_vfunc(int& minimum, int& natural) const {
  minimum = natural = static_cast<int>(kLogoSize);
}
void SplashLogo::get_preferred_height_vfunc(int& minimum, int& natural) const {
  minimum = natural = static_cast<int>(kLogoSize);
}

void SplashLogo::on_size_allocate(Gtk::Allocation& allocation) {
  set_allocation(allocation);
  Gtk::Allocation clip(allocation.get_x() - kSplashBleed, allocation.get_y() - kSplashBleed,
                       allocation.get_width() + 2 * kSplashBleed,
                       allocation.get_height() + 2 * kSplashBleed);
  set_clip(clip);
}

bool SplashLogo::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const ui::SplashLook look = ui::splashLook(entrance_.value(), pulse_.value());
  if (look.opacity <= 0 || look.scale <= 0) return true;
  const double w = get_allocated_width();
  const double h = get_allocated_height();
  cr->push_group();
  cr->translate(w / 2, h / 2);
  cr->scale(look.scale, look.scale);
  cr->translate(-kLogoSize / 2, -kLogoSize / 2);
  ui::paintGlow(cr, ui::Rect{0, 0, kLogoSize, kLogoSize}, kLogoRadius,
                kPaleBlue.withAlpha(look.glowAlpha), look.glowBlur, look.glowSpread);
  logo_.paintLogo(cr);
  cr->pop_group_to_source();
  cr->paint_with_alpha(look.opacity);
  return true;
}

}  // namespace kelbo::app
