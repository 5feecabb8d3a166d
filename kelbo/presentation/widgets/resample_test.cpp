/*
 * Compares the scaler with a slow floating-point model of the same sampling, then with two cases
 * whose answers are exact: moves by whole pixels and a flat colour. Noise is the usual source
 * because neighbouring pixels have unrelated values, so a wrong column, row or weight shows up.
 * Where a test makes several calls they share one scratch, so anything left over from an earlier
 * scale or size would show too.
 */
#include "kelbo/presentation/widgets/resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace kelbo::app::ui {
namespace {

std::vector<std::uint32_t> noise(int w, int h, unsigned seed) {
  // The fixed seed gives the same picture on every run, so a failure can be repeated.
  std::mt19937 rng(seed);
  std::vector<std::uint32_t> px(static_cast<size_t>(w) * h);
  for (auto& p : px) p = 0xFF000000u | (rng() & 0xFFFFFF);
  return px;
}

// Bilinear sampling in doubles at each output pixel's centre, the edges repeated.
double reference(const std::vector<std::uint32_t>& src, int w, int h, double scale, double ox,
                 double oy, int x, int y, int c) {
  // Maps the output pixel's centre back to the source; the last 0.5 turns an edge position into an
  // index. With scale 2.5 and ox -30.6, x = 0 gives 31.1 / 2.5 - 0.5 = 11.94: 6 % of column 11 and
  // 94 % of column 12.
  const double sx = std::clamp((x + 0.5 - ox) / scale - 0.5, 0.0, w - 1.0);
  const double sy = std::clamp((y + 0.5 - oy) / scale - 0.5, 0.0, h - 1.0);
  const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
  // On the last column or row there is no next pixel; the index stays put and its weight is 0.
  const int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
  const double fx = sx - x0, fy = sy - y0;
  auto at = [&](int xx, int yy) {
    return static_cast<double>((src[yy * w + xx] >> (8 * c)) & 0xFF);
  };
  return (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x1, y0)) +
         fy * ((1 - fx) * at(x0, y1) + fx * at(x1, y1));
}

TEST(ResampleTest, MatchesBilinearSamplingWithinTheWeightsPrecision) {
  // The animated background's range of scales and motions, with output rows wider than the
  // 16-byte steps and a stride wider than a row.
  const int sw = 61, sh = 47;
  const auto src = noise(sw, sh, 5);
  ResampleScratch scratch;
  struct Case {
    double scale, ox, oy;
  };
  // The 0.8 case leaves the source uncovered on all four sides, so it tests the repeated edges.
  for (const Case& k : {Case{1.15, -7.3, -4.9}, Case{1.33, -20.25, -11.5}, Case{1.0, 0, 0},
                        Case{2.5, -30.6, -1.2}, Case{0.8, 3.1, 2.2}}) {
    const int dw = 53, dh = 41, stride = 57;
    std::vector<std::uint32_t> dst(static_cast<size_t>(stride) * dh, 0x12345678);
    scaleBilinear(src.data(), sw, sh, sw, k.scale, k.ox, k.oy, dst.data(), dw, dh, stride, scratch);
    double worst = 0;
    for (int y = 0; y < dh; ++y) {
      for (int x = 0; x < dw; ++x) {
        for (int c = 0; c < 4; ++c) {
          const double got = (dst[y * stride + x] >> (8 * c)) & 0xFF;
          worst =
              std::max(worst, std::abs(got - reference(src, sw, sh, k.scale, k.ox, k.oy, x, y, c)));
        }
      }
      for (int x = dw; x < stride; ++x) EXPECT_EQ(dst[y * stride + x], 0x12345678u);
    }
    // 7-bit weights move a sample by at most 1/128 of a pixel step: 2 levels on this noise,
    // plus rounding twice.
    EXPECT_LE(worst, 4.0) << k.scale;
  }
}

TEST(ResampleTest, WholePixelMovesAtScaleOneCopyExactly) {
  const int w = 30, h = 20;
  const auto src = noise(w, h, 9);
  std::vector<std::uint32_t> dst(static_cast<size_t>(w - 4) * (h - 3));
  ResampleScratch scratch;
  // Output (0, 0) shows source (4, 3), and the smaller output ends on the source's last column and
  // row, so no edge is repeated.
  scaleBilinear(src.data(), w, h, w, 1.0, -4, -3, dst.data(), w - 4, h - 3, w - 4, scratch);
  for (int y = 0; y < h - 3; ++y) {
    for (int x = 0; x < w - 4; ++x) ASSERT_EQ(dst[y * (w - 4) + x], src[(y + 3) * w + x + 4]);
  }
}

TEST(ResampleTest, FlatAndSinglePixelSourcesStayFlat) {
  ResampleScratch scratch;
  // Width 1 has no second column or row to blend with.
  for (int w : {1, 2, 9}) {
    std::vector<std::uint32_t> src(static_cast<size_t>(w) * w, 0xFF2040A0u);
    std::vector<std::uint32_t> dst(25 * 25);
    scaleBilinear(src.data(), w, w, w, 1.27, -3.4, -2.2, dst.data(), 25, 25, 25, scratch);
    for (std::uint32_t p : dst) ASSERT_EQ(p, 0xFF2040A0u) << w;
  }
}

}  // namespace
}  // namespace kelbo::app::ui
