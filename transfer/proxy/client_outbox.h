// The messages from the peer that wait for one client's dispatcher, oldest first, and the
// bytes they hold. The receive thread routes every client's messages one at a time, so it
// must never wait for one client: it adds here without waiting, and a client whose
// messages pile up past its bound loses its connection instead of holding up the others.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include "buffer_ring.h"

class ClientOutbox {
  public:
    ClientOutbox() = default;

    // Appends `record` unless the bytes held would then pass `limit`; false (nothing
    // added) then.
    bool push(const BufferRecord& record, uint64_t limit);
    // Takes the oldest record; false when there is none. Its bytes stay counted until
    // done() is called for them: a message being written still occupies the client.
    bool pop(BufferRecord* out);
    void done(const BufferRecord& record);
    // Drops every waiting record.
    void clear();
    uint64_t bytes() const;

    // The bytes a message holds: its payload and its header block.
    static uint64_t heldBytes(const BufferRecord& record);

    ClientOutbox(const ClientOutbox&) = delete;
    ClientOutbox& operator=(const ClientOutbox&) = delete;

  private:
    mutable std::mutex mutex_;
    std::deque<BufferRecord> records_;
    uint64_t bytes_ = 0;
};
