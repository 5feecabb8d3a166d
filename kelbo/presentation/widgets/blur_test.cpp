#include "kelbo/presentation/widgets/blur.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace kelbo::app::ui {
namespace {

// A premultiplied image in doubles per channel (B, G, R, A as Cairo stores them), for references.
struct Planes {
  int w = 0, h = 0;
  std::vector<double> v;  // (y * w + x) * 4 + c
  double& at(int x, int y, int c) { return v[(static_cast<size_t>(y) * w + x) * 4 + c]; }
  double at(int x, int y, int c) const { return v[(static_cast<size_t>(y) * w + x) * 4 + c]; }
};

Planes toPlanes(const std::vector<std::uint32_t>& px, int w, int h, int stride) {
  Planes p{w, h, std::vector<double>(static_cast<size_t>(w) * h * 4)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 4; ++c) p.at(x, y, c) = (px[y * stride + x] >> (8 * c)) & 0xFF;
    }
  }
  return p;
}

// Separable filtering with the edges repeated outwards, in doubles.
Planes filter(const Planes& in, const std::vector<double>& kernel) {
  const int r = static_cast<int>(kernel.size() / 2);
  Planes tmp = in, out = in;
  for (int y = 0; y < in.h; ++y) {
    for (int x = 0; x < in.w; ++x) {
      for (int c = 0; c < 4; ++c) {
        double s = 0;
        for (int i = -r; i <= r; ++i)
          s += kernel[i + r] * in.at(std::clamp(x + i, 0, in.w - 1), y, c);
        tmp.at(x, y, c) = s;
      }
    }
  }
  for (int y = 0; y < in.h; ++y) {
    for (int x = 0; x < in.w; ++x) {
      for (int c = 0; c < 4; ++c) {
        double s = 0;
        for (int i = -r; i <= r; ++i)
          s += kernel[i + r] * tmp.at(x, std::clamp(y + i, 0, in.h - 1), c);
        out.at(x, y, c) = s;
      }
    }
  }
  return out;
}

Planes referenceBoxes(Planes p, double sigma) {
  for (int box : boxesForSigma(sigma)) p = filter(p, std::vector<double>(box, 1.0 / box));
  return p;
}

Planes referenceGaussian(const Planes& p, double sigma) {
  const int r = static_cast<int>(std::ceil(4 * sigma));
  std::vector<double> k(2 * r + 1);
  double total = 0;
  for (int i = -r; i <= r; ++i) total += k[i + r] = std::exp(-i * i / (2 * sigma * sigma));
  for (double& v : k) v /= total;
  return filter(p, k);
}

struct Diff {
  double max = 0, mean = 0;
};
// Differences `margin` pixels and more inside the edges.
Diff compare(const Planes& a, const Planes& b, int margin = 0) {
  Diff d;
  int count = 0;
  for (int y = margin; y < a.h - margin; ++y) {
    for (int x = margin; x < a.w - margin; ++x) {
      for (int c = 0; c < 4; ++c) {
        const double e = std::abs(a.at(x, y, c) - b.at(x, y, c));
        d.max = std::max(d.max, e);
        d.mean += e;
        ++count;
      }
    }
  }
  d.mean /= std::max(count, 1);
  return d;
}

// Opaque coloured rectangles on a dark field, half-transparent ones over them, and noise: edges
// of every direction and both flat and busy areas.
std::vector<std::uint32_t> testImage(int w, int h, int stride, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint32_t> px(static_cast<size_t>(stride) * h, 0xDEADBEEF);  // padding marked
  auto premul = [](int r, int g, int b, int a) {
    return static_cast<std::uint32_t>(a) << 24 | static_cast<std::uint32_t>(r * a / 255) << 16 |
           static_cast<std::uint32_t>(g * a / 255) << 8 | static_cast<std::uint32_t>(b * a / 255);
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int r = 20, g = 30, b = 90, a = 255;
      if (x > w / 4 && x < w / 2 && y > h / 5) r = 240, g = 200, b = 40;
      if ((x - 2 * w / 3) * (x - 2 * w / 3) + (y - h / 2) * (y - h / 2) < h * h / 9)
        r = 250, g = 250, b = 250;
      if (y > 3 * h / 4) a = 120;
      const int noise = static_cast<int>(rng() % 9) - 4;
      px[y * stride + x] = premul(std::clamp(r + noise, 0, 255), g, b, a);
    }
  }
  return px;
}

