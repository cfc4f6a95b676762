#include "thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Generous bound for waits on events that should come at once.
constexpr auto kEventTimeout = std::chrono::seconds(30);

// A gate tasks wait at until the test opens it, and a count of arrivals.
class Gate {
  public:
    void arrive_and_wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++arrived_;
        cond_.notify_all();
        cond_.wait(lock, [this] { return open_; });
    }
    bool wait_for_arrivals(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, kEventTimeout, [&] { return arrived_ >= n; });
    }
    int arrived() {
        std::lock_guard<std::mutex> lock(mutex_);
        return arrived_;
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cond_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cond_;
    int arrived_ = 0;
    bool open_ = false;
};

TEST(ThreadPool, ReturnsResultsWithForwardedArguments) {
    ThreadPool pool(4);
    auto sum = pool.enqueue([](int a, int b) { return a + b; }, 2, 40);
    auto text = pool.enqueue([](std::string s) { return s + "!"; }, std::string("done"));
    EXPECT_EQ(sum.get(), 42);
    EXPECT_EQ(text.get(), "done!");
}

// Four workers: four of five tasks start at once; the fifth waits for a free worker.
// Every task runs exactly once.
TEST(ThreadPool, FiveTasksOnFourWorkers) {
    Gate gate;
    std::atomic<int> runs[5] = {};
    std::vector<std::future<void>> done;
    {
        ThreadPool pool(4);
        for (int i = 0; i < 5; ++i) {
            done.push_back(pool.enqueue([&, i] {
                runs[i]++;
                gate.arrive_and_wait();
            }));
        }
        ASSERT_TRUE(gate.wait_for_arrivals(4));
        // All four workers are held at the gate, so nothing can have taken the fifth.
        EXPECT_EQ(gate.arrived(), 4);
        EXPECT_EQ(runs[4].load(), 0);
        gate.open();
        ASSERT_TRUE(gate.wait_for_arrivals(5));
        for (auto& f : done) {
            ASSERT_EQ(f.wait_for(kEventTimeout), std::future_status::ready);
        }
    }
    for (auto& r : runs) EXPECT_EQ(r.load(), 1);
}

TEST(ThreadPool, OneWorkerRunsTasksInQueueOrder) {
    std::vector<int> order;
    std::mutex order_mutex;
    {
        ThreadPool pool(1);
        for (int i = 0; i < 20; ++i) {
            pool.enqueue([&, i] {
                std::lock_guard<std::mutex> lock(order_mutex);
                order.push_back(i);
            });
        }
    }
    ASSERT_EQ(order.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

// The destructor returns only after every queued task has run, even those queued behind
// a task that is still running when destruction starts.
TEST(ThreadPool, DestructionRunsEveryQueuedTask) {
    Gate gate;
    std::atomic<int> ran{0};
    auto pool = std::make_unique<ThreadPool>(2);
    pool->enqueue([&] { gate.arrive_and_wait(); });
    pool->enqueue([&] { gate.arrive_and_wait(); });
    ASSERT_TRUE(gate.wait_for_arrivals(2));
    for (int i = 0; i < 50; ++i) pool->enqueue([&] { ran++; });
    std::thread opener([&] { gate.open(); });
    pool.reset();
    opener.join();
    EXPECT_EQ(ran.load(), 50);
}

// A task running during destruction keeps queueing until the pool refuses: the refused
// call throws the pool's text and queues nothing, while every accepted task still runs.
TEST(ThreadPool, EnqueueOnStoppingPoolThrowsAndQueuesNothing) {
    std::atomic<int> accepted{0};
    std::atomic<int> ran{0};
    std::string error;
    std::promise<void> started;
    auto pool = std::make_unique<ThreadPool>(1);
    ThreadPool* raw = pool.get();
    pool->enqueue([&] {
        started.set_value();
        for (;;) {
            try {
                raw->enqueue([&] { ran++; });
                accepted++;
            } catch (const std::runtime_error& e) {
                error = e.what();
                return;
            }
            std::this_thread::yield();
        }
    });
    started.get_future().wait();
    pool.reset();
    EXPECT_EQ(error, "enqueue on stopped ThreadPool");
    EXPECT_EQ(ran.load(), accepted.load());
}

TEST(ThreadPool, ThrowingTaskReachesOnlyItsFuture) {
    ThreadPool pool(1);
    auto failing = pool.enqueue([]() -> int { throw std::logic_error("task failed"); });
    auto next = pool.enqueue([] { return 7; });
    EXPECT_THROW(
        {
            try {
                failing.get();
            } catch (const std::logic_error& e) {
                EXPECT_STREQ(e.what(), "task failed");
                throw;
            }
        },
        std::logic_error);
    // The single worker survived the exception and ran the next task.
    EXPECT_EQ(next.get(), 7);
}

}  // namespace
