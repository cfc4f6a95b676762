// Layout changes between the tensor layouts the runtime accepts and delivers.
#ifndef QVNN_REF_LAYOUT_H
#define QVNN_REF_LAYOUT_H

#include <cstddef>
#include <cstdint>

namespace qvnn {

// Reorders a 4-dim tensor between NCHW and NHWC. d holds the dims of src in src's own
// layout order; nchw_to_nhwc tells the direction.
void permute4(const float* src, float* dst, const uint32_t d[4], bool nchw_to_nhwc);

// Copies a dense NHWC tensor out of memory whose rows hold w_stride positions (w_stride
// >= d[2]); elem bytes per element.
void unpadRows(const uint8_t* src, uint8_t* dst, const uint32_t d[4], uint32_t w_stride,
               uint32_t elem);

// Writes a dense 4-dim tensor (NCHW when nchw, else NHWC; d in that order) into the native
// NC1HWC2 layout with c2 lanes per block. dst must hold N x ceil(C/c2) x H x W x c2
// elements; unused lanes are zeroed.
void packNc1hwc2(const uint8_t* src, uint8_t* dst, const uint32_t d[4], bool nchw, uint32_t c2,
                 uint32_t elem);

}  // namespace qvnn

#endif  // QVNN_REF_LAYOUT_H
