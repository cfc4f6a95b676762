/*
 * Builds small serialized models with known weights and computes, by plain arithmetic, the bytes
 * some of their outputs should hold. The zero-copy models and their expected outputs state the
 * same math twice, so output order, types, weights and biases must change in both places.
 * fcModel() and fcExpected() share their constants instead.
 */
#include "qv_test_model.h"

#include "qvnn_api.h"
#include "tensor_codec.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace qv_test {

namespace {

qvnn::TensorOptions options(uint32_t type, uint32_t fmt) {
    qvnn::TensorOptions o;
    o.type = type;
    o.fmt = fmt;
    return o;
}

// Turns a refused build, seen as empty bytes, into an exception with the builder's message, so a
// bad model stops the test where it is made.
std::vector<uint8_t> built(const qvnn::ModelBuilder& b) {
    std::string error;
    std::vector<uint8_t> bytes = b.build(&error);
    if (bytes.empty()) throw std::runtime_error("test model refused: " + error);
    return bytes;
}

// Three outputs by four inputs, stored row by row: output 1, for example, is x1 + x2 - 1.
const std::vector<float> kFcWeights = {1, 0, 0, 0, 0, 1, 1, 0, 0.5f, -1, 0, 2};
const std::vector<float> kFcBias = {0, -1, 0.25f};

}  // namespace

std::string npuRuntimeDir() {
    return QV_NPU_RUNTIME_DIR;
}
std::string vazorerodPath() {
    return npuRuntimeDir() + "/vazorerod.so";
}
std::string qvnnmrtPath() {
    return npuRuntimeDir() + "/libqvnnmrt.so";
}
std::string noInputShapeRuntimeDir() {
    return npuRuntimeDir() + "/no-input-shape";
}

std::vector<uint8_t> addModel(const qvnn::Dims& dims) {
    qvnn::ModelBuilder b;
    const uint32_t x0 = b.input("x0", dims);
    const uint32_t x1 = b.input("x1", dims);
    b.output("y", b.add(x0, x1));
    return built(b);
}

std::vector<uint8_t> fcModel() {
    qvnn::ModelBuilder b;
    const uint32_t x = b.input("x", {1, 4});
    b.output("y", b.relu(b.fullyConnected(x, 3, kFcWeights, kFcBias)));
    return built(b);
}

// For x = {1, 2, 3, 4} the sums are 1, 4 and 6.75. For all zeros they are 0, -1 and 0.25, and the
// relu step turns the -1 into 0. `x` must hold at least four values.
std::vector<float> fcExpected(const std::vector<float>& x) {
    std::vector<float> y(3);
    for (size_t o = 0; o < 3; ++o) {
        float acc = kFcBias[o];
        for (size_t i = 0; i < 4; ++i) acc += kFcWeights[o * 4 + i] * x[i];
        y[o] = acc > 0 ? acc : 0;
    }
    return y;
}

std::vector<uint8_t> dynamicModel() {
    qvnn::ModelBuilder b;
    const uint32_t x = b.input("x", {1, 4});
    b.shapes(x, {{1, 4}, {2, 4}, {4, 4}});
    // The rows give x0 + x1 and x2 - x3, so {1, 2, 3, 4} becomes 3 and -1.
    b.output("y", b.fullyConnected(x, 2, {1, 1, 0, 0, 0, 0, 1, -1}, {0, 0}));
    return built(b);
}

std::vector<uint8_t> otherTargetModel() {
    qvnn::ModelBuilder b;
    const uint32_t x0 = b.input("x0", {1, 4});
    const uint32_t x1 = b.input("x1", {1, 4});
    b.output("y", b.add(x0, x1));
    b.target(QVNN_TARGET_QV1 + 1);
    // Goes around built() and its refusal check, so the bytes are returned whatever target the
    // model names.
    std::vector<uint8_t> bytes = qvnn::serializeModelUnchecked(b.model());
    return bytes;
}

std::vector<uint8_t> multiModel() {
    qvnn::ModelBuilder b;
    const uint32_t x0 = b.input("x0", {1, 2});
    const uint32_t x1 = b.input("x1", {1, 2});
    const uint32_t x2 = b.input("x2", {1, 2});
    qvnn::TensorOptions half;
    half.type = QVNN_TENSOR_FLOAT16;
    b.output("prod", b.mul(x0, x1), half);
    qvnn::TensorOptions q8;
    q8.type = QVNN_TENSOR_INT8;
    q8.qnt_type = QVNN_TENSOR_QNT_AFFINE;
    // Under affine quantization with this scale and zero point, 2.0 is stored as 2.0 / 0.5 + 1 =
    // 5.
    q8.scale = 0.5f;
    q8.zp = 1;
    b.output("copy", b.copy(x2), q8);
    return built(b);
}

