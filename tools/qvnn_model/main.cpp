// qvnn_model: writes and describes model files of the reference NPU runtime.
//
//   qvnn_model demo FILE [--target N]      the demo model (see demoModel below)
//   qvnn_model dynamic FILE [--target N]   a model with a dynamic input shape
//   qvnn_model describe FILE               what a model file holds, or why it is refused
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "model_builder.h"
#include "model_parser.h"

namespace {

// input [1, 8] FP32 -> scores = relu(FC 8 -> 4) [1, 4] and doubled = input + input [1, 8].
// Weight row o picks out pairs of inputs, so the scores are easy to check by hand:
// scores[o] = relu(input[2o] - input[2o + 1] + 0.5).
qvnn::ModelBuilder demoModel() {
    qvnn::ModelBuilder b;
    const uint32_t x = b.input("input", {1, 8});
    std::vector<float> w(4 * 8, 0.0f);
    for (int o = 0; o < 4; ++o) {
        w[o * 8 + 2 * o] = 1.0f;
        w[o * 8 + 2 * o + 1] = -1.0f;
    }
    b.output("scores", b.relu(b.fullyConnected(x, 4, w, std::vector<float>(4, 0.5f))));
    b.output("doubled", b.add(x, x));
    return b;
}

// x [rows, 3] FP32 with rows 1 (declared), 2, 4 or 8 -> y = x * x, same shape.
qvnn::ModelBuilder dynamicModel() {
    qvnn::ModelBuilder b;
    const uint32_t x = b.input("x", {1, 3});
    b.shapes(x, {{1, 3}, {2, 3}, {4, 3}, {8, 3}});
    b.output("y", b.mul(x, x));
    return b;
}

std::string dimsText(const qvnn::Dims& d) {
    std::string s = "[";
    for (size_t i = 0; i < d.size(); ++i) s += (i ? ", " : "") + std::to_string(d[i]);
    return s + "]";
}

void printTensor(const char* kind, size_t i, const qvnn::TensorDesc& t) {
    std::printf("%s %zu \"%s\": dims %s fmt %u type %u qnt %u (fl %d zp %d scale %g)", kind, i,
                t.name.c_str(), dimsText(t.dims).c_str(), t.fmt, t.type, t.qnt_type, t.fl, t.zp,
                t.scale);
    if (t.w_stride) std::printf(" w_stride %u", t.w_stride);
    std::printf("\n");
}

int describe(const char* path) {
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        std::fprintf(stderr, "qvnn_model: cannot open %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
    qvnn::Model m;
    std::string error;
    // Described whatever its target: pass the file's own target through.
    const uint32_t target = bytes.size() >= 12
                                ? uint32_t(bytes[8]) | uint32_t(bytes[9]) << 8 |
                                      uint32_t(bytes[10]) << 16 | uint32_t(bytes[11]) << 24
                                : 0;
    if (qvnn::parseModel(bytes.data(), bytes.size(), target, &m, &error) != 0) {
        std::fprintf(stderr, "qvnn_model: %s is refused: %s\n", path, error.c_str());
        return 1;
    }
    std::printf("model version %u, target %u, %zu bytes\n", m.version, m.target, bytes.size());
    for (size_t i = 0; i < m.inputs.size(); ++i) {
        printTensor("input", i, m.inputs[i]);
        for (const qvnn::Dims& row : m.inputs[i].shapes)
            std::printf("  may be set to %s\n", dimsText(row).c_str());
    }
    for (size_t k = 0; k < m.ops.size(); ++k) {
        const qvnn::Op& op = m.ops[k];
        std::printf("op %zu -> tensor %zu: %s(%u", k, m.inputs.size() + k, qvnn::opName(op.code),
                    op.a);
        if (op.code == qvnn::OpCode::kAdd || op.code == qvnn::OpCode::kMul)
            std::printf(", %u", op.b);
        if (op.code == qvnn::OpCode::kFullyConnected)
            std::printf(", %u -> %u features", op.in_features, op.out_features);
        std::printf(")\n");
    }
    for (size_t i = 0; i < m.outputs.size(); ++i) {
        printTensor("output", i, m.outputs[i]);
        std::printf("  from tensor %u\n", m.outputs[i].source);
    }
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: qvnn_model demo|dynamic FILE [--target N]\n"
                 "       qvnn_model describe FILE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string cmd = argv[1];
    const char* path = argv[2];
    if (cmd == "describe") return argc == 3 ? describe(path) : usage();
    qvnn::ModelBuilder b;
    if (cmd == "demo")
        b = demoModel();
    else if (cmd == "dynamic")
        b = dynamicModel();
    else
        return usage();
    if (argc == 5 && std::strcmp(argv[3], "--target") == 0) {
        char* end = nullptr;
        const unsigned long t = std::strtoul(argv[4], &end, 0);
        if (!end || *end || t > 0xffffffffUL) return usage();
        b.target(static_cast<uint32_t>(t));
    } else if (argc != 3) {
        return usage();
    }
    std::string error;
    if (!b.write(path, &error)) {
        std::fprintf(stderr, "qvnn_model: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
