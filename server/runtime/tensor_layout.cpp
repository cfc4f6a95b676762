/*
 * Turns one output of the native library into the layout the caller asks for, or copies its bytes
 * when no conversion is due. convertOutput chooses by the native and required formats: plain
 * copies go through copyBounded, which cuts them to both memories, while NC1HWC2 conversions go
 * through convert. There makePlan checks all sizes first and fills a Plan, and toNhwc or toNchw
 * then move the bytes. Those loops do no bounds checks of their own, so they must only run on a
 * Plan that makePlan accepted. Nothing is kept between calls.
 */
#include "tensor_layout.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "server_log.h"
#include "tensor_utils.h"

namespace {

// The sizes of one NC1HWC2 conversion, checked against both memories.
struct Plan {
    // Held in 64 bits although the dims are 32-bit, so that the offsets computed from them in the
    // copy loops do not wrap. H' and W' may be larger than H and W, and C1 x C2 larger than C; the
    // difference is padding that is skipped.
    uint64_t n, c1, hp, wp, c2;  // native dims N, C1, H', W', C2
    uint64_t c, h, w;            // destination channels and positions per batch
    uint64_t tb;                 // bytes per element
    uint64_t dst_bytes;
};

// acc x f, false when the product does not fit 64 bits.
bool times(uint64_t* acc, uint64_t f) {
    // On overflow the builtin still stores the wrapped product, so the accumulator is meaningless
    // once this has returned false.
    return !__builtin_mul_overflow(*acc, f, acc);
}

// Fills `plan` for a conversion; false, with the error line, when it is refused.
bool makePlan(const char* what, ConstBytes source, Bytes destination, const TensorAttr& native,
              uint32_t C, uint32_t H, uint32_t W, uint32_t type_bytes, bool nchw, Plan* plan) {
    // Only the first five dims are used, so a record with more than five passes here.
    if (native.n_dims < 5) {
        SLOGE("NC1HWC2 layout required dimension == 5, but get dimension = %d\n", native.n_dims);
        return false;
    }
    const uint32_t* d = native.dims;
    if (nchw) {
        SLOGD("src: [%d, %d, %d, %d, %d], dst: [%d, %d, %d, %d]\n", d[0], d[1], d[2], d[3], d[4],
              d[0], C, H, W);
    } else {
        SLOGD("src: [%d, %d, %d, %d, %d], dst: [%d, %d, %d, %d]\n", d[0], d[1], d[2], d[3], d[4],
              d[0], H, W, C);
    }
    *plan = Plan{d[0], d[1], d[2], d[3], d[4], C, H, W, type_bytes, 0};
    // A type without an element size comes back negative. That is tested before the cast below,
    // since -1 as unsigned would be 4294967295 and let every type_bytes through. C2 must not be 0
    // because the block count is found by dividing by it.
    const int32_t native_bytes = tensorTypeBytes(native.type);
    if (plan->c2 == 0 || type_bytes == 0 || native_bytes < 0 ||
        type_bytes > static_cast<uint32_t>(native_bytes)) {
        SLOGE("%s refused: C2 = %u, type_bytes = %u, native element size = %d\n", what, d[4],
              type_bytes, native_bytes);
        return false;
    }
    // The product of two 32-bit dims cannot overflow 64 bits. With C1 = 2 and C2 = 16, C = 20 is
    // accepted and the last 12 lanes of the second block are padding; C = 33 is refused.
    if (plan->c > plan->c1 * plan->c2 || plan->h > plan->hp || plan->w > plan->wp) {
        SLOGE("%s refused: C, H, W = %u, %u, %u beyond native C1 x C2, H', W' = %" PRIu64
              ", %u, %u\n",
              what, C, H, W, plan->c1 * plan->c2, d[2], d[3]);
        return false;
    }
    // The whole native tensor must lie in the source, padding included, even if the destination
    // takes only part of it. For dims 1, 2, 4, 4, 16 and one-byte elements that is 512 bytes. The
    // chain stops at the first factor that overflows.
    uint64_t src_bytes = plan->n;
    bool fits = times(&src_bytes, plan->c1) && times(&src_bytes, plan->hp) &&
                times(&src_bytes, plan->wp) && times(&src_bytes, plan->c2) &&
                times(&src_bytes, plan->tb);
    if (!fits || src_bytes > source.size) {
        SLOGE("%s refused: native tensor beyond its memory of %" PRIu64 " bytes\n", what,
              source.size);
        return false;
    }
    // Every destination factor is at most its native one, so this product fits as well.
    plan->dst_bytes = plan->n * plan->c * plan->h * plan->w * plan->tb;
    // A larger destination is accepted; the bytes beyond dst_bytes are left as they are.
    if (plan->dst_bytes > destination.size) {
        SLOGE("%s refused: %" PRIu64 " bytes beyond the destination of %" PRIu64 " bytes\n", what,
              plan->dst_bytes, destination.size);
        return false;
    }
    return true;
}

// Channels of one position lie side by side in both layouts: each block's lanes are one
// copy.
void toNhwc(const uint8_t* src, uint8_t* dst, const Plan& p) {
    // Rounded up so that a partly used last block counts: C = 20 with C2 = 16 gives 2 blocks. It
    // never exceeds C1, because makePlan holds C to C1 x C2.
    const uint64_t blocks = (p.c + p.c2 - 1) / p.c2;
    const uint64_t block_bytes = p.c2 * p.tb;
    // A single full block without padding is the same bytes in both layouts.
    if (blocks == 1 && p.c1 == 1 && p.c == p.c2 && p.h == p.hp && p.w == p.wp) {
        std::memcpy(dst, src, p.dst_bytes);
        return;
    }
    // Distance from a position in one block to the same position in the next. With H' = W' = 4 and
    // 16 bytes of lanes it is 256.
    const uint64_t block_stride = p.hp * p.wp * block_bytes;
    // The usual 16 bytes of lanes, all of them used: one fixed-size copy per block.
    const bool whole16 = block_bytes == 16 && p.c % p.c2 == 0;
    for (uint64_t n = 0; n < p.n; ++n) {
        for (uint64_t h = 0; h < p.h; ++h) {
            for (uint64_t w = 0; w < p.w; ++w) {
                // The output steps by the destination's H, W and C, the input by the padded native
                // sizes. With W = W' = 4, C = 20, C2 = 16 and one-byte elements, row 2, position 3
                // of batch 0 is written at (2 x 4 + 3) x 20 = 220 and read at 11 x 16 = 176, then
                // at 176 + 256 = 432 for block 1.
                uint8_t* out = dst + ((n * p.h + h) * p.w + w) * p.c * p.tb;
                const uint8_t* in = src + ((n * p.c1 * p.hp + h) * p.wp + w) * block_bytes;
                for (uint64_t b = 0; b < blocks; ++b) {
                    if (whole16) {
                        std::memcpy(out + b * 16, in + b * block_stride, 16);
                        continue;
                    }
                    // The last block may be used in part: for C = 20 and C2 = 16, block 1 gives 20
                    // - 16 = 4 lanes. Copying the full block would run into the next position's
                    // channels, or past the destination at the last one.
                    const uint64_t lanes = std::min(p.c2, p.c - b * p.c2);
                    std::memcpy(out + b * block_bytes, in + b * block_stride, lanes * p.tb);
                }
            }
        }
    }
}

// Each position's lanes go to as many channel planes. Rows are taken in tiles of positions
// so that the lanes of a tile are read from the cache, and each plane gets a run of
// neighbouring elements.
template <size_t TB>
void toNchwTiled(const uint8_t* src, uint8_t* dst, const Plan& p) {
    // Counted in positions, not bytes: with 16 bytes of lanes a tile covers 1024 source bytes.
    constexpr uint64_t kTile = 64;
    const uint64_t blocks = (p.c + p.c2 - 1) / p.c2;
    const uint64_t plane = p.h * p.w;
    for (uint64_t n = 0; n < p.n; ++n) {
        for (uint64_t b = 0; b < blocks; ++b) {
            const uint64_t lanes = std::min(p.c2, p.c - b * p.c2);
            for (uint64_t h = 0; h < p.h; ++h) {
                // Start of row h of block b. Blocks are counted across batches, C1 per batch, so
                // padding blocks are stepped over as well.
                const uint8_t* row = src + ((n * p.c1 + b) * p.hp + h) * p.wp * p.c2 * TB;
                // Row h in the plane of the block's first channel; the planes of its other lanes
                // follow at steps of `plane` elements.
                uint8_t* planes = dst + ((n * p.c + b * p.c2) * plane + h * p.w) * TB;
                for (uint64_t w0 = 0; w0 < p.w; w0 += kTile) {
                    // The last tile of a row is shorter: W = 70 is taken as 64 and then 6
                    // positions.
                    const uint64_t count = std::min(kTile, p.w - w0);
                    for (uint64_t l = 0; l < lanes; ++l) {
                        uint8_t* out = planes + (l * plane + w0) * TB;
                        const uint8_t* in = row + (w0 * p.c2 + l) * TB;
                        for (uint64_t t = 0; t < count; ++t) {
                            // The source advances by a whole position, C2 elements, while the
                            // destination advances by one element. With TB a compile-time constant
                            // the copy has a fixed size, and memcpy asks for no alignment of
                            // either buffer.
                            std::memcpy(out + t * TB, in + t * p.c2 * TB, TB);
                        }
                    }
                }
            }
        }
    }
}

// 16 bytes of lanes per position, the library's usual block, as one vector: a tile of C2
// positions is a square of C2 x C2 elements that a transpose turns into one run of C2
// elements per channel plane. Interleaving row i with row i + C2 / 2, log2(C2) times, is
// that transpose.
typedef uint8_t Lanes8 __attribute__((vector_size(16)));
typedef uint16_t Lanes16 __attribute__((vector_size(16)));
typedef uint32_t Lanes32 __attribute__((vector_size(16)));

// lo pairs up the first halves of both vectors and hi the second halves. For four lanes, a0 a1 a2
// a3 and b0 b1 b2 b3 give a0 b0 a1 b1 and a2 b2 a3 b3. The index lists must keep this order, as
// transpose depends on it.
inline void interleave(Lanes8 a, Lanes8 b, Lanes8* lo, Lanes8* hi) {
    *lo = __builtin_shufflevector(a, b, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    *hi =
        __builtin_shufflevector(a, b, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
}
inline void interleave(Lanes16 a, Lanes16 b, Lanes16* lo, Lanes16* hi) {
    *lo = __builtin_shufflevector(a, b, 0, 8, 1, 9, 2, 10, 3, 11);
    *hi = __builtin_shufflevector(a, b, 4, 12, 5, 13, 6, 14, 7, 15);
}
inline void interleave(Lanes32 a, Lanes32 b, Lanes32* lo, Lanes32* hi) {
    *lo = __builtin_shufflevector(a, b, 0, 4, 1, 5);
    *hi = __builtin_shufflevector(a, b, 2, 6, 3, 7);
}

// Works in place on a square, so V must have exactly C2 lanes. For C2 = 4 the first pass turns
// rows 0 and 2 into 00 20 01 21 and rows 1 and 3 into 10 30 11 31 (row, then column); the second
// interleaves these two into 00 10 20 30, which is column 0.
template <typename V, size_t C2>
void transpose(V (&rows)[C2]) {
    // span only counts the passes, log2(C2) of them: 4 for 16 lanes, 3 for 8 and 2 for 4.
    for (size_t span = 1; span < C2; span *= 2) {
        V out[C2];
        for (size_t i = 0; i < C2 / 2; ++i) {
            interleave(rows[i], rows[i + C2 / 2], &out[2 * i], &out[2 * i + 1]);
        }
        // The results go through `out` because a pass still needs rows that its earlier outputs
        // would have overwritten.
        for (size_t i = 0; i < C2; ++i) rows[i] = out[i];
    }
}

// Whole blocks of 16 bytes of lanes only; false for anything else.
template <typename V, size_t TB>
bool toNchwSquares(const uint8_t* src, uint8_t* dst, const Plan& p) {
    constexpr size_t C2 = 16 / TB;
    // Planes lie far apart: each gets a whole 64-byte cache line at a time, not 16 bytes.
    constexpr size_t kSquares = 4;
    // Positions handled per step: 64, 32 or 16 for elements of 1, 2 or 4 bytes, which is 64 bytes
    // per channel plane in each case.
    constexpr uint64_t kRun = kSquares * C2;
    // Decided before anything is written, so the caller can fall back to toNchwTiled with the same
    // arguments.
    if (p.tb != TB || p.c2 != C2 || p.c % C2 != 0) return false;
    const uint64_t blocks = p.c / C2;
    const uint64_t plane = p.h * p.w;
    for (uint64_t n = 0; n < p.n; ++n) {
        for (uint64_t b = 0; b < blocks; ++b) {
            for (uint64_t h = 0; h < p.h; ++h) {
                // A position takes C2 x TB = 16 bytes here, hence the constant.
                const uint8_t* row = src + ((n * p.c1 + b) * p.hp + h) * p.wp * 16;
                uint8_t* planes = dst + ((n * p.c + b * C2) * plane + h * p.w) * TB;
                uint64_t w0 = 0;
                for (; w0 + kRun <= p.w; w0 += kRun) {
                    V squares[kSquares][C2];
                    for (size_t q = 0; q < kSquares; ++q) {
                        // Square q holds positions w0 + q x C2 onwards, one position per vector.
                        // Loading by memcpy allows a source that is not aligned to 16 bytes.
                        const uint8_t* in = row + (w0 + q * C2) * 16;
                        for (size_t t = 0; t < C2; ++t)
                            std::memcpy(&squares[q][t], in + t * 16, 16);
                        transpose(squares[q]);
                    }
                    // After the transpose, vector l of each square holds channel l at C2
                    // neighbouring positions, so the four squares' vectors l join into one run of
                    // plane l.
                    for (size_t l = 0; l < C2; ++l) {
                        uint8_t* out = planes + (l * plane + w0) * TB;
                        for (size_t q = 0; q < kSquares; ++q) {
                            std::memcpy(out + q * 16, &squares[q][l], 16);
                        }
                    }
                }
                // The positions that do not fill a run are moved one element at a time, continuing
                // from the same w0. For W = 70 and one-byte elements that is positions 64 to 69; a
                // row narrower than kRun is done here entirely.
                for (; w0 < p.w; ++w0) {
                    for (size_t l = 0; l < C2; ++l) {
                        std::memcpy(planes + (l * plane + w0) * TB, row + (w0 * C2 + l) * TB, TB);
                    }
                }
            }
        }
    }
    return true;
}

// Follows the layout formula element by element, for element sizes without a fixed-size variant.
// Channel c lies in block c / C2 at lane c mod C2: channel 18 with C2 = 16 is lane 2 of block 1.
void toNchwAnySize(const uint8_t* src, uint8_t* dst, const Plan& p) {
    const uint64_t plane = p.h * p.w;
    for (uint64_t n = 0; n < p.n; ++n) {
        for (uint64_t c = 0; c < p.c; ++c) {
            for (uint64_t h = 0; h < p.h; ++h) {
                for (uint64_t w = 0; w < p.w; ++w) {
                    const uint64_t from =
                        (((n * p.c1 + c / p.c2) * p.hp + h) * p.wp + w) * p.c2 + c % p.c2;
                    const uint64_t to = (n * p.c + c) * plane + h * p.w + w;
                    std::memcpy(dst + to * p.tb, src + from * p.tb, p.tb);
                }
            }
        }
    }
}

void toNchw(const uint8_t* src, uint8_t* dst, const Plan& p) {
    // Turns the element size known at run time into a template argument. For 1, 2 and 4 bytes the
    // vector path is tried first and declines blocks that are not 16 bytes or are partly used;
    // 8-byte elements have no vector path.
    switch (p.tb) {
        case 1:
            if (toNchwSquares<Lanes8, 1>(src, dst, p)) return;
            return toNchwTiled<1>(src, dst, p);
        case 2:
            if (toNchwSquares<Lanes16, 2>(src, dst, p)) return;
            return toNchwTiled<2>(src, dst, p);
        case 4:
            if (toNchwSquares<Lanes32, 4>(src, dst, p)) return;
            return toNchwTiled<4>(src, dst, p);
        case 8:
            return toNchwTiled<8>(src, dst, p);
        default:
            return toNchwAnySize(src, dst, p);
    }
}

// The smaller of `want`, the source and the destination.
uint64_t copyBounded(ConstBytes source, Bytes destination, uint64_t want) {
    // A cut copy is not an error to the callers: they see it only in the returned count, which
    // becomes *written.
    const uint64_t n = std::min({want, source.size, destination.size});
    if (n < want) {
        SLOGE("Output copy cut to %" PRIu64 " of %" PRIu64 " bytes: native memory %" PRIu64
              ", destination %" PRIu64 "\n",
              n, want, source.size, destination.size);
    }
    // memcpy must not be given a null pointer even for zero bytes, so an empty copy is skipped.
    if (n > 0) std::memcpy(destination.data, source.data, n);
    return n;
}

// Copies an output whose native bytes are already in the required layout.
uint64_t copySameLayout(const TensorAttr& native, const TensorAttr& required, ConstBytes source,
                        Bytes destination) {
    // A difference is only logged; the copy goes ahead with the smaller of the two sizes.
    if (native.size_with_stride != required.size_with_stride) {
        SLOGW(
            "Size check: query native attr's size_with_stride = %d, but required "
            "size_with_stride = %d, some data may be missed!\n",
            native.size_with_stride, required.size_with_stride);
    }
    return copyBounded(source, destination,
                       std::min(native.size_with_stride, required.size_with_stride));
}

int convert(bool nchw, ConstBytes source, Bytes destination, const TensorAttr& native, uint32_t C,
            uint32_t H, uint32_t W, uint32_t type_bytes, uint64_t* written) {
    *written = 0;
    // Left unset here; makePlan fills it or refuses, and after a refusal it is not read.
    Plan p;
    const char* what = nchw ? "NC1HWC2_to_NCHW" : "NC1HWC2_to_NHWC";
    if (!makePlan(what, source, destination, native, C, H, W, type_bytes, nchw, &p)) return -1;
    // A zero dim leaves nothing to move. That still counts as success, with 0 bytes written.
    if (p.dst_bytes > 0) {
        if (nchw) {
            toNchw(source.data, destination.data, p);
        } else {
            toNhwc(source.data, destination.data, p);
        }
    }
    *written = p.dst_bytes;
    return 0;
}

}  // namespace

// The source is addressed in elements of type_bytes too, not only the destination, so a value
// below the native element size changes where each element is read from.
int nc1hwc2ToNchw(ConstBytes source, Bytes destination, const TensorAttr& native, uint32_t C,
                  uint32_t H, uint32_t W, uint32_t type_bytes, uint64_t* written) {
    return convert(true, source, destination, native, C, H, W, type_bytes, written);
}

int nc1hwc2ToNhwc(ConstBytes source, Bytes destination, const TensorAttr& native, uint32_t C,
                  uint32_t H, uint32_t W, uint32_t type_bytes, uint64_t* written) {
    return convert(false, source, destination, native, C, H, W, type_bytes, written);
}

int convertOutput(const TensorAttr& native, const TensorAttr& required, ConstBytes source,
                  Bytes destination, uint64_t* written) {
    *written = 0;
    // The element size is the native type's, whatever other outputs hold.
    const int32_t type_bytes = tensorTypeBytes(native.type);
    const uint32_t r1 = required.dims[1], r2 = required.dims[2], r3 = required.dims[3];
    // Only a native NC1HWC2 output can change its layout. Each case returns by itself, except that
    // a type without an element size breaks out to the shared error below.
    if (native.fmt == QVNN_TENSOR_NC1HWC2) {
        switch (required.fmt) {
            case QVNN_TENSOR_NHWC: {
                SLOGD("NC1HWC2_to_NHWC: type_bytes = %d\n", type_bytes);
                // Dims the required attribute does not have count as 1: a three-dim NHWC output is
                // read as N, H, W with one channel.
                const uint32_t C = required.n_dims >= 4 ? r3 : 1;
                const uint32_t W = required.n_dims >= 3 ? r2 : 1;
                if (type_bytes < 0) break;
                return nc1hwc2ToNhwc(source, destination, native, C, r1, W,
                                     static_cast<uint32_t>(type_bytes), written);
            }
            case QVNN_TENSOR_NCHW: {
                SLOGD("NC1HWC2_to_NCHW: type_bytes = %d\n", type_bytes);
                // The same filling for NCHW: a required shape of 1, 1000 becomes C = 1000, H = 1,
                // W = 1.
                const uint32_t H = required.n_dims >= 3 ? r2 : 1;
                const uint32_t W = required.n_dims >= 4 ? r3 : 1;
                if (type_bytes < 0) break;
                return nc1hwc2ToNchw(source, destination, native, r1, H, W,
                                     static_cast<uint32_t>(type_bytes), written);
            }
            case QVNN_TENSOR_UNDEFINED: {
                // No layout is asked for, so the bytes go out as the library keeps them, still in
                // blocks and with their padding.
                const uint32_t n = std::min(native.size_with_stride, required.size_with_stride);
                SLOGD("layout undefined: memcpy size = %d!\n", n);
                *written = copyBounded(source, destination, n);
                return 0;
            }
            case QVNN_TENSOR_NC1HWC2:
                *written = copySameLayout(native, required, source, destination);
                return 0;
            default:
                SLOGE(
                    "native layout fmt = QVNN_TENSOR_NC1HWC2, but required fmt = %s, type_bytes "
                    "= %d\n",
                    get_format_string(required.fmt), type_bytes);
                return -1;
        }
        SLOGE("NC1HWC2 layout refused: native type %u has no element size\n", native.type);
        return -1;
    }
    // Other native formats are only passed through: the same format or an undefined one is copied,
    // while a change between NCHW and NHWC is refused below.
    if (required.fmt == QVNN_TENSOR_UNDEFINED || required.fmt == native.fmt) {
        *written = copySameLayout(native, required, source, destination);
        return 0;
    }
    SLOGE("native layout fmt = QVNN_TENSOR_UNDEFINED, but required fmt = %s, type_bytes = %d\n",
          get_format_string(required.fmt), type_bytes);
    return -1;
}
