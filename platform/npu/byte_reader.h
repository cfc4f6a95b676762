// Bounds-checked little-endian reading of untrusted bytes: every read either succeeds
// inside the buffer or fails and leaves the reader failed for good.
#ifndef QVNN_REF_BYTE_READER_H
#define QVNN_REF_BYTE_READER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qvnn {

class ByteReader {
  public:
    ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool ok() const { return ok_; }
    size_t remaining() const { return ok_ ? size_ - pos_ : 0; }
    bool atEnd() const { return ok_ && pos_ == size_; }

    bool bytes(void* out, size_t n) {
        if (!ok_ || n > size_ - pos_) return ok_ = false;
        if (n) std::memcpy(out, data_ + pos_, n);
        pos_ += n;
        return true;
    }
    template <typename T>
    bool read(T* out) {
        // Little-endian host (the records assume it too): a plain copy is the decoding.
        return bytes(out, sizeof(T));
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace qvnn

#endif  // QVNN_REF_BYTE_READER_H
