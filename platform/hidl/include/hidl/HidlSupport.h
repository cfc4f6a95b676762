// The HIDL value types that the fastboot HAL and its callers exchange: strings, vectors,
// fixed arrays, handles and death recipients. A small stand-in for the platform's HIDL
// runtime; on an Android build the platform's own replaces it.
#pragma once

#include <cutils/native_handle.h>
#include <utils/RefBase.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {
struct IBase;
}  // namespace V1_0
}  // namespace base
}  // namespace hidl

namespace hardware {

// An owned text; c_str() is never null, an empty string included.
class hidl_string {
  public:
    hidl_string() = default;
    hidl_string(const char* text) : text_(text ? text : "") {}  // NOLINT: implicit as HIDL's
    hidl_string(const char* text, size_t length) : text_(text, length) {}
    hidl_string(const std::string& text) : text_(text) {}  // NOLINT: implicit as HIDL's

    const char* c_str() const { return text_.c_str(); }
    size_t size() const { return text_.size(); }
    bool empty() const { return text_.empty(); }
    operator std::string() const { return text_; }  // NOLINT: implicit as HIDL's

    friend bool operator==(const hidl_string& a, const hidl_string& b) {
        return a.text_ == b.text_;
    }
    friend bool operator!=(const hidl_string& a, const hidl_string& b) { return !(a == b); }
    friend std::ostream& operator<<(std::ostream& out, const hidl_string& s) {
        return out << s.text_;
    }

  private:
    std::string text_;
};

template <typename T>
class hidl_vec {
  public:
    hidl_vec() = default;
    hidl_vec(std::initializer_list<T> items) : items_(items) {}
    explicit hidl_vec(const std::vector<T>& items) : items_(items) {}

    size_t size() const { return items_.size(); }
    void resize(size_t size) { items_.resize(size); }
    T& operator[](size_t index) { return items_[index]; }
    const T& operator[](size_t index) const { return items_[index]; }
    T* data() { return items_.data(); }
    const T* data() const { return items_.data(); }
    typename std::vector<T>::const_iterator begin() const { return items_.begin(); }
    typename std::vector<T>::const_iterator end() const { return items_.end(); }
    operator std::vector<T>() const { return items_; }  // NOLINT: implicit as HIDL's

  private:
    std::vector<T> items_;
};

// One-dimensional fixed arrays are all the interfaces here use.
template <typename T, size_t N>
using hidl_array = std::array<T, N>;

// A borrowed native handle (descriptors and integers of another process or driver).
class hidl_handle {
  public:
    hidl_handle() = default;
    explicit hidl_handle(const native_handle_t* handle) : handle_(handle) {}
    const native_handle_t* getNativeHandle() const { return handle_; }

  private:
    const native_handle_t* handle_ = nullptr;
};

struct hidl_death_recipient : virtual public RefBase {
    virtual void serviceDied(uint64_t cookie,
                             const wp<::android::hidl::base::V1_0::IBase>& who) = 0;
};

}  // namespace hardware
}  // namespace android
