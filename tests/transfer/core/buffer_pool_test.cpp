// BufferPool on arenas of its own: first fit, exact fits, merging in every order.
#include "buffer_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Exercises BufferPool by comparing its free list, as (offset, size) pairs, with exact byte counts
// after sequences of alloc and free. The expected numbers rest on one rule: with alignment 8 a
// block takes the payload plus a 16-byte record in front of it. Most tests use the fixture's 16
// MiB pool and end by checking that everything has merged back into one block covering the arena,
// which shows that no bytes were lost and no neighbours left unmerged. The last two build their
// own pool, one for a tiny arena and one for use from several threads.
constexpr size_t kArena = 16 * 1024 * 1024;
using Blocks = std::vector<std::pair<size_t, size_t>>;

// Each test gets a new fixture and so a new pool. SetUp has already made and freed one block, so
// the list is whole and used() is zero, but the peak is not untouched when a test body starts.
class PoolTest : public ::testing::Test {
  protected:
    std::unique_ptr<BufferPool> pool = std::make_unique<BufferPool>(kArena);

    // Turns a payload pointer into its distance from the arena start. A block at offset 0
    // therefore gives 16, not 0.
    size_t offsetOf(void* p) const {
        return static_cast<size_t>(static_cast<uint8_t*>(p) - firstByte());
    }
    uint8_t* firstByte() const { return base_; }
    void SetUp() override {
        // The arena start: a fresh pool's one free block is there; an allocation cut
        // from it hands out start + 16.
        void* p = pool->alloc(1024, 8);
        base_ = static_cast<uint8_t*>(p) - 16;
        pool->free(p);
    }

  private:
    uint8_t* base_ = nullptr;
};

TEST_F(PoolTest, FreshPoolIsOneBlock) {
    EXPECT_EQ(pool->freeBlocks(), (Blocks{{0, kArena}}));
    EXPECT_EQ(pool->used(), 0u);
    EXPECT_EQ(pool->capacity(), kArena);
}

TEST_F(PoolTest, AllocationsAreCutFirstFitInAddressOrder) {
    void* a = pool->alloc(1024, 8);
    void* b = pool->alloc(2048, 8);
    EXPECT_EQ(offsetOf(a), 16u);
    EXPECT_EQ(offsetOf(b), 1040u + 16);
    EXPECT_EQ(pool->used(), 1040u + 2064);
    EXPECT_EQ(pool->freeBlocks(), (Blocks{{3104, kArena - 3104}}));

    // used() drops to 2064 here, while the peak stays at 3104.
    pool->free(a);  // a hole below b
    EXPECT_EQ(pool->freeBlocks(), (Blocks{{0, 1040}, {3104, kArena - 3104}}));
    void* c = pool->alloc(1024, 8);  // exact fit for the hole
    EXPECT_EQ(c, a);
    EXPECT_EQ(pool->freeBlocks(), (Blocks{{3104, kArena - 3104}}));
    void* d = pool->alloc(2048, 8);  // too big for any hole below: cut from the tail
    EXPECT_EQ(offsetOf(d), 3104u + 16);
    pool->free(b);
    pool->free(c);
    pool->free(d);
    EXPECT_EQ(pool->freeBlocks(), (Blocks{{0, kArena}}));
    EXPECT_EQ(pool->used(), 0u);
    // The peak comes when b, c and d are held together: 2064 + 1040 + 2064 = 5168.
    EXPECT_EQ(pool->peak(), 1040u + 2064 + 2064);
}

TEST_F(PoolTest, LargestPayloadLeavesASmallTail) {
    void* p = pool->alloc(kArena - 1024, 8);
    ASSERT_NE(p, nullptr);
    // The block takes kArena - 1024 + 16 bytes, leaving 1008. The next request needs 1040 and must
    // fail without changing the list.
    EXPECT_EQ(pool->freeBlocks(), (Blocks{{kArena - 1008, 1008}}));
    EXPECT_EQ(pool->alloc(1024, 8), nullptr);
    pool->free(p);
    EXPECT_EQ(pool->freeBlocks(), (Blocks{{0, kArena}}));
}

