// The backdrop blur on Cairo image targets (what GDK_RENDERING=image gives a frame), no display.
#include "kelbo/presentation/widgets/frosted.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "kelbo/presentation/widgets/blur.h"

namespace kelbo::app::ui {
namespace {

constexpr int kW = 160, kH = 120;

// Vertical stripes of 12 pixels, blue and white, under a horizontal band of green.
Cairo::RefPtr<Cairo::ImageSurface> stripes(Cairo::Format format) {
  auto s = Cairo::ImageSurface::create(format, kW, kH);
  auto cr = Cairo::Context::create(s);
  cr->set_source_rgb(0.1, 0.2, 0.6);
  cr->paint();
  cr->set_source_rgb(1, 1, 1);
  for (int x = 0; x < kW; x += 24) cr->rectangle(x, 0, 12, kH);
  cr->fill();
  cr->set_source_rgb(0.2, 0.8, 0.3);
  cr->rectangle(0, 50, kW, 20);
  cr->fill();
  s->flush();
  return s;
}

std::uint32_t pixel(const Cairo::RefPtr<Cairo::ImageSurface>& s, int x, int y) {
  s->flush();
  return reinterpret_cast<const std::uint32_t*>(s->get_data() + y * s->get_stride())[x];
}

int channelDiff(std::uint32_t a, std::uint32_t b) {
  int worst = 0;
  for (int c = 0; c < 4; ++c) {
    worst = std::max(worst, std::abs(static_cast<int>((a >> (8 * c)) & 0xFF) -
                                     static_cast<int>((b >> (8 * c)) & 0xFF)));
  }
  return worst;
}

TEST(FrostedTest, BackdropBlurMatchesAFullResolutionBlurInsideTheShape) {
  for (Cairo::Format format : {Cairo::FORMAT_RGB24, Cairo::FORMAT_ARGB32}) {
    auto target = stripes(format);
    auto reference = stripes(Cairo::FORMAT_ARGB32);
    BlurScratch scratch;
    boxBlur(reinterpret_cast<std::uint32_t*>(reference->get_data()), kW, kH,
            reference->get_stride() / 4, 18, scratch);
    reference->mark_dirty();
    const Rect shape{30, 30, 100, 60};
    paintBackdropBlur(Cairo::Context::create(target), shape, 16, 18);
    int worst = 0;
    for (int y = 40; y < 80; ++y) {
      for (int x = 40; x < 120; ++x) {
        worst =
            std::max(worst, channelDiff(pixel(target, x, y) | 0xFF000000u, pixel(reference, x, y)));
      }
    }
    // The stripes are gone and what is left is the full blur's colour, within a few percent.
    EXPECT_LE(worst, 10) << format;
    // Outside the rounded shape nothing changed: a corner, and a point beside the shape.
    auto fresh = stripes(format);
    EXPECT_EQ(pixel(target, 31, 31), pixel(fresh, 31, 31));
    EXPECT_EQ(pixel(target, 20, 60), pixel(fresh, 20, 60));
  }
}

TEST(FrostedTest, ImageAndReadBackPathsAgree) {
  // A recording surface cannot be read in place: it takes the path an X window takes.
  auto image = stripes(Cairo::FORMAT_ARGB32);
  auto recording = Cairo::RecordingSurface::create(Cairo::CONTENT_COLOR_ALPHA);
  {
    auto cr = Cairo::Context::create(recording);
    cr->set_source(image, 0, 0);
    cr->paint();
    cr->rectangle(0, 0, kW, kH);
    cr->clip();
    paintBackdropBlur(cr, Rect{30, 30, 100, 60}, 0, 18);
  }
  auto replayed = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, kW, kH);
  {
    auto cr = Cairo::Context::create(replayed);
    cr->set_source(recording, 0, 0);
    cr->paint();
  }
  paintBackdropBlur(Cairo::Context::create(image), Rect{30, 30, 100, 60}, 0, 18);
  int worst = 0;
  for (int y = 30; y < 90; ++y) {
    for (int x = 30; x < 130; ++x)
      worst = std::max(worst, channelDiff(pixel(image, x, y), pixel(replayed, x, y)));
  }
  EXPECT_LE(worst, 2);
}

TEST(FrostedTest, ATranslucentBackdropIsReplacedNotPaintedOver) {
  // Over itself a half-transparent colour would grow more opaque; the blur must replace it.
  auto target = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 64, 64);
  {
    auto cr = Cairo::Context::create(target);
    cr->set_operator(Cairo::OPERATOR_SOURCE);
    cr->set_source_rgba(0.2, 0.4, 0.8, 0.5);
    cr->paint();
  }
  const std::uint32_t before = pixel(target, 32, 32);
  paintBackdropBlur(Cairo::Context::create(target), Rect{8, 8, 48, 48}, 12, 16);
  for (int y = 16; y < 48; y += 4) {
    for (int x = 16; x < 48; x += 4) EXPECT_LE(channelDiff(pixel(target, x, y), before), 1);
  }
}

TEST(FrostedTest, OnlyTheClipIsRedrawn) {
  auto target = stripes(Cairo::FORMAT_RGB24);
  auto fresh = stripes(Cairo::FORMAT_RGB24);
  auto cr = Cairo::Context::create(target);
  cr->rectangle(60, 40, 20, 20);
  cr->clip();
  paintBackdropBlur(cr, Rect{20, 20, 120, 80}, 0, 18);
  int changedInside = 0;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const bool inside = x >= 60 && x < 80 && y >= 40 && y < 60;
      if (!inside) {
        ASSERT_EQ(pixel(target, x, y), pixel(fresh, x, y)) << x << "," << y;
      } else if (pixel(target, x, y) != pixel(fresh, x, y)) {
        ++changedInside;
      }
    }
  }
  EXPECT_GT(changedInside, 200);
}

TEST(FrostedTest, TheBlurIsKeptWhileTheBackdropIsTheSame) {
  BackdropCache cache;
  const Rect shape{30, 30, 100, 60};
  auto target = stripes(Cairo::FORMAT_RGB24);
  paintBackdropBlur(Cairo::Context::create(target), shape, 0, 18, &cache);
  ASSERT_TRUE(cache.blurred);
  const auto kept = cache.blurred;
  const std::uint32_t first = pixel(target, 80, 60);

  // Mark the kept blur: a frame over the same backdrop shows the mark, so it was not redone.
  kept->flush();
  auto* data = reinterpret_cast<std::uint32_t*>(kept->get_data());
  std::fill_n(data, kept->get_stride() / 4 * kept->get_height(), 0xFFFF0000u);
  kept->mark_dirty();
  target = stripes(Cairo::FORMAT_RGB24);
  paintBackdropBlur(Cairo::Context::create(target), shape, 0, 18, &cache);
  EXPECT_EQ(pixel(target, 80, 60) & 0xFFFFFF, 0xFF0000u);

  // A changed backdrop is blurred again.
  target = stripes(Cairo::FORMAT_RGB24);
  {
    auto cr = Cairo::Context::create(target);
    cr->set_source_rgb(0, 0, 0);
    cr->rectangle(0, 0, 4, 4);
    cr->fill();
  }
  paintBackdropBlur(Cairo::Context::create(target), shape, 0, 18, &cache);
  EXPECT_LE(channelDiff(pixel(target, 80, 60), first), 2);
}

}  // namespace
}  // namespace kelbo::app::ui
