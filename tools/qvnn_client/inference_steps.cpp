/*
 * Turns each inference step of the command line into requests for the loaded context and prints
 * the decoded answers. Every step first needs a positive ctx_; text arguments are parsed in full
 * before anything goes to the server. The model description in info_ is the state the steps share:
 * loadInfo fills it, inputs checks its value counts against it, and run takes output names and
 * types from it. Sent inputs get no success answer, so a refusal of them shows up only when run
 * waits for its result. The runtime, text and ranges steps go through query, which folds a missing
 * reply and a refusing status into one false.
 */
#include "inference_steps.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace qvnn_client {

namespace {

// Appends the raw bytes of each comma-separated value, so "1,2" gives 8 bytes. An empty item as in
// "1,,2", trailing characters as in "1x" and an empty text are all refused, while a single comma
// at the end is accepted because getline yields no item after it.
bool parseFloats(const std::string& text, std::vector<uint8_t>* out) {
    out->clear();
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        char* end = nullptr;
        // strtof sets errno on a range error but does not clear it on success, so an old value
        // would fail a good number. With the reset, 1e40 is refused instead of being sent as
        // infinity.
        errno = 0;
        const float v = strtof(item.c_str(), &end);
        if (errno != 0 || end == item.c_str() || *end != '\0') return false;
        const size_t at = out->size();
        out->resize(at + sizeof(float));
        std::memcpy(out->data() + at, &v, sizeof(float));
    }
    return !out->empty();
}

// An empty text succeeds with no sizes, which is how the plain run step asks for every output at
// full size. Base 0 lets strtoul take "0x10" as 16, and also reads a leading zero as octal, so
// "010" is 8.
bool parseSizes(const std::string& text, std::vector<uint32_t>* out) {
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        char* end = nullptr;
        errno = 0;
        const unsigned long v = strtoul(item.c_str(), &end, 0);
        if (errno != 0 || end == item.c_str() || *end != '\0' || v > UINT32_MAX) return false;
        out->push_back(static_cast<uint32_t>(v));
    }
    return true;
}

// Widens an IEEE half by hand. A normal value is (1024 + mantissa) * 2^(exp - 25), where 25 is the
// bias of 15 plus the 10 mantissa bits: 0xC000 has exp 16 and mantissa 0, so 1024 * 2^-9 gives -2.
// Exponent 0 has no implied leading bit, so 0x0001 is 2^-24.
float halfToFloat(uint16_t h) {
    const int exp = (h >> 10) & 0x1f;
    const float mant = static_cast<float>(h & 0x3ff);
    const float sign = (h & 0x8000) ? -1.0f : 1.0f;
    if (exp == 0) return sign * std::ldexp(mant, -24);
    if (exp == 31) return mant != 0 ? NAN : sign * INFINITY;
    return sign * std::ldexp(1024.0f + mant, exp - 25);
}

std::string dimsText(const std::vector<uint32_t>& dims) {
    std::string s = "[";
    for (size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
    return s + "]";
}

const char* statusText(uint32_t status) {
    switch (status) {
        case ACK_SUCCESS:
            return "ACK_SUCCESS";
        case ACK_FAIL:
            return "ACK_FAIL";
        case ACK_INPUT_FAIL:
            return "ACK_INPUT_FAIL";
        case ACK_OUTPUT_FAIL:
            return "ACK_OUTPUT_FAIL";
        case ACK_IOCTL_UNKNOWN_CMD:
            return "ACK_IOCTL_UNKNOWN_CMD";
        default:
            return "unknown status";
    }
}

}  // namespace

// Results other than kTimedOut share the second message, including a model description that was
// refused or could not be parsed. The constant false lets callers return this call directly.
bool noReply(const NNClient& client, const char* what, int ret) {
    if (ret == kTimedOut) {
        fprintf(stderr, "%s: no reply from the server within %d ms\n", what, client.timeout());
    } else {
        fprintf(stderr, "%s: no usable reply from the server\n", what);
    }
    return false;
}

