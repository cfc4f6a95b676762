// QV::TransferBuffer: rounding, ownership and adoption rules, and the pool/heap choice.
#include "transfer_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "buffer_pool.h"
#include "log_capture.h"

namespace {

using QV::TransferBuffer;

// Compares byte by byte and is true for n = 0, so callers must pass the full length they care
// about.
bool all_zero(const void* p, size_t n) {
    auto* bytes = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

// A size of 0 still gives the 1024-byte header block but no payload. Capacity 0 counts as not
// aligned, and with no payload there is nothing to own or to return to the pool.
TEST(TransferBuffer, EmptyBufferHasZeroHeaderAndNoPayload) {
    auto buffer = TransferBuffer::create(255, 0);
    ASSERT_NE(buffer->header(), nullptr);
    EXPECT_TRUE(all_zero(buffer->header(), 1024));
    EXPECT_EQ(buffer->data(), nullptr);
    EXPECT_EQ(buffer->size(), 0u);
    EXPECT_EQ(buffer->capacity(), 0u);
    EXPECT_FALSE(buffer->isAligned());
    EXPECT_FALSE(buffer->ownsData());
    EXPECT_FALSE(buffer->fromPool());
    EXPECT_EQ(buffer->type(), 255);
    EXPECT_EQ(TransferBuffer::headerSize(), 1024u);
    EXPECT_EQ(TransferBuffer::headerSizeInt(), 1024);
}

// Capacity is the size rounded up to a multiple of 1024: 1025 becomes 2048 and 5000 becomes 5 *
// 1024 = 5120, while 1024 stays as it is. size() keeps the number that was asked for.
TEST(TransferBuffer, CapacityRoundsUpToWholeKilobytes) {
    struct Case {
        size_t n, capacity;
    } cases[] = {{1, 1024}, {1023, 1024}, {1024, 1024}, {1025, 2048}, {4096, 4096}, {5000, 5120}};
    for (const Case& c : cases) {
        auto buffer = TransferBuffer::create(1, c.n);
        ASSERT_NE(buffer->data(), nullptr) << c.n;
        EXPECT_EQ(buffer->size(), c.n);
        EXPECT_EQ(buffer->capacity(), c.capacity) << c.n;
        EXPECT_TRUE(buffer->isAligned());
        EXPECT_TRUE(buffer->ownsData());
        EXPECT_TRUE(buffer->fromPool());
        // The pointer handed out must suit 8-byte values even though the pool keeps extra bytes
        // for each block.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer->data()) % 8, 0u);
        // The whole capacity is writable storage.
        std::memset(buffer->data(), 0xA5, buffer->capacity());
    }
}

// A zero size is refused before the old payload is released, so pointer, size and capacity all
// stay. An allocation that fails for its size behaves differently and loses the payload.
TEST(TransferBuffer, AllocZeroKeepsThePayload) {
    auto buffer = TransferBuffer::create(1, 100);
    void* before = buffer->data();
    EXPECT_EQ(buffer->alloc(0), -1);
    EXPECT_EQ(buffer->data(), before);
    EXPECT_EQ(buffer->size(), 100u);
    EXPECT_EQ(buffer->capacity(), 1024u);
}

// Each pool block costs its rounded capacity plus 16 bytes: 1024 + 16 = 1040 at first, then 3000
// rounded to 3072, plus 16 = 3088.
TEST(TransferBuffer, AllocReplacesThePayloadAndReturnsItToThePool) {
    // Measured against a starting value, so the test does not depend on the pool being empty.
    size_t used_before = buffer_pool().used();
    auto buffer = TransferBuffer::create(1, 1024);
    EXPECT_EQ(buffer_pool().used(), used_before + 1024 + 16);
    ASSERT_EQ(buffer->alloc(3000), 0);
    EXPECT_EQ(buffer->size(), 3000u);
    EXPECT_EQ(buffer->capacity(), 3072u);
    // Only the new block is counted here, which shows that alloc gave the old one back instead of
    // holding both.
    EXPECT_EQ(buffer_pool().used(), used_before + 3072 + 16);
    buffer.reset();
    EXPECT_EQ(buffer_pool().used(), used_before);
}

// free() clears the pointer, the size and the ownership flags but leaves capacity at 2048. A
// nonzero capacity is therefore no sign that a payload exists; data() is. The second call finds
// nothing to release and returns -1.
TEST(TransferBuffer, FreeTwiceKeepsTheOldCapacity) {
    auto buffer = TransferBuffer::create(1, 2000);
    EXPECT_EQ(buffer->free(), 0);
    EXPECT_EQ(buffer->data(), nullptr);
    EXPECT_EQ(buffer->size(), 0u);
    EXPECT_EQ(buffer->capacity(), 2048u);
    EXPECT_FALSE(buffer->ownsData());
    EXPECT_FALSE(buffer->fromPool());
    EXPECT_EQ(buffer->free(), -1);
}

// Adopted memory can't be rounded up, since the bytes after it belong to someone else. Its length
// becomes the capacity only when it is a whole multiple of 1024 (2048 gives 2048); otherwise the
// capacity is 0 (1000 gives 0) and the buffer is not aligned.
TEST(TransferBuffer, AdoptionRules) {
    struct Case {
        size_t len;
        size_t capacity;
    } cases[] = {{1000, 0}, {2048, 2048}, {1, 0}, {1024, 1024}};
    for (const Case& c : cases) {
        // Heap memory of our own: ASan reports it if the buffer ever frees it.
        std::vector<uint8_t> memory(c.len, 7);
        {
            auto buffer = TransferBuffer::create(255, 0);
            ASSERT_EQ(buffer->setData(memory.data(), memory.size(), false), 0);
            EXPECT_EQ(buffer->data(), memory.data());
            EXPECT_EQ(buffer->size(), c.len);
            EXPECT_EQ(buffer->capacity(), c.capacity) << c.len;
            EXPECT_EQ(buffer->isAligned(), c.capacity != 0);
            EXPECT_FALSE(buffer->ownsData());
            EXPECT_FALSE(buffer->fromPool());
            // Letting go of adopted memory succeeds without releasing it. Adopting it again leaves
            // the buffer holding it at the end of the scope, so the destructor is tested too.
            EXPECT_EQ(buffer->free(), 0);
            EXPECT_EQ(buffer->setData(memory.data(), memory.size(), false), 0);
        }
        EXPECT_EQ(memory[0], 7);  // still ours, untouched
    }
}

// sizeof counts the terminating zero, so 14 bytes are copied and the capacity rounds to 1024. The
// differing pointer shows that the buffer did not adopt the array.
TEST(TransferBuffer, SetDataCopiesIntoOwnedStorage) {
    const char text[] = "payload bytes";
    auto buffer = TransferBuffer::create(255, 0);
    ASSERT_EQ(buffer->setData(text, sizeof(text), true), 0);
    EXPECT_NE(buffer->data(), static_cast<const void*>(text));
    EXPECT_EQ(std::memcmp(buffer->data(), text, sizeof(text)), 0);
    EXPECT_EQ(buffer->size(), sizeof(text));
    EXPECT_EQ(buffer->capacity(), 1024u);
    EXPECT_TRUE(buffer->ownsData());
    EXPECT_TRUE(buffer->fromPool());
}

// Bad arguments are refused in both copy and adopt mode before the current payload is touched, so
// a caller can go on using the buffer after -1.
TEST(TransferBuffer, SetDataRejectsNullAndEmptyWithoutChange) {
    const char text[] = "x";
    auto buffer = TransferBuffer::create(255, 10);
    void* before = buffer->data();
    EXPECT_EQ(buffer->setData(nullptr, 10, true), -1);
    EXPECT_EQ(buffer->setData(nullptr, 10, false), -1);
    EXPECT_EQ(buffer->setData(text, 0, true), -1);
    EXPECT_EQ(buffer->setData(text, 0, false), -1);
    EXPECT_EQ(buffer->data(), before);
    EXPECT_EQ(buffer->size(), 10u);
}

TEST(TransferBuffer, AdoptingReleasesTheOwnedPayloadFirst) {
    size_t used_before = buffer_pool().used();
    auto buffer = TransferBuffer::create(255, 4096);
    std::vector<uint8_t> memory(16);
    ASSERT_EQ(buffer->setData(memory.data(), memory.size(), false), 0);
    // The buffer is still alive here, so the 4096 + 16 bytes were returned by the adoption itself
    // and not by the destructor.
    EXPECT_EQ(buffer_pool().used(), used_before);
}

TEST(TransferBuffer, SetHeaderCopiesAWholeBlock) {
    std::vector<uint8_t> block(1024);
    // 31 is odd, so the pattern takes all 256 byte values before it repeats, and a shifted or
    // partial copy shows up.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 31);
    auto buffer = TransferBuffer::create(7, 0);
    EXPECT_EQ(buffer->setHeader(nullptr), -1);
    EXPECT_TRUE(all_zero(buffer->header(), 1024));
    ASSERT_EQ(buffer->setHeader(block.data()), 0);
    EXPECT_EQ(std::memcmp(buffer->header(), block.data(), 1024), 0);
}

// Comparing pointers rather than contents proves that header and payload change hands without a
// copy.
TEST(TransferBuffer, DetachMovesEverythingAway) {
    auto buffer = TransferBuffer::create(5, 3000);
    void* data = buffer->data();
    void* header = buffer->header();
    static_cast<uint8_t*>(header)[0] = 0x42;

    // detach() returns a raw pointer to a new object that the caller has to delete, so it goes
    // straight into a unique_ptr.
    std::unique_ptr<TransferBuffer> moved(buffer->detach());
    EXPECT_EQ(moved->data(), data);
    EXPECT_EQ(moved->header(), header);
    EXPECT_EQ(moved->size(), 3000u);
    EXPECT_EQ(moved->capacity(), 3072u);
    EXPECT_EQ(moved->type(), 5);
    EXPECT_TRUE(moved->ownsData());
    EXPECT_TRUE(moved->fromPool());

    // Only the type remains in the source. Unlike after free(), the capacity drops to 0 as well.
    EXPECT_EQ(buffer->type(), 5);
    EXPECT_EQ(buffer->data(), nullptr);
    EXPECT_EQ(buffer->header(), nullptr);
    EXPECT_EQ(buffer->size(), 0u);
    EXPECT_EQ(buffer->capacity(), 0u);
    // A detached buffer has no header block to write into.
    std::vector<uint8_t> block(1024);
    EXPECT_EQ(buffer->setHeader(block.data()), -1);
    // Both objects can be destroyed without releasing anything twice (ASan checks).
}

TEST(TransferBuffer, PoolBoundary) {
    // Needs the pool to be empty; every other test releases what it takes.
    ASSERT_EQ(buffer_pool().used(), 0u);
    {
        auto largest = TransferBuffer::create(1, 16 * 1024 * 1024 - 1024);
        EXPECT_TRUE(largest->fromPool());
        auto blocks = buffer_pool().freeBlocks();
        ASSERT_EQ(blocks.size(), 1u);
        // The arena has 16777216 bytes. The request takes 16776192 plus 16, which leaves 1008, and
        // the next kilobyte would need 1040.
        EXPECT_EQ(blocks[0].second, 1008u);
        // No room left for even one more kilobyte: the heap serves it.
        auto small = TransferBuffer::create(1, 1024);
        ASSERT_NE(small->data(), nullptr);
        EXPECT_FALSE(small->fromPool());
        EXPECT_TRUE(small->ownsData());
    }
    // The whole arena needs 16 more bytes than it has: always from the heap.
    auto whole = TransferBuffer::create(1, 16 * 1024 * 1024);
    ASSERT_NE(whole->data(), nullptr);
    EXPECT_FALSE(whole->fromPool());
    EXPECT_EQ(whole->capacity(), 16u * 1024 * 1024);
    // The first two buffers ended with their scope, and the one still alive is on the heap, which
    // used() does not count.
    EXPECT_EQ(buffer_pool().used(), 0u);
}

// Rounding this size up to a kilobyte would pass the largest size_t, so it must be refused and not
// wrap to a small block. The old payload is already gone by then, although capacity still shows
// 1024.
TEST(TransferBuffer, ImpossibleSizeFailsLikeAFailedAllocation) {
    qvtest::LogCapture log;
    auto buffer = TransferBuffer::create(1, 100);
    EXPECT_EQ(buffer->alloc(SIZE_MAX - 5), -1);
    EXPECT_EQ(buffer->data(), nullptr);
    EXPECT_EQ(buffer->capacity(), 1024u);  // the value it had before
    auto texts = log.texts();
    ASSERT_EQ(texts.size(), 1u);
    // rfind with position 0 is a starts-with test; the size printed after the prefix is left open.
    EXPECT_EQ(texts[0].rfind("Alloc buffer failed!, size = ", 0), 0u) << texts[0];
}

}  // namespace
