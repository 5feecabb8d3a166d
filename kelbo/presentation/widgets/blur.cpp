/*
 * Blurs images with sliding box averages and shrinks them by averaging blocks. boxBlur makes three
 * passes down the columns, turns the image on its diagonal, repeats them and turns it back, so
 * rows need no code of their own. boxPass chooses by box width between a copy, 16-bit sums and
 * wide sums. Blurring and shrinking borrow the same scratch sums, so nothing there may be relied
 * on between calls. Averaging treats the four channels alike, alpha included, which suits
 * premultiplied colour.
 */
#include "kelbo/presentation/widgets/blur.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelbo::app::ui {

namespace {

// Running sums of boxes up to this width fit 16 bits with the rounding term, and the 16-bit
// reciprocal still gives every flat colour back exactly.
constexpr int kNarrowBoxLimit = 127;
// A block of factor x factor pixels summed in 16 bits.
constexpr int kMaxFactor = 15;

// Clamping the row is what repeats the edges: row -3 reads as row 0, and in an image of 18 rows,
// row 20 reads as row 17.
const std::uint8_t* rowBytes(const std::uint32_t* base, int stride, int y, int rows) {
  return reinterpret_cast<const std::uint8_t*>(
      base + static_cast<std::ptrdiff_t>(std::clamp(y, 0, rows - 1)) * stride);
}

// One box of `2 * radius + 1` rows over each column of `cols` pixels, the first and last rows
// repeated outwards; `src` and `dst` must not overlap. Every byte is one channel, so the loop
// runs over the row's bytes 16 at a time.
void boxPassNarrow(const std::uint32_t* src, int srcStride, std::uint32_t* dst, int dstStride,
                   int cols, int rows, int radius, std::uint16_t* sums) {
  const int width = 2 * radius + 1;
  // Multiplying by m, 65536 / width rounded up, replaces a division. For width 5, m is 13108 and
  // half is 2; a flat 255 sums to 1275, and 1277 * 13108 >> 16 is 255 again. The radius must be at
  // least 1, since width 1 would need m = 65536, which does not fit 16 bits.
  const auto m = static_cast<std::uint16_t>((65536 + width - 1) / width);
  const auto half = static_cast<std::uint16_t>(width / 2);
  const int n = cols * 4;
  const std::uint8_t* first = rowBytes(src, srcStride, 0, rows);
  // Builds the window around row 0. Rows -radius to 0 read as the first row, so radius 2 starts
  // with 3 * row 0 + row 1 + row 2.
  for (int k = 0; k < n; ++k) sums[k] = static_cast<std::uint16_t>((radius + 1) * first[k]);
  for (int i = 1; i <= radius; ++i) {
    const std::uint8_t* p = rowBytes(src, srcStride, i, rows);
    for (int k = 0; k < n; ++k) sums[k] = static_cast<std::uint16_t>(sums[k] + p[k]);
  }
  for (int y = 0; y < rows; ++y) {
    auto* out = reinterpret_cast<std::uint8_t*>(dst + static_cast<std::ptrdiff_t>(y) * dstStride);
    // Once row y is written, row y + radius + 1 enters the window and row y - radius leaves. The
    // leaving row is read from src again, so writing output over src would corrupt the sums.
    const std::uint8_t* add = rowBytes(src, srcStride, y + radius + 1, rows);
    const std::uint8_t* sub = rowBytes(src, srcStride, y - radius, rows);
    int k = 0;
#if defined(__SSE2__)
    const __m128i vm = _mm_set1_epi16(static_cast<short>(m));
    const __m128i vh = _mm_set1_epi16(static_cast<short>(half));
    const __m128i zero = _mm_setzero_si128();
    for (; k + 16 <= n; k += 16) {
      auto* s = reinterpret_cast<__m128i*>(sums + k);
      __m128i s0 = _mm_loadu_si128(s);
      __m128i s1 = _mm_loadu_si128(s + 1);
      // The high half of the product equals the scalar loop's shift by 16, so both loops give the
      // same bytes.
      const __m128i o0 = _mm_mulhi_epu16(_mm_add_epi16(s0, vh), vm);
      const __m128i o1 = _mm_mulhi_epu16(_mm_add_epi16(s1, vh), vm);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_packus_epi16(o0, o1));
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(add + k));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sub + k));
      // The difference may wrap below zero, but adding it modulo 65536 still gives the true sum,
      // at most 127 * 255 = 32385.
      s0 = _mm_add_epi16(s0, _mm_sub_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero)));
      s1 = _mm_add_epi16(s1, _mm_sub_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero)));
      _mm_storeu_si128(s, s0);
      _mm_storeu_si128(s + 1, s1);
    }
