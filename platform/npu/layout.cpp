/*
 * Rearranges dense or padded 4-dim buffers by computing a flat index for source and destination.
 * The caller sizes both buffers, which must not overlap; nothing here checks them.
 */
#include "layout.h"

#include <cstring>

namespace qvnn {

void permute4(const float* src, float* dst, const uint32_t d[4], bool nchw_to_nhwc) {
    const size_t n = d[0];
    if (nchw_to_nhwc) {
        // H and W keep their order, so they are walked as one index k. With d = {1, 3, 2, 2},
        // channel 1 at k = 2 moves from index 6 to 7.
        const size_t c = d[1], h = d[2], w = d[3];
        for (size_t b = 0; b < n; ++b)
            for (size_t ch = 0; ch < c; ++ch)
                for (size_t k = 0; k < h * w; ++k)
                    dst[(b * h * w + k) * c + ch] = src[(b * c + ch) * h * w + k];
    } else {
        const size_t h = d[1], w = d[2], c = d[3];
        for (size_t b = 0; b < n; ++b)
            for (size_t k = 0; k < h * w; ++k)
                for (size_t ch = 0; ch < c; ++ch)
                    dst[(b * c + ch) * h * w + k] = src[(b * h * w + k) * c + ch];
    }
}

void unpadRows(const uint8_t* src, uint8_t* dst, const uint32_t d[4], uint32_t w_stride,
               uint32_t elem) {
    const size_t rows = size_t(d[0]) * d[1];
    const size_t row_bytes = size_t(d[2]) * d[3] * elem;
    // Only the source advances by the padded width; copying row_bytes drops the padding at each
    // row's end.
    const size_t stride_bytes = size_t(w_stride) * d[3] * elem;
    for (size_t r = 0; r < rows; ++r)
        std::memcpy(dst + r * row_bytes, src + r * stride_bytes, row_bytes);
}

void packNc1hwc2(const uint8_t* src, uint8_t* dst, const uint32_t d[4], bool nchw, uint32_t c2,
                 uint32_t elem) {
    const size_t n = d[0];
    const size_t c = nchw ? d[1] : d[3];
    const size_t h = nchw ? d[2] : d[1];
    const size_t w = nchw ? d[3] : d[2];
    // Rounds up: 10 channels with c2 = 8 give 2 blocks, and the memset leaves lanes 2 to 7 of the
    // second at zero.
    const size_t c1 = (c + c2 - 1) / c2;
    const size_t hw = h * w;
    std::memset(dst, 0, n * c1 * hw * c2 * elem);
    for (size_t b = 0; b < n; ++b)
        for (size_t ch = 0; ch < c; ++ch)
            for (size_t k = 0; k < hw; ++k) {
                const size_t from = nchw ? (b * c + ch) * hw + k : (b * hw + k) * c + ch;
                // Channel 9 with c2 = 8 lands in block 1, lane 1; for batch 0, hw = 4 and k = 2
                // that is element 49.
                const size_t to = ((b * c1 + ch / c2) * hw + k) * c2 + ch % c2;
                std::memcpy(dst + to * elem, src + from * elem, elem);
            }
}

}  // namespace qvnn