bool InferenceSteps::needContext(const char* what) const {
    if (ctx_ > 0) return true;
    fprintf(stderr, "%s: no model loaded\n", what);
    return false;
}

bool InferenceSteps::inputs(const std::string& values) {
    if (!needContext("inputs")) return false;
    std::vector<TensorInput> list;
    std::stringstream ss(values);
    std::string one;
    while (std::getline(ss, one, '/')) {
        TensorInput in;
        in.type = 0;  // FP32
        in.fmt = 3;   // undefined layout
        if (!parseFloats(one, &in.data)) {
            fprintf(stderr, "bad input values: %s\n", one.c_str());
            return false;
        }
        list.push_back(std::move(in));
    }
    // The description is read again even when one is held, because a shape step in between may
    // have changed the dims that the counts are checked against.
    const int ret = loadInfo(true);
    if (ret != 0) return noReply(client_, "inputs", ret);
    if (list.size() != info_.inputs.size()) {
        fprintf(stderr, "inputs: values for %zu inputs given, the model has %zu\n", list.size(),
                info_.inputs.size());
        return false;
    }
    // All inputs are checked before the single send, so one wrong count means that none of them
    // reaches the server.
    for (size_t i = 0; i < list.size(); ++i) {
        if (!fitsInput(i, list[i].data.size() / sizeof(float))) return false;
    }
    if (sendInputs(client_, ctx_, list) != 0) {
        fprintf(stderr, "inputs: the connection failed\n");
        return false;
    }
    printf("inputs: %zu set\n", list.size());
    return true;
}

// The product of the dims must equal the value count: dims 1, 224, 224, 3 take exactly 150528
// values.
bool InferenceSteps::fitsInput(size_t index, size_t count) const {
    const TensorInfo& t = info_.inputs[index];
    if (t.dims.empty()) return true;  // nothing to count by
    uint64_t elements = 1;
    for (uint32_t d : t.dims) {
        // A product that would overflow sticks at UINT64_MAX instead of wrapping round to a small
        // number that might match. The d != 0 test keeps the division valid, and a zero dim makes
        // the product 0.
        elements = d != 0 && elements > UINT64_MAX / d ? UINT64_MAX : elements * d;
    }
    if (elements == count) return true;
    fprintf(stderr, "inputs: input %zu (%s, dims %s) takes %llu values, %zu given\n", index,
            t.name.c_str(), dimsText(t.dims).c_str(), static_cast<unsigned long long>(elements),
            count);
    return false;
}

// Neither the index nor the value count is compared with the model here, and the server does not
// answer MSG_INPUT. True therefore means only that the bytes were sent.
bool InferenceSteps::input(const std::string& index_text, const std::string& values) {
    if (!needContext("input")) return false;
    char* end = nullptr;
    const unsigned long index = strtoul(index_text.c_str(), &end, 0);
    std::vector<uint8_t> data;
    if (end == index_text.c_str() || *end != '\0' || index > UINT32_MAX ||
        !parseFloats(values, &data)) {
        fprintf(stderr, "bad input: %s %s\n", index_text.c_str(), values.c_str());
        return false;
    }
    if (sendInput(client_, ctx_, static_cast<uint32_t>(index), data) != 0) {
        fprintf(stderr, "input: the connection failed\n");
        return false;
    }
    printf("input %lu: %zu bytes sent\n", index, data.size());
    return true;
}

