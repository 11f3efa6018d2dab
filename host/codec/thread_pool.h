// A fixed set of threads that run posted jobs, each told the number of the
// thread running it (so that a job can use that thread's own decoder or
// encoder state). Jobs still queued when the pool goes are dropped; the
// running ones finish first.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace varnel::host {

class ThreadPool {
  public:
    using Job = std::function<void(unsigned thread)>;

    explicit ThreadPool(unsigned threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    unsigned size() const { return static_cast<unsigned>(threads_.size()); }
    void Post(Job job);

    // The threads a pool of this machine gets: its cores, at least 1, at most
    // `most` (the work the pools do stops scaling well before many cores).
    static unsigned Threads(unsigned most = 8);

  private:
    void Run(unsigned thread);

    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<Job> jobs_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace varnel::host
