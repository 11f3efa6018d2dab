#include "codec/thread_pool.h"

#include <algorithm>
#include <utility>

namespace varnel::host {

ThreadPool::ThreadPool(unsigned threads) {
    threads = std::max(threads, 1u);
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back(&ThreadPool::Run, this, i);
}

ThreadPool::~ThreadPool() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        jobs_.clear();
    }
    posted_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void ThreadPool::Post(Job job) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    posted_.notify_one();
}

unsigned ThreadPool::Threads(unsigned most) {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores == 0 ? 1u : cores, 1u, std::max(most, 1u));
}

void ThreadPool::Run(unsigned thread) {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            posted_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
            if (stop_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job(thread);
    }
}

}  // namespace varnel::host
