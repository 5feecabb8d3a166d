/*
 * Scales a 32-bit image by bilinear interpolation in fixed point, in two passes. The column taps
 * and weights are worked out once per call. Then, for each output row, the two source rows it
 * needs are resampled horizontally into 16-bit buffers and mixed vertically into bytes. The
 * buffers live in the caller's scratch object and carry over from one output row to the next, so a
 * source row shared by neighbouring output rows is not resampled again. SSE2 paths and scalar
 * loops use the same arithmetic, the scalar ones finishing what the vectors leave.
 */
#include "kelbo/presentation/widgets/resample.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelbo::app::ui {

namespace {

// Seven bits keep every sum inside 16 bits: 255 * 128 + 64 = 32704, so the low-half multiplies
// lose nothing.
constexpr int kWeightBits = 7;
constexpr int kOne = 1 << kWeightBits;
constexpr int kRound = kOne / 2;

// Where output pixel i's centre falls in the source: the first of the two pixels it mixes, and
// the weight of the second.
struct Tap {
  int first;
  int weight;
};
Tap tapFor(int i, double scale, double offset, int size) {
  const double pos = (i + 0.5 - offset) / scale - 0.5;
  // Positions before the first pixel's centre take that pixel alone, which extends the edge
  // outwards.
  if (size < 2 || pos <= 0) return {0, 0};
  // The last pixel is expressed as the second of a pair with full weight, so first + 1 stays a
  // valid index.
  if (pos >= size - 1) return {size - 2, kOne};
  const double base = std::floor(pos);
  // With scale 2 and offset 0, i = 2 gives pos 0.75: first 0, weight 96 of 128.
  return {static_cast<int>(base), static_cast<int>((pos - base) * kOne)};
}

// One source row mixed along the row into 16-bit channels.
void resampleRow(const std::uint32_t* row, int srcWidth, const int* columns,
                 const std::uint16_t* weights, int dstWidth, std::uint16_t* out) {
  // A one-pixel row has no right neighbour to read, so its pixel is repeated unblended.
  if (srcWidth < 2) {
    const std::uint32_t p = row[0];
    for (int x = 0; x < dstWidth; ++x) {
      for (int c = 0; c < 4; ++c)
        out[x * 4 + c] = static_cast<std::uint16_t>((p >> (8 * c)) & 0xFF);
    }
    return;
  }
  int x = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i round = _mm_set1_epi16(kRound);
  for (; x < dstWidth; ++x) {
    // The two neighbours are adjacent in memory: one 8-byte load, eight 16-bit channels.
    const __m128i p = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + columns[x]));
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + x * 8));
    __m128i v = _mm_mullo_epi16(_mm_unpacklo_epi8(p, zero), w);
    // Shifting by 8 bytes lays the second pixel's four products over the first's; only the low
    // four sums are stored.
    v = _mm_add_epi16(_mm_add_epi16(v, _mm_srli_si128(v, 8)), round);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x * 4), _mm_srli_epi16(v, kWeightBits));
  }
#endif
  for (; x < dstWidth; ++x) {
    const std::uint32_t a = row[columns[x]], b = row[columns[x] + 1];
    const int wa = weights[x * 8], wb = weights[x * 8 + 4];
    for (int c = 0; c < 4; ++c) {
      const int va = static_cast<int>((a >> (8 * c)) & 0xFF);
      const int vb = static_cast<int>((b >> (8 * c)) & 0xFF);
      out[x * 4 + c] = static_cast<std::uint16_t>((va * wa + vb * wb + kRound) >> kWeightBits);
    }
  }
}

// Two resampled rows mixed down the column into output pixels.
void mixRows(const std::uint16_t* a, const std::uint16_t* b, int weight, int count,
             std::uint8_t* out) {
  int k = 0;
#if defined(__SSE2__)
  const __m128i wa = _mm_set1_epi16(static_cast<short>(kOne - weight));
  const __m128i wb = _mm_set1_epi16(static_cast<short>(weight));
  const __m128i round = _mm_set1_epi16(kRound);
  auto mix = [&](int at) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + at));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at));
    const __m128i v =
        _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(va, wa), _mm_mullo_epi16(vb, wb)), round);
    return _mm_srli_epi16(v, kWeightBits);
  };
  // `count` is in channels, not pixels; each round packs two groups of eight into 16 bytes.
  for (; k + 16 <= count; k += 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_packus_epi16(mix(k), mix(k + 8)));
  }
#endif
  for (; k < count; ++k) {
    out[k] =
        static_cast<std::uint8_t>((a[k] * (kOne - weight) + b[k] * weight + kRound) >> kWeightBits);
  }
}

}  // namespace

void scaleBilinear(const std::uint32_t* src, int srcWidth, int srcHeight, int srcStride,
                   double scale, double offsetX, double offsetY, std::uint32_t* dst, int dstWidth,
                   int dstHeight, int dstStride, ResampleScratch& scratch) {
  // Written as !(scale > 0) so that NaN is rejected too; dst is then left untouched.
  if (!src || !dst || srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0 ||
      !(scale > 0)) {
    return;
  }
  const auto columns = static_cast<std::size_t>(dstWidth);
  scratch.columns.resize(columns);
  scratch.weights.resize(columns * 8);
  for (int x = 0; x < dstWidth; ++x) {
    const Tap t = tapFor(x, scale, offsetX, srcWidth);
    scratch.columns[x] = t.first;
    // Each weight is repeated for four channels, first pixel then second, to match the unpacked
    // pixel pair.
    for (int c = 0; c < 4; ++c) {
      scratch.weights[x * 8 + c] = static_cast<std::uint16_t>(kOne - t.weight);
      scratch.weights[x * 8 + 4 + c] = static_cast<std::uint16_t>(t.weight);
    }
  }
  for (auto& r : scratch.rows) r.resize(columns * 4);
  std::uint16_t* rows[2] = {scratch.rows[0].data(), scratch.rows[1].data()};
  // -1 matches no wanted row, so the first output row fills both buffers.
  int have[2] = {-1, -1};  // which source row each buffer holds
  auto rowOf = [&](int y) {
    return src + static_cast<std::ptrdiff_t>(std::clamp(y, 0, srcHeight - 1)) * srcStride;
  };
  for (int y = 0; y < dstHeight; ++y) {
    const Tap t = tapFor(y, scale, offsetY, srcHeight);
    const int want[2] = {t.first, srcHeight < 2 ? t.first : t.first + 1};
    // Rows move down one at a time: the old second row is the new first.
    if (have[1] == want[0] && have[0] != want[0]) {
      // Going from rows 0 and 1 to 1 and 2, the swap leaves only row 2 to resample.
      std::swap(rows[0], rows[1]);
      std::swap(have[0], have[1]);
    }
    for (int i = 0; i < 2; ++i) {
      if (have[i] != want[i]) {
        resampleRow(rowOf(want[i]), srcWidth, scratch.columns.data(), scratch.weights.data(),
                    dstWidth, rows[i]);
        have[i] = want[i];
      }
    }
    mixRows(rows[0], rows[1], t.weight, dstWidth * 4,
            reinterpret_cast<std::uint8_t*>(dst + static_cast<std::ptrdiff_t>(y) * dstStride));
  }
}

}  // namespace kelbo::app::ui