bool InferenceSteps::run(const std::string& sizes_text) {
    if (!needContext("run")) return false;
    std::vector<uint32_t> sizes;
    if (!parseSizes(sizes_text, &sizes)) {
        fprintf(stderr, "bad output sizes: %s\n", sizes_text.c_str());
        return false;
    }
    // A cached description is good enough here, since printing uses only names and types and not
    // the dims.
    loadInfo();  // names and types for printing; the run goes on without them
    RunResult r;
    const int ret = runModel(client_, ctx_, sizes, &r);
    // A result of 1 is kept apart from the negative ones because it carries a reply: r.status then
    // says why the earlier inputs were refused.
    if (ret < 0) return noReply(client_, "run", ret);
    if (ret == 1) {
        printf("run: inputs refused (status %u, %s); the run was dropped\n", r.status,
               statusText(r.status));
        return false;
    }
    if (r.status != ACK_SUCCESS) {
        // The slots of a failed run hold nothing the model computed.
        printf("run: status %u (%s): the run failed, no outputs\n", r.status, statusText(r.status));
        return false;
    }
    printf("run: status %u (%s), %zu outputs\n", r.status, statusText(r.status), r.outputs.size());
    for (size_t i = 0; i < r.outputs.size(); ++i) printOutput(i, r.outputs[i]);
    return true;
}

// An output beyond the described ones, or any output when no description is held, is printed
// without a name and as FP32.
void InferenceSteps::printOutput(size_t i, const std::vector<uint8_t>& bytes) {
    const TensorInfo* t = i < info_.outputs.size() ? &info_.outputs[i] : nullptr;
    const uint8_t type = t ? t->type : 0;
    printf("  output[%zu] %s (%zu bytes, %s):", i, t ? t->name.c_str() : "", bytes.size(),
           typeName(type));
    const size_t width = type == 1 ? 2 : type == 0 ? 4 : 1;
    // At most 16 elements are printed. 100 bytes of FP32 are 25 elements, so 16 appear and the 64
    // bytes shown are fewer than 100, which adds the dots; leftover bytes too few for an element
    // add them as well.
    const size_t shown = bytes.size() / width < 16 ? bytes.size() / width : 16;
    for (size_t k = 0; k < shown; ++k) {
        const uint8_t* p = bytes.data() + k * width;
        if (type == 0) {
            float v;
            // The bytes are copied into a float because reading them through a cast pointer would
            // break the aliasing rules.
            std::memcpy(&v, p, 4);
            printf(" %g", v);
        } else if (type == 1) {
            uint16_t h;
            std::memcpy(&h, p, 2);
            printf(" %g", halfToFloat(h));
        } else if (type == 2) {
            printf(" %d", static_cast<int8_t>(*p));
        } else {
            // Types without a case of their own are shown as single raw bytes in hex, whatever
            // their element width.
            printf(" %02x", *p);
        }
    }
    printf("%s\n", shown * width < bytes.size() ? " ..." : "");
}

// True promises a reply with ACK_SUCCESS, so callers may go straight to decoding the payload. Its
// layout is still theirs to check.
bool InferenceSteps::query(uint32_t sub, IoctlReply* reply, const char* what) {
    if (!needContext(what)) return false;
    const int ret = ioctl(client_, ctx_, sub, reply);
    if (ret != 0) return noReply(client_, what, ret);
    if (reply->status != ACK_SUCCESS) {
        printf("%s: status %u (%s)\n", what, reply->status, statusText(reply->status));
        return false;
    }
    return true;
}

// Returns at once when a description is held and no fresh one is asked for.
int InferenceSteps::loadInfo(bool fresh) {
    if (have_info_ && !fresh) return 0;
    // Cleared before the request, so that a failed refresh does not leave the former description
    // marked as current.
    have_info_ = false;
    if (ctx_ <= 0) return -1;
    IoctlReply r;
    const int ret = ioctl(client_, ctx_, IOCTL_CMD_MODEL_INFO, &r);
    if (ret != 0) return ret;
    // A refusing status and a payload that does not parse both end as -1, just like a failed
    // connection.
    have_info_ = r.status == ACK_SUCCESS && parseModelInfo(r, &info_);
    return have_info_ ? 0 : -1;
}

bool InferenceSteps::runtime() {
    IoctlReply r;
    uint64_t us = 0;
    if (!query(IOCTL_CMD_PERF_RUN, &r, "runtime") || !parseRunTime(r, &us)) return false;
    printf("run time: %llu us\n", static_cast<unsigned long long>(us));
    return true;
}