TEST(BlurTest, ThreeBoxesHaveTheVarianceOfTheGaussian) {
  for (double sigma : {1.0, 2.5, 4.0, 6.0, 12.0, 18.0, 40.0}) {
    double variance = 0;
    for (int box : boxesForSigma(sigma)) {
      EXPECT_EQ(box % 2, 1) << sigma;
      variance += (box * box - 1) / 12.0;
    }
    EXPECT_NEAR(std::sqrt(variance), sigma, 0.1 * sigma + 0.3) << sigma;
  }
}

TEST(BlurTest, MatchesThreeExactBoxPassesAndComesCloseToAGaussian) {
  // Widths that exercise both the 16-byte steps and the tail, and a stride wider than a row.
  const int w = 67, h = 53, stride = 71;
  const auto image = testImage(w, h, stride, 7);
  const Planes original = toPlanes(image, w, h, stride);
  BlurScratch scratch;
  for (double sigma : {1.0, 2.0, 3.5, 6.0}) {
    auto px = image;
    boxBlur(px.data(), w, h, stride, sigma, scratch);
    const Planes blurred = toPlanes(px, w, h, stride);
    // Rounding after each of six passes, and nothing more.
    const Diff boxes = compare(blurred, referenceBoxes(original, sigma));
    EXPECT_LE(boxes.max, 3.0) << sigma;
    EXPECT_LE(boxes.mean, 1.0) << sigma;
    // The padding between rows is left alone, and colour never exceeds alpha.
    for (int y = 0; y < h; ++y) {
      for (int x = w; x < stride; ++x) EXPECT_EQ(px[y * stride + x], 0xDEADBEEF);
      for (int x = 0; x < w; ++x) {
        const std::uint32_t p = px[y * stride + x];
        for (int c = 0; c < 3; ++c) EXPECT_LE((p >> (8 * c)) & 0xFF, p >> 24);
      }
    }
    // Away from the edges (each pass repeats them on its own, a Gaussian does so once), and
    // once the odd widths are fine enough to shape a bell (at sigma 1 they are 1, 1 and 3).
    if (sigma < 2) continue;
    const Diff gauss = compare(blurred, referenceGaussian(original, sigma),
                               static_cast<int>(std::ceil(3 * sigma)));
    EXPECT_LE(gauss.max, 0.04 * 255) << sigma;
    EXPECT_LE(gauss.mean, 1.5) << sigma;
  }
}

TEST(BlurTest, FlatColourStaysExactlyTheSame) {
  const int w = 23, h = 9;
  BlurScratch scratch;
  for (std::uint32_t colour : {0xFFFFFFFFu, 0xFF0A1B2Cu, 0x80402010u, 0u}) {
    for (double sigma : {0.7, 3.0, 9.0, 45.0, 80.0}) {
      std::vector<std::uint32_t> px(static_cast<size_t>(w) * h, colour);
      boxBlur(px.data(), w, h, w, sigma, scratch);
      for (std::uint32_t p : px) ASSERT_EQ(p, colour) << std::hex << colour << " " << sigma;
    }
  }
}

TEST(BlurTest, HugeBlursTakeTheWidePathAndStillMatch) {
  // Boxes wider than the 16-bit sums allow.
  const int w = 20, h = 18;
  const auto image = testImage(w, h, w, 3);
  auto px = image;
  BlurScratch scratch;
  boxBlur(px.data(), w, h, w, 80, scratch);
  const Diff d = compare(toPlanes(px, w, h, w), referenceBoxes(toPlanes(image, w, h, w), 80));
  EXPECT_LE(d.max, 3.0);
}

