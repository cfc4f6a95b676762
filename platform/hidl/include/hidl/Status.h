// The transport status and the return values of HIDL methods.
#pragma once

#include <cstdint>
#include <utility>

namespace android {
namespace hardware {

// The outcome of the call itself, apart from any answer the method gives.
class Status {
  public:
    static constexpr int32_t EX_NONE = 0;
    static constexpr int32_t EX_TRANSACTION_FAILED = -129;

    static Status ok() { return Status(EX_NONE); }
    static Status fromExceptionCode(int32_t code) { return Status(code); }

    int32_t exceptionCode() const { return code_; }
    bool isOk() const { return code_ == EX_NONE; }

  private:
    explicit Status(int32_t code) : code_(code) {}
    int32_t code_;
};

namespace details {

class return_status {
  public:
    return_status() : status_(Status::ok()) {}
    explicit return_status(const Status& status) : status_(status) {}
    bool isOk() const { return status_.isOk(); }
    const Status& status() const { return status_; }

  private:
    Status status_;
};

}  // namespace details

template <typename T>
class Return : public details::return_status {
  public:
    Return(T value) : value_(std::move(value)) {}  // NOLINT: implicit as HIDL's
    Return(const Status& status) : details::return_status(status), value_() {}  // NOLINT
    operator T() const { return value_; }  // NOLINT: implicit as HIDL's
    T withDefault(T default_value) const { return isOk() ? value_ : default_value; }

  private:
    T value_;
};

template <>
class Return<void> : public details::return_status {
  public:
    Return() = default;
    Return(const Status& status) : details::return_status(status) {}  // NOLINT
};

inline Return<void> Void() {
    return Return<void>();
}

}  // namespace hardware
}  // namespace android
