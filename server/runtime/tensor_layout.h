// Output layout conversions of the zero-copy runtime: from the library's native NC1HWC2
// memory (N, C1, H', W', C2: channel c in block c / C2 at lane c mod C2, rows of W'
// positions, H' rows per block) into the NCHW or NHWC layout an output's attribute asks
// for, and plain copies where no conversion is due.
//
// Native attributes and memory come from the vendor library, destinations from a
// client's request: every read stays inside the native memory and every write inside the
// destination. A conversion that cannot is refused whole (nothing written, an error
// line); a plain copy is cut to what both sides hold.
#pragma once

#include <cstdint>

#include "nn_runtime.h"

struct ConstBytes {
    const uint8_t* data;
    uint64_t size;
};

struct Bytes {
    uint8_t* data;
    uint64_t size;
};

// One output from `source` (memory in the layout of `native`) into `destination` in the
// layout of `required`, as the zero-copy runtime's outputsGet does for each output. 0 with
// *written set to the bytes written (from the start of the destination); -1 when the
// output was not written (*written 0).
int convertOutput(const TensorAttr& native, const TensorAttr& required, ConstBytes source,
                  Bytes destination, uint64_t* written);

// NC1HWC2 `source` of the dims and element type of `native` into a destination of
// C x H x W per batch, in elements of `type_bytes` bytes: NCHW puts channel c of position
// k at (n x C + c) x H x W + k, NHWC at (n x H x W + k) x C + c. Refused (-1) for fewer
// than 5 native dims, C2 0, a type_bytes of 0 or above the native element's, C beyond
// C1 x C2, H or W beyond H' or W', and extents beyond either memory. 0 with *written set.
int nc1hwc2ToNchw(ConstBytes source, Bytes destination, const TensorAttr& native, uint32_t C,
                  uint32_t H, uint32_t W, uint32_t type_bytes, uint64_t* written);
int nc1hwc2ToNhwc(ConstBytes source, Bytes destination, const TensorAttr& native, uint32_t C,
                  uint32_t H, uint32_t W, uint32_t type_bytes, uint64_t* written);