#endif
    // Finishes the row, or does all of it without SSE2. For 67 pixels, 268 bytes, the vector steps
    // cover 256 and 12 remain.
    for (; k < n; ++k) {
      out[k] = static_cast<std::uint8_t>((static_cast<std::uint32_t>(sums[k] + half) * m) >> 16);
      sums[k] = static_cast<std::uint16_t>(sums[k] + add[k] - sub[k]);
    }
  }
}

// The same for boxes too wide for 16-bit sums (huge blurs only): 32-bit sums, one at a time.
void boxPassWide(const std::uint32_t* src, int srcStride, std::uint32_t* dst, int dstStride,
                 int cols, int rows, int radius) {
  // The sums are 64 bits wide and divided exactly, so the reciprocal's width limit does not apply.
  const std::uint64_t width = 2 * static_cast<std::uint64_t>(radius) + 1;
  const std::uint64_t half = width / 2;
  const int n = cols * 4;
  std::vector<std::uint64_t> sums(static_cast<std::size_t>(n));
  const std::uint8_t* first = rowBytes(src, srcStride, 0, rows);
  for (int k = 0; k < n; ++k) sums[k] = static_cast<std::uint64_t>(radius + 1) * first[k];
  // The radius may exceed the image: with 18 rows and radius 79, rows 18 to 79 add row 17 again.
  for (int i = 1; i <= radius; ++i) {
    const std::uint8_t* p = rowBytes(src, srcStride, i, rows);
    for (int k = 0; k < n; ++k) sums[k] += p[k];
  }
  for (int y = 0; y < rows; ++y) {
    auto* out = reinterpret_cast<std::uint8_t*>(dst + static_cast<std::ptrdiff_t>(y) * dstStride);
    const std::uint8_t* add = rowBytes(src, srcStride, y + radius + 1, rows);
    const std::uint8_t* sub = rowBytes(src, srcStride, y - radius, rows);
    for (int k = 0; k < n; ++k) {
      out[k] = static_cast<std::uint8_t>((sums[k] + half) / width);
      sums[k] = sums[k] + add[k] - sub[k];
    }
  }
}

void boxPass(const std::uint32_t* src, int srcStride, std::uint32_t* dst, int dstStride, int cols,
             int rows, int box, BlurScratch& scratch) {
  const int radius = (box - 1) / 2;
  // Width 1 changes nothing, but the next step reads dst, so the rows are still copied. This also
  // keeps radius 0 out of boxPassNarrow.
  if (radius <= 0) {
    for (int y = 0; y < rows; ++y) {
      std::copy_n(src + static_cast<std::ptrdiff_t>(y) * srcStride, cols,
                  dst + static_cast<std::ptrdiff_t>(y) * dstStride);
    }
  } else if (box <= kNarrowBoxLimit) {
    boxPassNarrow(src, srcStride, dst, dstStride, cols, rows, radius,
                  scratch.sums(static_cast<std::size_t>(cols) * 4));
  } else {
    boxPassWide(src, srcStride, dst, dstStride, cols, rows, radius);
  }
}

// dst (cols rows of `rows` pixels) = src (rows rows of `cols` pixels) turned on its diagonal,
// in tiles that stay in the cache.
void transpose(const std::uint32_t* src, int srcStride, int cols, int rows, std::uint32_t* dst,
               int dstStride) {
  // Reading along a row writes down a column, touching another row of dst for each pixel; a tile
  // limits that to 16 rows at a time.
  constexpr int kTile = 16;
  for (int y0 = 0; y0 < rows; y0 += kTile) {
    const int y1 = std::min(rows, y0 + kTile);
    for (int x0 = 0; x0 < cols; x0 += kTile) {
      const int x1 = std::min(cols, x0 + kTile);
      for (int y = y0; y < y1; ++y) {
        const std::uint32_t* s = src + static_cast<std::ptrdiff_t>(y) * srcStride;
        for (int x = x0; x < x1; ++x) dst[static_cast<std::ptrdiff_t>(x) * dstStride + y] = s[x];
      }
    }
  }
}

}  // namespace

// A box of width w has variance (w * w - 1) / 12, so three equal ones need w = sqrt(4 * sigma *
// sigma + 1). The odd widths on either side are mixed, m of them the smaller. Sigma 6 gives 12.04,
// hence 11 and 13; m is 72 / 48 = 1.5, rounded to 2, so the result is 11, 11, 13. Odd widths have
// a centre pixel, so a pass does not shift the image.
std::array<int, 3> boxesForSigma(double sigma) {
  constexpr int n = 3;
  const double ideal = std::sqrt(12 * sigma * sigma / n + 1);
  int wl = static_cast<int>(std::floor(ideal));
  if (wl % 2 == 0) --wl;
  wl = std::max(wl, 1);
  const int wu = wl + 2;
  const double mIdeal = (12 * sigma * sigma - n * wl * wl - 4 * n * wl - 3 * n) / (-4.0 * wl - 4);
  const int m = static_cast<int>(std::lround(mIdeal));
  std::array<int, 3> sizes{};
  for (int i = 0; i < n; ++i) sizes[i] = i < m ? wl : wu;
  return sizes;
}