TEST_F(PoolTest, WholeArenaNeverFits) {
    EXPECT_EQ(pool->alloc(kArena, 8), nullptr);
    // One byte too many: kArena - 15 plus the 16-byte record is kArena + 1.
    EXPECT_EQ(pool->alloc(kArena - 15, 8), nullptr);
    EXPECT_EQ(pool->freeBlocks(), (Blocks{{0, kArena}}));
    EXPECT_EQ(pool->used(), 0u);
}

TEST_F(PoolTest, ExactFitEmptiesTheListAndFreeRefillsIt) {
    void* p = pool->alloc(kArena - 16, 8);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(pool->freeBlocks().empty());
    EXPECT_EQ(pool->used(), kArena);
    EXPECT_EQ(pool->alloc(1, 8), nullptr);
    pool->free(p);
    EXPECT_EQ(pool->freeBlocks(), (Blocks{{0, kArena}}));
}

TEST_F(PoolTest, ArenaTakenByExactFitsFreesBackInEveryOrder) {
    // Four blocks that fill the arena exactly: the list is empty before the first free.
    const size_t quarter = kArena / 4;
    std::vector<int> order = {0, 1, 2, 3};
    do {
        void* blocks[4];
        for (void*& b : blocks) b = pool->alloc(quarter - 16, 8);
        ASSERT_TRUE(pool->freeBlocks().empty());
        // The first free has no list entry to link to or merge with, and each of the 24 orders
        // gives the later ones different neighbours.
        for (int i : order) pool->free(blocks[i]);
        ASSERT_EQ(pool->freeBlocks(), (Blocks{{0, kArena}}));
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(PoolTest, EveryFreeOrderMergesBackToOneBlock) {
    const size_t sizes[] = {1024, 4096, 2048, 8192, 1024};
    std::vector<int> order = {0, 1, 2, 3, 4};
    do {
        void* blocks[5];
        for (int i = 0; i < 5; ++i) blocks[i] = pool->alloc(sizes[i], 8);
        for (size_t k = 0; k < order.size(); ++k) {
            pool->free(blocks[order[k]]);
            // The list stays address-ordered and no two free blocks touch.
            Blocks list = pool->freeBlocks();
            for (size_t j = 1; j < list.size(); ++j) {
                // Strictly less: equality would mean that one free block ends where the next
                // begins, so a merge was missed.
                ASSERT_LT(list[j - 1].first + list[j - 1].second, list[j].first);
            }
        }
        ASSERT_EQ(pool->freeBlocks(), (Blocks{{0, kArena}}));
        ASSERT_EQ(pool->used(), 0u);
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(PoolTest, BlockAboveTheLastFreeBlockIsAppended) {
    void* a = pool->alloc(1024, 8);
    void* b = pool->alloc(1024, 8);
    void* c = pool->alloc(kArena - 2 * 1040 - 16, 8);  // takes the rest exactly
    ASSERT_TRUE(pool->freeBlocks().empty());
    pool->free(a);
    pool->free(c);  // above the free block at 0 and not touching it
    EXPECT_EQ(pool->freeBlocks(), (Blocks{{0, 1040}, {2080, kArena - 2080}}));
    // b spans 1040 to 2080, exactly the gap between the two free blocks, so this one free has to
    // join both sides.
    pool->free(b);
    EXPECT_EQ(pool->freeBlocks(), (Blocks{{0, kArena}}));
}

TEST_F(PoolTest, BlockBelowTheHeadBecomesTheHead) {
    void* a = pool->alloc(1024, 8);
    void* b = pool->alloc(1024, 8);
    void* c = pool->alloc(1024, 8);
    pool->free(b);
    pool->free(a);  // below the head, merges into it
    EXPECT_EQ(pool->freeBlocks(), (Blocks{{0, 2080}, {3120, kArena - 3120}}));
    pool->free(c);
    EXPECT_EQ(pool->freeBlocks(), (Blocks{{0, kArena}}));
}

// The list includes alignments that are not powers of two, such as 3, 24 and 100, so rounding with
// a bit mask would not pass.
TEST_F(PoolTest, AlignmentIsHonouredAndTheRecordFindsTheBlockStart) {
    const size_t aligns[] = {1, 2, 3, 8, 16, 24, 32, 64, 100, 128, 256};
    for (size_t align : aligns) {
        void* filler = pool->alloc(40, 8);  // shifts the next block start
        void* p = pool->alloc(1000, align);
        ASSERT_NE(p, nullptr) << align;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u) << align;
        // Writes the whole payload, so a block cut too short for its padding would spill into the
        // free space behind it.
        std::memset(p, 0x5A, 1000);
        pool->free(filler);
        // Padding may separate the record from the block's start. The filler's space is already
        // free, so one block results only if this free gives back the padding too.
        pool->free(p);
        ASSERT_EQ(pool->freeBlocks(), (Blocks{{0, kArena}})) << align;
    }
}

TEST_F(PoolTest, BadAlignmentIsRefused) {
    EXPECT_EQ(pool->alloc(1024, 0), nullptr);
    // 256, accepted in the test above, is the largest alignment allowed.
    EXPECT_EQ(pool->alloc(1024, 257), nullptr);
    EXPECT_EQ(pool->used(), 0u);
}

TEST_F(PoolTest, ForeignPointersAreLeftAlone) {
    int outside = 0;
    pool->free(nullptr);
    pool->free(&outside);
    EXPECT_EQ(pool->freeBlocks(), (Blocks{{0, kArena}}));
}

TEST_F(PoolTest, ResetGivesAFreshArena) {
    pool->alloc(4096, 8);
    // The 4096-byte block is still held; reset takes it back without a free, and its pointer must
    // not be used afterwards.
    pool->reset();
    EXPECT_EQ(pool->used(), 0u);
    EXPECT_EQ(pool->peak(), 0u);
    EXPECT_EQ(pool->freeBlocks().size(), 1u);
    EXPECT_EQ(pool->freeBlocks()[0].second, kArena);
}

TEST(BufferPoolSmall, OddCapacityTailGoesOutWithTheBlock) {
    // 1000-byte arena: after a 960-byte block (976 with its record) a 24-byte tail is
    // left; a second cut that would leave less than a free block's fields takes it all.
    BufferPool pool(1000);
    void* a = pool.alloc(960, 8);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(pool.freeBlocks().size(), 1u);
    EXPECT_EQ(pool.freeBlocks()[0].second, 24u);
    // Needs 1 + 16 = 17 of the 24 bytes; the 7 left over could not be listed, so used() reaches
    // 1000.
    void* b = pool.alloc(1, 8);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(pool.freeBlocks().empty());
    EXPECT_EQ(pool.used(), 1000u);
    // Must return all 24 bytes, not 17, or the final block would fall short of 1000.
    pool.free(b);
    pool.free(a);
    EXPECT_EQ(pool.freeBlocks(), (Blocks{{0, 1000}}));
}

TEST(BufferPoolThreads, ConcurrentAllocAndFreeKeepTheListWhole) {
    BufferPool pool(kArena);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&pool, t] {
            std::vector<void*> held;
            for (int i = 0; i < 2000; ++i) {
                // Since 7 and 16 share no factor, i runs through all sixteen sizes from 1 to 16
                // KiB, with t shifting each thread's starting point.
                size_t size = 1024 * static_cast<size_t>(1 + (i * 7 + t) % 16);
                if (void* p = pool.alloc(size, 8)) {
                    std::memset(p, t, size);
                    held.push_back(p);
                }
                // Frees the oldest block once nine are held, so holes open among blocks of other
                // threads. Four threads with nine blocks of at most 16 KiB stay far below the
                // arena's size.
                if (held.size() > 8) {
                    pool.free(held.front());
                    held.erase(held.begin());
                }
            }
            for (void* p : held) pool.free(p);
        });
    }
    // The list is compared only after every thread has freed what it held.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(pool.freeBlocks(), (Blocks{{0, kArena}}));
    EXPECT_EQ(pool.used(), 0u);
}

}  // namespace
