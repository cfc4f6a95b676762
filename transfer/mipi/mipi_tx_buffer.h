// MIPITXBuffer: a frame of the MIPI transport, whose payload is the pixel memory of one of
// the four display buffer objects. It has no header block, no capacity and owns nothing; it
// holds its buffer object so that the memory stays mapped while the frame lives.
#pragma once

#include "mipi/drm_bo.h"
#include "transfer_buffer.h"

class MIPITXBuffer : public QV::TransferBuffer {
  public:
    MIPITXBuffer(DrmBoPtr bo, int index);
    ~MIPITXBuffer() override;

    // The mapping, restored from the buffer object when data or size were cleared; null
    // without a buffer object.
    void* data() override;
    // -1 without a buffer object, else 0.
    int sync() override;

    const DrmBoPtr& bo() const { return bo_; }
    int index() const { return index_; }
    // The frame's dmabuf descriptor, or -1.
    int dmabufFd() const { return bo_ ? bo_->fd.get() : -1; }

  private:
    DrmBoPtr bo_;
    int index_;
};
