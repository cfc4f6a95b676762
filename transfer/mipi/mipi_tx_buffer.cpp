/*
 * Points a frame at the mapping and byte size of its buffer object, on construction and again in
 * data() once either field was cleared.
 */
#include "mipi/mipi_tx_buffer.h"

#include <utility>

MIPITXBuffer::MIPITXBuffer(DrmBoPtr bo, int index)
    : QV::TransferBuffer(0, WithoutHeader{}), bo_(std::move(bo)), index_(index) {
    if (bo_) {
        data_ = bo_->ptr;
        size_ = bo_->size;
    }
}

MIPITXBuffer::~MIPITXBuffer() = default;

void* MIPITXBuffer::data() {
    if (data_ && size_) return data_;
    if (!bo_) return nullptr;
    data_ = bo_->ptr;
    size_ = bo_->size;
    return data_;
}

int MIPITXBuffer::sync() {
    return bo_ ? 0 : -1;
}