std::vector<uint8_t> zeroCopyModel() {
    qvnn::ModelBuilder b;
    qvnn::TensorOptions img = options(QVNN_TENSOR_UINT8, QVNN_TENSOR_NHWC);
    // One more than the image width of 3, so a row's stride differs from its width.
    img.w_stride = 4;
    const uint32_t x = b.input("image", {1, 2, 3, 4}, img);
    b.output("feat", b.copy(x), options(QVNN_TENSOR_INT8, QVNN_TENSOR_NHWC));
    b.output("planes", b.copy(x), options(QVNN_TENSOR_INT16, QVNN_TENSOR_NCHW));
    b.output("half", b.relu(x), options(QVNN_TENSOR_FLOAT16, QVNN_TENSOR_NHWC));
    b.output("score", b.fullyConnected(x, 2, {1, 0, 0, 0, 0, 1, 1, 1}, {0, -1}),
             options(QVNN_TENSOR_FLOAT32, QVNN_TENSOR_NCHW));
    b.output("raw", b.copy(x), options(QVNN_TENSOR_FLOAT32, QVNN_TENSOR_UNDEFINED));
    std::vector<float> weights(20 * 4, 0.0f), bias(20);
    for (uint32_t o = 0; o < 20; ++o) {
        // Output o takes channel o % 4 and adds o: output 6 is channel 2 plus 6.
        weights[o * 4 + o % 4] = 1.0f;
        bias[o] = static_cast<float>(o);
    }
    b.output("wide", b.fullyConnected(x, 20, weights, bias),
             options(QVNN_TENSOR_INT8, QVNN_TENSOR_NHWC));
    return built(b);
}

std::vector<uint8_t> zeroCopyDynamicModel() {
    qvnn::ModelBuilder b;
    const uint32_t x =
        b.input("image", {1, 2, 2, 16}, options(QVNN_TENSOR_UINT8, QVNN_TENSOR_NHWC));
    b.shapes(x, {{1, 1, 2, 16}, {1, 2, 2, 16}, {1, 4, 2, 16}});
    b.output("feat", b.copy(x), options(QVNN_TENSOR_INT8, QVNN_TENSOR_NHWC));
    std::vector<float> weights(2 * 16, 1.0f);
    // Row 0 keeps only channel 0, while row 1 stays all ones and sums the 16 channels.
    for (uint32_t c = 1; c < 16; ++c) weights[c] = 0.0f;
    b.output("score", b.fullyConnected(x, 2, weights, {0, -1}));
    return built(b);
}

// Values stay within 0 to 127, so they also fit a signed byte. With seed 126 the first three are
// 126, 127 and 0.
std::vector<uint8_t> zeroCopyImage(size_t n, uint32_t seed) {
    std::vector<uint8_t> image(n);
    for (size_t i = 0; i < n; ++i) image[i] = static_cast<uint8_t>((i + seed) % 128);
    return image;
}

namespace {

std::vector<uint8_t> encoded(const std::vector<float>& values, uint32_t type) {
    std::vector<uint8_t> bytes(values.size() * qvnn::typeBytes(type));
    qvnn::encodeElements(values.data(), values.size(), type, nullptr, bytes.data());
    return bytes;
}

// Per pixel of `channels` values: {c0, sum of channels first..last - 1}.
std::vector<float> pixelScores(const std::vector<uint8_t>& image, size_t channels, size_t first,
                               size_t last) {
    std::vector<float> out;
    for (size_t p = 0; p < image.size() / channels; ++p) {
        const uint8_t* px = &image[p * channels];
        // Starts from the score layer's bias of -1, and channel `last` is included in the sum:
        // pixel {1, 2, 3, 4} over channels 1 to 3 gives {1, 8}.
        float sum = -1;
        for (size_t c = first; c <= last; ++c) sum += px[c];
        out.push_back(px[0]);
        out.push_back(sum);
    }
    return out;
}

}  // namespace

// `index` follows the order of the output() calls in zeroCopyModel(). `image` holds packed
// four-channel pixels without row padding, and the results keep its pixel order.
std::vector<uint8_t> zeroCopyOutput(uint32_t index, const std::vector<uint8_t>& image) {
    const std::vector<float> values(image.begin(), image.end());
    switch (index) {
        case 0:
            return encoded(values, QVNN_TENSOR_INT8);
        case 1:
            return encoded(values, QVNN_TENSOR_INT16);
        case 2:
            // The relu changes nothing here, since image bytes cannot be negative.
            return encoded(values, QVNN_TENSOR_FLOAT16);
        case 3:
            return encoded(pixelScores(image, 4, 1, 3), QVNN_TENSOR_FLOAT32);
        case 4:
            return encoded(values, QVNN_TENSOR_FLOAT32);
        case 5: {
            std::vector<float> wide;
            for (size_t p = 0; p < image.size() / 4; ++p) {
                for (uint32_t o = 0; o < 20; ++o) wide.push_back(image[p * 4 + o % 4] + float(o));
            }
            return encoded(wide, QVNN_TENSOR_INT8);
        }
    }
    throw std::runtime_error("no such output");
}

// Pixels have 16 channels here, and their number comes from the image size, so the same code
// serves each height the model accepts.
std::vector<uint8_t> zeroCopyDynamicOutput(uint32_t index, const std::vector<uint8_t>& image) {
    if (index == 0)
        return encoded(std::vector<float>(image.begin(), image.end()), QVNN_TENSOR_INT8);
    if (index == 1) return encoded(pixelScores(image, 16, 0, 15), QVNN_TENSOR_FLOAT32);
    throw std::runtime_error("no such output");
}

std::string writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot create " + path);
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose runs even after a short write, and its own failure counts because buffered bytes may
    // reach the file only then.
    if (std::fclose(f) != 0 || !ok) throw std::runtime_error("cannot write " + path);
    return path;
}

}  // namespace qv_test
