#pragma once
// WorkerPool: runs jobs on at most `limit` threads of its own, started as work arrives and
// kept until the pool goes; jobs beyond the limit wait in a queue, first come first served.
//
// wait() returns once every job submitted so far has run (queued ones included). The
// destructor waits the same way and joins every thread: no thread outlives the pool.
// A job catches the failures it expects itself; an exception that still leaves a job is kept
// and handed to the next wait(), which rethrows the first one kept since the last wait (the
// destructor, which cannot throw, drops it: an owner that must hear of it waits first).
//
// Thread safety: submit and wait may be called from any thread, but never from inside a job
// (wait would then wait for itself).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace drovi {

class WorkerPool {
 public:
  // The threads' places are made at once, so that starting a thread only fails for want of one.
  explicit WorkerPool(std::size_t limit) : limit_(limit == 0 ? 1 : limit) { threads_.reserve(limit_); }

  ~WorkerPool() {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      idle_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
      ending_ = true;
    }
    work_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> job) {
    std::lock_guard<std::mutex> guard(mutex_);
    queue_.push_back(std::move(job));
    if (queue_.size() > waiting_ && threads_.size() < limit_) {  // no idle thread for it
      try {
        threads_.emplace_back([this] { work(); });
        return;
      } catch (const std::system_error&) {
        // No new thread: the job waits for one of the threads already there, if any.
        if (threads_.empty()) {
          queue_.pop_back();
          throw;
        }
      }
    }
    work_.notify_one();
  }

  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
    if (std::exception_ptr error = std::exchange(error_, nullptr)) std::rethrow_exception(error);
  }

  // Jobs running or waiting now.
  std::size_t pending() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return queue_.size() + busy_;
  }

 private:
  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++waiting_;
      work_.wait(lock, [this] { return ending_ || !queue_.empty(); });
      --waiting_;
      if (queue_.empty()) return;  // ending
      std::function<void()> job = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      lock.unlock();
      std::exception_ptr error;
      try {
        job();
      } catch (...) {
        // catch-all: thread: the job's error reaches the next wait()
        error = std::current_exception();
      }
      job = nullptr;
      lock.lock();
      if (error && !error_) error_ = std::move(error);
      --busy_;
      if (queue_.empty() && busy_ == 0) idle_.notify_all();
    }
  }

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t busy_ = 0;
  std::size_t waiting_ = 0;  // threads waiting for a job
  bool ending_ = false;
  std::exception_ptr error_;  // the first exception a job let out since the last wait()
};

}  // namespace drovi