// Grows but never shrinks, and keeps old contents, so callers must write before reading. A larger
// request for the same buffer may move it and invalidate earlier pointers. The index must be 0 or
// 1.
std::uint32_t* BlurScratch::buffer(int which, std::size_t pixels) {
  auto& b = buffers_[static_cast<std::size_t>(which)];
  if (b.size() < pixels) b.resize(pixels);
  return b.data();
}

std::uint16_t* BlurScratch::sums(std::size_t count) {
  if (sums_.size() < count) sums_.resize(count);
  return sums_.data();
}

void boxBlur(std::uint32_t* pixels, int width, int height, int stride, double sigma,
             BlurScratch& scratch) {
  // Written as a negated comparison so that a NaN sigma also returns here.
  if (!pixels || width <= 0 || height <= 0 || !(sigma >= 0.5)) return;
  const std::array<int, 3> boxes = boxesForSigma(sigma);
  const auto count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::uint32_t* a = scratch.buffer(0, count);
  std::uint32_t* b = scratch.buffer(1, count);
  // Down the columns: pixels -> a -> b -> a, rows `width` apart.
  boxPass(pixels, stride, a, width, width, height, boxes[0], scratch);
  boxPass(a, width, b, width, width, height, boxes[1], scratch);
  boxPass(b, width, a, width, width, height, boxes[2], scratch);
  // Along the rows, as columns of the turned image: rows `height` apart.
  transpose(a, width, width, height, b, height);
  // Columns and rows swap roles: the turned image has width rows of height pixels. Three passes
  // starting from b end in a.
  boxPass(b, height, a, height, height, width, boxes[0], scratch);
  boxPass(a, height, b, height, height, width, boxes[1], scratch);
  boxPass(b, height, a, height, height, width, boxes[2], scratch);
  // The caller's pixels are first overwritten here, width per row, so padding within the stride
  // stays untouched.
  transpose(a, height, height, width, pixels, stride);
}

void downsampleBlocks(const std::uint32_t* src, int srcWidth, int srcHeight, int srcStride,
                      int factor, std::uint32_t* dst, int dstWidth, int dstHeight, int dstStride,
                      bool opaque, BlurScratch& scratch) {
  if (!src || !dst || srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0) return;
  // Keeps the divisor above zero and each row sum at or below 15 * 255 = 3825.
  factor = std::clamp(factor, 1, kMaxFactor);
  const std::uint32_t alphaMask = opaque ? 0xFF000000u : 0;
  // Each output row: the block's rows summed per channel, then each block's columns.
  const int cols = std::min(srcWidth, dstWidth * factor);
  const int n = cols * 4;
  std::uint16_t* acc = scratch.sums(static_cast<std::size_t>(n));
  const int area = factor * factor;
  for (int oy = 0; oy < dstHeight; ++oy) {
    std::fill_n(acc, n, std::uint16_t{0});
    for (int i = 0; i < factor; ++i) {
      const std::uint8_t* p = rowBytes(src, srcStride, oy * factor + i, srcHeight);
      int k = 0;
#if defined(__SSE2__)
      const __m128i zero = _mm_setzero_si128();
      for (; k + 16 <= n; k += 16) {
        auto* s = reinterpret_cast<__m128i*>(acc + k);
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
        _mm_storeu_si128(s, _mm_add_epi16(_mm_loadu_si128(s), _mm_unpacklo_epi8(v, zero)));
        _mm_storeu_si128(s + 1, _mm_add_epi16(_mm_loadu_si128(s + 1), _mm_unpackhi_epi8(v, zero)));
      }
#endif
      for (; k < n; ++k) acc[k] = static_cast<std::uint16_t>(acc[k] + p[k]);
    }
    std::uint32_t* out = dst + static_cast<std::ptrdiff_t>(oy) * dstStride;
    for (int ox = 0; ox < dstWidth; ++ox) {
      std::uint32_t sum[4] = {0, 0, 0, 0};
      for (int j = 0; j < factor; ++j) {
        // With 5 columns and factor 2, the third block reads column 4 twice, so dividing by the
        // full area stays right.
        const int x = std::min(ox * factor + j, cols - 1);
        for (int c = 0; c < 4; ++c) sum[c] += acc[x * 4 + c];
      }
      std::uint32_t pixel = 0;
      for (int c = 0; c < 4; ++c) {
        // Adding half the area rounds to nearest: values 0, 0, 1, 1 sum to 2, and (2 + 2) / 4
        // gives 1.
        const std::uint32_t v =
            (sum[c] + static_cast<std::uint32_t>(area / 2)) / static_cast<std::uint32_t>(area);
        pixel |= v << (8 * c);
      }
      out[ox] = pixel | alphaMask;
    }
  }
}

}  // namespace kelbo::app::ui
