// The fake's bulk transfers: the board's byte queues as the host's IN and OUT transfers see
// them, with real waiting up to each transfer's timeout.
#include <algorithm>
#include <cstring>

#include "fake_bus.h"

namespace fakeusb {
namespace {

// Waits until `ready` holds or the transfer's timeout (0: none) has passed; false when
// the time ran out.
template <class Ready>
bool wait_for_transfer(std::unique_lock<std::mutex>& lock, unsigned int timeout_ms,
                       Clock::time_point deadline, Ready ready) {
    // Without a timeout the deadline is ignored and the wait ends only when the condition holds.
    // With one, the result is the condition's value at the end, so a change that arrives right at
    // the deadline still counts as ready.
    if (timeout_ms == 0) {
        bus().changed.wait(lock, ready);
        return true;
    }
    return bus().changed.wait_until(lock, deadline, ready);
}

// The board's bytes go out in packets of the endpoint's size, cut from each send() on its
// own, so its last packet is short when the send was not whole packets. A short packet ends
// the transfer it lands in; a packet larger than the room left overflows.
int transfer_in(std::unique_lock<std::mutex>& lock, DeviceState& s, const Endpoint& endpoint,
                unsigned char* data, int length, unsigned int timeout_ms, int* moved) {
    s.in_requests.push_back(length);
    const size_t packet_size = std::max<size_t>(endpoint.max_packet, 1);
    // Fixed once for the whole transfer, so bytes that trickle in do not extend the timeout.
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (s.unplugged) return LIBUSB_ERROR_NO_DEVICE;
        // Comes before the queue is looked at: a transfer that is full, or was asked for 0 bytes,
        // succeeds without consuming a break or a packet meant for the next one.
        if (*moved == length) return LIBUSB_SUCCESS;
        if (!s.in.empty()) {
            DeviceState::InItem& item = s.in.front();
            if (item.code != 0) {
                int code = item.code;
                s.in.pop_front();
                return code;
            }
            // A send of 1000 bytes with 512-byte packets goes out as 512 and 488. A 2048-byte
            // transfer ends at the short one with 1000 moved. A 600-byte transfer takes the first,
            // has room for 88, and overflows with 512 moved.
            size_t packet = std::min(packet_size, item.bytes.size() - item.offset);
            bool overflow = packet > static_cast<size_t>(length - *moved);
            if (!overflow) memcpy(data + *moved, item.bytes.data() + item.offset, packet);
            // The offset advances on overflow too, so that packet is lost to the host. The item
            // may be popped on the next line, so nothing after that may read it.
            item.offset += packet;
            if (item.offset == item.bytes.size()) s.in.pop_front();
            if (overflow) return LIBUSB_ERROR_OVERFLOW;
            *moved += static_cast<int>(packet);
            if (packet < packet_size) return LIBUSB_SUCCESS;
            continue;
        }
        if (s.script.gone_when_drained) {
            s.unplugged = true;
            return LIBUSB_ERROR_NO_DEVICE;
        }
        // Raised and announced with the mutex still held. A thread that waits for this count can
        // see it only once the wait below has let go of the mutex.
        ++s.blocked_in;
        bus().changed.notify_all();
        bool ready = wait_for_transfer(lock, timeout_ms, deadline,
                                       [&] { return s.unplugged || !s.in.empty(); });
        --s.blocked_in;
        if (!ready) return LIBUSB_ERROR_TIMEOUT;
    }
}

// Appends the host's bytes to the board's queue as far as out_capacity allows, then waits for the
// board to make room. Breaks sit at absolute positions of the stream, compared with out_taken.
int transfer_out(std::unique_lock<std::mutex>& lock, DeviceState& s, const unsigned char* data,
                 int length, unsigned int timeout_ms, int* moved) {
    s.out_requests.push_back(length);
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (s.unplugged) return LIBUSB_ERROR_NO_DEVICE;
        if (*moved == length) return LIBUSB_SUCCESS;
        // Checked after the full-length test: with a break at 1000, a first transfer of 1000 bytes
        // succeeds and the next one fails with nothing moved.
        if (!s.out_breaks.empty() && s.out_breaks.front().at <= s.out_taken) {
            int code = s.out_breaks.front().code;
            s.out_breaks.pop_front();
            return code;
        }
        size_t room = s.script.out_capacity - std::min(s.script.out_capacity, s.outQueued());
        if (room > 0) {
            size_t n = std::min(static_cast<size_t>(length - *moved), room);
            if (!s.out_breaks.empty()) {
                // Stops exactly at the break: at 300, a 512-byte transfer takes 300, and the next
                // round returns the code with 300 moved. The difference cannot wrap, as a break
                // already reached was handled above.
                n = std::min(n, static_cast<size_t>(s.out_breaks.front().at - s.out_taken));
            }
            s.out.insert(s.out.end(), data + *moved, data + *moved + n);
            *moved += static_cast<int>(n);
            s.out_taken += n;
            bus().changed.notify_all();
            continue;
        }
        ++s.blocked_out;
        bus().changed.notify_all();
        bool ready = wait_for_transfer(lock, timeout_ms, deadline, [&] {
            return s.unplugged || s.outQueued() < s.script.out_capacity;
        });
        --s.blocked_out;
        if (!ready) return LIBUSB_ERROR_TIMEOUT;
    }
}

}  // namespace
}  // namespace fakeusb

using fakeusb::bus;
using fakeusb::check_handle;

int libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                         int length, int* transferred, unsigned int timeout) {
    std::unique_lock<std::mutex> lock(bus().mutex);
    check_handle(handle);
    if (transferred) *transferred = 0;
    if (length < 0 || (!data && length > 0)) return LIBUSB_ERROR_INVALID_PARAM;
    fakeusb::DeviceState& state = *handle->device->state;
    if (state.unplugged) return LIBUSB_ERROR_NO_DEVICE;
    const fakeusb::Endpoint* found = fakeusb::claimed_endpoint(handle, endpoint);
    // The upper bits of the attributes are not part of the transfer type, hence the mask.
    if (!found || (found->attributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) {
        return LIBUSB_ERROR_IO;
    }
    // Counted before the transfer can wait and release the mutex, so that libusb_close on another
    // thread finds the handle in use.
    ++handle->running;
    ++state.running;
    int moved = 0;
    // The top bit of the address gives the direction: 0x81 goes to transfer_in, 0x01 to
    // transfer_out.
    int result = (endpoint & LIBUSB_ENDPOINT_IN)
                     ? fakeusb::transfer_in(lock, state, *found, data, length, timeout, &moved)
                     : fakeusb::transfer_out(lock, state, data, length, timeout, &moved);
    --handle->running;
    --state.running;
    bus().changed.notify_all();
    // Filled in on failure as well: a 1024-byte read that times out after one 512-byte packet
    // reports 512.
    if (transferred) *transferred = moved;
    return result;
}
