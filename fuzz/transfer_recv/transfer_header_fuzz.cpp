// check_transfer_header and dump_transfer_header on arbitrary 32-byte headers. The header
// is handed over in a heap block of exactly 32 bytes, so a read past the header is caught;
// the verdict must follow the two rules and nothing else.
#include <android/log.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "transfer_header.h"

namespace {

void discard(const __android_logger_data*, const char*) {}

bool acceptable(const TransferHeader& header) {
    return header.magic == static_cast<uint32_t>(~header.command) &&
           header.peer_status == PEER_STATUS_READY;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The lines are formatted all the same; only their output is dropped.
    __android_log_set_logger(discard);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto exact = std::make_unique<uint8_t[]>(sizeof(TransferHeader));
    std::memset(exact.get(), 0, sizeof(TransferHeader));
    std::memcpy(exact.get(), data, size < sizeof(TransferHeader) ? size : sizeof(TransferHeader));

    TransferHeader header;
    std::memcpy(&header, exact.get(), sizeof(header));
    int verdict = check_transfer_header(exact.get());
    if (verdict != (acceptable(header) ? 0 : -1)) __builtin_trap();
    dump_transfer_header(exact.get());

    // The header is read as it is: the check leaves it unchanged.
    if (std::memcmp(exact.get(), &header, sizeof(header)) != 0) __builtin_trap();
    if (check_transfer_header(nullptr) != -1) __builtin_trap();
    return 0;
}
