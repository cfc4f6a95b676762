// Element codecs: the ten data types, FP16, and the quantisation schemes. The runtime
// computes in FP32; tensors are decoded into it and encoded out of it at the edges.
#ifndef QVNN_REF_TENSOR_CODEC_H
#define QVNN_REF_TENSOR_CODEC_H

#include <cstddef>
#include <cstdint>

namespace qvnn {

struct Quant {
    uint32_t qnt_type = 0;
    int8_t fl = 0;
    int32_t zp = 0;
    float scale = 1.0f;
};

// Bytes of one element, 0 for an unknown type code.
uint32_t typeBytes(uint32_t type);

float halfToFloat(uint16_t h);
uint16_t floatToHalf(float f);

// n elements of `type` at src to real values. With a quantisation the stored numbers are
// mapped to real values (affine: (q - zp) x scale; DFP: q / 2^fl); null reads plain numbers.
void decodeElements(const uint8_t* src, uint32_t type, const Quant* q, size_t n, float* dst);

// n real values to elements of `type`, quantised by q when given; integers are rounded
// and saturated, NaN becomes 0.
void encodeElements(const float* src, size_t n, uint32_t type, const Quant* q, uint8_t* dst);

// What a value becomes after a round trip through `type` under q: the precision a model
// input of that type keeps.
float requantise(float v, uint32_t type, const Quant* q);

}  // namespace qvnn

#endif  // QVNN_REF_TENSOR_CODEC_H
