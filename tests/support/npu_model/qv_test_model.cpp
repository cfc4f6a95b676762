#include "qv_test_model.h"

#include "qvnn_api.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace qv_test {

namespace {

std::vector<uint8_t> built(const qvnn::ModelBuilder& b) {
    std::string error;
    std::vector<uint8_t> bytes = b.build(&error);
    if (bytes.empty()) throw std::runtime_error("test model refused: " + error);
    return bytes;
}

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
    b.output("y", b.fullyConnected(x, 2, {1, 1, 0, 0, 0, 0, 1, -1}, {0, 0}));
    return built(b);
}

std::vector<uint8_t> otherTargetModel() {
    qvnn::ModelBuilder b;
    const uint32_t x0 = b.input("x0", {1, 4});
    const uint32_t x1 = b.input("x1", {1, 4});
    b.output("y", b.add(x0, x1));
    b.target(QVNN_TARGET_QV1 + 1);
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
    q8.scale = 0.5f;
    q8.zp = 1;
    b.output("copy", b.copy(x2), q8);
    return built(b);
}

std::string writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot create " + path);
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fclose(f) != 0 || !ok) throw std::runtime_error("cannot write " + path);
    return path;
}

}  // namespace qv_test
