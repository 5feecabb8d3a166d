// The pixel work behind frosted surfaces and glows, free of Cairo and of any display: a
// three-pass box blur that comes within a few percent of a Gaussian, and the block average that
// shrinks a backdrop before it is blurred. Pixels are 32-bit premultiplied ARGB as Cairo stores
// them; rows are `stride` pixels apart.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace kelbo::app::ui {

// Box widths (odd) whose three passes approximate a Gaussian of sigma.
std::array<int, 3> boxesForSigma(double sigma);

// Working memory of the blur, kept between frames so that a frame neither allocates nor clears
// memory. Not for use by two blurs at once.
class BlurScratch {
 public:
  std::uint32_t* buffer(int which, std::size_t pixels);
  std::uint16_t* sums(std::size_t count);

 private:
  std::array<std::vector<std::uint32_t>, 2> buffers_;
  std::vector<std::uint16_t> sums_;
};

// Blurs `width` x `height` pixels in place; the edges repeat outwards. Sigma below 0.5 leaves
// them as they are.
void boxBlur(std::uint32_t* pixels, int width, int height, int stride, double sigma,
             BlurScratch& scratch);

// Averages blocks of factor x factor (at most 15 x 15) source pixels into each of `dstWidth` x
// `dstHeight` pixels. A block that reaches past the source's `srcWidth` x `srcHeight` repeats its
// last row and column. `opaque` forces alpha to 255, for sources whose alpha byte is unused
// (RGB24).
void downsampleBlocks(const std::uint32_t* src, int srcWidth, int srcHeight, int srcStride,
                      int factor, std::uint32_t* dst, int dstWidth, int dstHeight, int dstStride,
                      bool opaque, BlurScratch& scratch);

}  // namespace kelbo::app::ui