TEST(BlurTest, SmallSigmaAndEmptyImagesAreLeftAlone) {
  BlurScratch scratch;
  auto px = testImage(8, 8, 8, 1);
  const auto before = px;
  boxBlur(px.data(), 8, 8, 8, 0.3, scratch);
  EXPECT_EQ(px, before);
  boxBlur(px.data(), 0, 8, 8, 5, scratch);
  boxBlur(nullptr, 8, 8, 8, 5, scratch);
  EXPECT_EQ(px, before);
}

TEST(BlurTest, BlocksAreAveragedAndTheEdgeRepeats) {
  // 5 x 3 source, blocks of 2: the last column and the last row repeat into the blocks that
  // reach past them.
  const std::vector<std::uint32_t> src = {
      0x00000000, 0x00000004, 0x00000008, 0x0000000C, 0x00000010,  //
      0x00000100, 0x00000104, 0x00000108, 0x0000010C, 0x00000110,  //
      0x00000200, 0x00000204, 0x00000208, 0x0000020C, 0x00000210,
  };
  std::vector<std::uint32_t> dst(3 * 2, 0);
  BlurScratch scratch;
  downsampleBlocks(src.data(), 5, 3, 5, 2, dst.data(), 3, 2, 3, false, scratch);
  const std::vector<std::uint32_t> expected = {
      0x00000102, 0x0000010A, 0x00000110,  // rows 0 and 1 (a half rounds up)
      0x00000202, 0x0000020A, 0x00000210,  // row 2 twice
  };
  EXPECT_EQ(dst, expected);
  // Sources whose alpha byte means nothing come out opaque.
  downsampleBlocks(src.data(), 5, 3, 5, 2, dst.data(), 3, 2, 3, true, scratch);
  for (size_t i = 0; i < dst.size(); ++i) EXPECT_EQ(dst[i], expected[i] | 0xFF000000u);
}

// Bilinear enlargement by `factor` with the edges repeated, pixel centres matched as Cairo does
// when it paints the small image scaled up.
Planes enlarge(const Planes& small, int factor, int w, int h) {
  Planes out{w, h, std::vector<double>(static_cast<size_t>(w) * h * 4)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double sx = std::clamp((x + 0.5) / factor - 0.5, 0.0, small.w - 1.0);
      const double sy = std::clamp((y + 0.5) / factor - 0.5, 0.0, small.h - 1.0);
      const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
      const int x1 = std::min(x0 + 1, small.w - 1), y1 = std::min(y0 + 1, small.h - 1);
      const double fx = sx - x0, fy = sy - y0;
      for (int c = 0; c < 4; ++c) {
        out.at(x, y, c) = (1 - fy) * ((1 - fx) * small.at(x0, y0, c) + fx * small.at(x1, y0, c)) +
                          fy * ((1 - fx) * small.at(x0, y1, c) + fx * small.at(x1, y1, c));
      }
    }
  }
  return out;
}

TEST(BlurTest, ABlurAtAQuarterOfTheResolutionLooksLikeTheFullOne) {
  // What a frosted bar does with sigma 18: average 4 x 4 blocks, blur by 4.5, enlarge again.
  const int w = 128, h = 96, factor = 4;
  const auto image = testImage(w, h, w, 11);
  const int sw = w / factor, sh = h / factor;
  std::vector<std::uint32_t> small(static_cast<size_t>(sw) * sh);
  BlurScratch scratch;
  downsampleBlocks(image.data(), w, h, w, factor, small.data(), sw, sh, sw, false, scratch);
  boxBlur(small.data(), sw, sh, sw, 18.0 / factor, scratch);
  const Planes result = enlarge(toPlanes(small, sw, sh, sw), factor, w, h);
  auto full = image;
  boxBlur(full.data(), w, h, w, 18, scratch);
  const Diff d = compare(result, toPlanes(full, w, h, w));
  EXPECT_LE(d.max, 0.04 * 255);
  EXPECT_LE(d.mean, 1.0);
  const Diff gauss = compare(result, referenceGaussian(toPlanes(image, w, h, w), 18), 40);
  EXPECT_LE(gauss.max, 0.04 * 255);
}

}  // namespace
}  // namespace kelbo::app::ui
