// ThreadPool: a fixed set of worker threads that run queued tasks first in, first out.
// The server makes one with 4 workers; a model run hands its output fetch and MSG_FINISH
// reply to it so the main thread can go on with the next message.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

class ThreadPool {
  public:
    // Starts `threads` workers at once; throws std::system_error when one cannot start.
    explicit ThreadPool(size_t threads);
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues f(args...) and wakes one worker. The result, or the exception f throws, goes
    // to the returned future. Throws std::runtime_error once the pool is stopping.
    template <class F, class... Args>
    auto enqueue(F&& f, Args&&... args)
        -> std::future<typename std::invoke_result<F, Args...>::type>;

    // Stops the pool; every task still queued runs before the workers are joined.
    ~ThreadPool();

  private:
    void worker_loop();

    std::vector<std::thread> workers;
    std::deque<std::function<void()>> tasks;
    std::mutex tasks_mutex;
    std::condition_variable tasks_cond;
    bool stop = false;
};

inline ThreadPool::ThreadPool(size_t threads) {
    workers.reserve(threads);
    try {
        for (size_t i = 0; i < threads; ++i) workers.emplace_back([this] { worker_loop(); });
    } catch (...) {
        // The workers already started must not outlive a pool that never finished
        // construction (a joinable std::thread would terminate the process).
        {
            std::lock_guard<std::mutex> lock(tasks_mutex);
            stop = true;
        }
        tasks_cond.notify_all();
        for (std::thread& worker : workers) worker.join();
        throw;
    }
}

inline void ThreadPool::worker_loop() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(tasks_mutex);
            tasks_cond.wait(lock, [this] { return stop || !tasks.empty(); });
            if (stop && tasks.empty()) return;
            task = std::move(tasks.front());
            tasks.pop_front();
        }
        task();
    }
}

template <class F, class... Args>
auto ThreadPool::enqueue(F&& f, Args&&... args)
    -> std::future<typename std::invoke_result<F, Args...>::type> {
    using Result = typename std::invoke_result<F, Args...>::type;
    auto task = std::make_shared<std::packaged_task<Result()>>(
        std::bind(std::forward<F>(f), std::forward<Args>(args)...));
    std::future<Result> result = task->get_future();
    {
        std::lock_guard<std::mutex> lock(tasks_mutex);
        if (stop) throw std::runtime_error("enqueue on stopped ThreadPool");
        tasks.emplace_back([task] { (*task)(); });
    }
    tasks_cond.notify_one();
    return result;
}

inline ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(tasks_mutex);
        stop = true;
    }
    tasks_cond.notify_all();
    for (std::thread& worker : workers) worker.join();
}
