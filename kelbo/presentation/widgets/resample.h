// Bilinear scaling of a picture by the same factor on both axes, in two passes (along the rows,
// then down the columns). Frosted surfaces enlarge their blurred backdrop with it before Cairo
// paints it through their rounded outline: Cairo is several times slower at a scaled paint
// through a curved clip than at a plain one.
#pragma once

#include <cstdint>
#include <vector>

namespace kelbo::app::ui {

// Working memory kept between frames.
struct ResampleScratch {
  std::vector<int> columns;            // first source column of each output column
  std::vector<std::uint16_t> weights;  // per output column: 4 x (128 - f), 4 x f
  std::vector<std::uint16_t> rows[2];  // two source rows resampled along the row
};

// Fills `dstWidth` x `dstHeight` pixels with `src` scaled by `scale` and moved by (offsetX,
// offsetY): the source pixel edge u lands on u * scale + offset. Pixels are sampled at their
// centres, with 7-bit weights as Cairo's bilinear filter uses; samples past the source's
// edges repeat its edge pixels, so callers that want no padding keep the picture covering the
// output. All four channels are scaled alike (premultiplied or unused alpha).
void scaleBilinear(const std::uint32_t* src, int srcWidth, int srcHeight, int srcStride,
                   double scale, double offsetX, double offsetY, std::uint32_t* dst, int dstWidth,
                   int dstHeight, int dstStride, ResampleScratch& scratch);

}  // namespace kelbo::app::ui