bool InferenceSteps::info() {
    if (!needContext("info")) return false;
    const int ret = loadInfo(true);
    if (ret != 0) return noReply(client_, "info", ret);
    auto print = [](const char* kind, const std::vector<TensorInfo>& list) {
        for (size_t i = 0; i < list.size(); ++i) {
            const TensorInfo& t = list[i];
            printf("  %s[%zu] %s: dims %s fmt %s type %s qnt %s (fl %d zp %d scale %g)\n", kind, i,
                   t.name.c_str(), dimsText(t.dims).c_str(), formatName(t.fmt), typeName(t.type),
                   qntTypeName(t.qnt_type), t.fl, t.zp, t.scale);
        }
    };
    printf("model of ctx_id %lld: %zu inputs, %zu outputs\n", static_cast<long long>(ctx_),
           info_.inputs.size(), info_.outputs.size());
    print("input", info_.inputs);
    print("output", info_.outputs);
    return true;
}

// Cuts the text at its first zero byte, so the printed size counts the characters and not the
// padding: "abc" in a larger zeroed block is reported as 3 bytes.
bool InferenceSteps::text(uint32_t sub, const char* what) {
    IoctlReply r;
    std::string t;
    if (!query(sub, &r, what) || !parseText(r, &t)) return false;
    // The memory block is fixed-size text with zero bytes behind it.
    t.resize(strnlen(t.c_str(), t.size()));
    printf("%s (%zu bytes):\n%s\n", what, t.size(), t.c_str());
    return true;
}

bool InferenceSteps::ranges() {
    IoctlReply r;
    if (!query(IOCTL_CMD_SHAPE_RANGE, &r, "ranges")) return false;
    // The exact size is required first because everything below reads at fixed offsets. Together
    // with the caps in the loops, it keeps the counts sent by the server from steering a read past
    // the payload.
    if (r.payload.size() != QV::IOCTL_SHAPE_RANGE_SIZE) return false;
    const uint8_t* p = r.payload.data();
    const uint32_t count = QV::getU32(p + offsetof(QV::ShapeRangePayload, count));
    printf("shape ranges: %u%s\n", count,
           QV::getU32(p + offsetof(QV::ShapeRangePayload, has_shape_ranges)) ? "" : " (static)");
    for (uint32_t i = 0; i < count && i < QV::IOCTL_MAX_RECORDS; ++i) {
        const uint8_t* e =
            p + offsetof(QV::ShapeRangePayload, ranges) + i * sizeof(QV::PackedShapeRange);
        const uint32_t rows = QV::getU32(e + offsetof(QV::PackedShapeRange, shape_number));
        const uint32_t dims = QV::getU32(e + offsetof(QV::PackedShapeRange, n_dims));
        // The precision limits the read to the name field, so a name that fills it needs no
        // terminating zero.
        printf("  input %u %.*s:", QV::getU32(e), static_cast<int>(QV::IOCTL_NAME_SIZE),
               reinterpret_cast<const char*>(e + offsetof(QV::PackedShapeRange, name)));
        for (uint32_t row = 0; row < rows && row < QV::SHAPE_RANGE_MAX_ROWS; ++row) {
            std::vector<uint32_t> d;
            for (uint32_t k = 0; k < dims && k < QV::SHAPE_RANGE_MAX_DIMS; ++k) {
                // Each row takes 64 bytes of 4-byte dims, however many of them are used: row 2,
                // dim 3 lies at 64 * 2 + 4 * 3 = 140 bytes into range.
                d.push_back(
                    QV::getU32(e + offsetof(QV::PackedShapeRange, range) + 64 * row + 4 * k));
            }
            printf(" %s", dimsText(d).c_str());
        }
        printf("\n");
    }
    return true;
}

}  // namespace qvnn_client
