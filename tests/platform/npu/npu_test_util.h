// Shared pieces of the reference runtime tests: a context that is destroyed with its
// scope, and small record helpers.
#ifndef QV_NPU_TEST_UTIL_H
#define QV_NPU_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "npu_library.h"

namespace qv_test {

// Opens a runtime context from model bytes and destroys it at the end of the scope, while the free
// functions build zeroed call records and read results back. A failed init is kept in rc() instead
// of being reported, so refusals can be tested too. The NpuLibrary is held by reference and must
// outlive the object. The model copy passed to init dies with the constructor.
class ScopedContext {
  public:
    ScopedContext(const NpuLibrary& lib, const std::vector<uint8_t>& model, uint32_t flags = 0)
        : lib_(lib) {
        std::vector<uint8_t> copy(model);
        rc_ = lib_.init(&ctx_, copy.data(), static_cast<uint32_t>(copy.size()), flags, nullptr);
    }
    ~ScopedContext() {
        if (ctx_) lib_.destroy(ctx_);
    }
    ScopedContext(const ScopedContext&) = delete;
    ScopedContext& operator=(const ScopedContext&) = delete;
    int rc() const { return rc_; }
    qvnn_context get() const { return ctx_; }

  private:
    const NpuLibrary& lib_;
    qvnn_context ctx_ = 0;
    int rc_ = 0;
};

// The record points into the caller's vector, which must stay alive and unresized until the record
// has been used.
inline qvnn_input floatInput(uint32_t index, std::vector<float>& data) {
    qvnn_input in;
    std::memset(&in, 0, sizeof(in));
    in.index = index;
    in.buf = data.data();
    in.size = static_cast<uint32_t>(data.size() * sizeof(float));
    in.type = QVNN_TENSOR_FLOAT32;
    in.fmt = QVNN_TENSOR_UNDEFINED;
    return in;
}

inline qvnn_output outputRecord(uint32_t index) {
    qvnn_output out;
    std::memset(&out, 0, sizeof(out));
    out.index = index;
    return out;
}

inline std::vector<float> asFloats(const qvnn_output& out) {
    std::vector<float> v(out.size / sizeof(float));
    // Without a buffer the result is zeros of the stated size.
    if (out.buf) std::memcpy(v.data(), out.buf, v.size() * sizeof(float));
    return v;
}

inline TensorAttr queryAttr(const NpuLibrary& lib, qvnn_context ctx, uint32_t cmd, uint32_t index,
                            int* rc = nullptr) {
    TensorAttr attr;
    std::memset(&attr, 0, sizeof(attr));
    attr.index = index;
    const int r = lib.query(ctx, cmd, &attr, sizeof(attr));
    if (rc) *rc = r;
    return attr;
}

}  // namespace qv_test

#endif  // QV_NPU_TEST_UTIL_H
