#pragma once
// TaskGroup: runs child jobs on threads of its own, at most `limit` of them at once, and hands
// their results back in the order in which they finish. The stand-in for a task group of
// the original platform: the caller adds children, then collects them one by one (next) or
// all at once in the order they were added (results).
//
// Threads: a child starts on a new thread as soon as fewer than `limit` are running; a
// thread that finishes its child takes the next queued one, and ends when none is left.
// No thread outlives the group: the destructor waits for every child added, the queued
// ones included (they still run), and drops results nobody collected.
//
// Errors: an exception a child throws is kept with its result and rethrown by the call that
// hands that result back; the other children are not affected.
//
// Thread safety: one owner. add, next and results are called from the owning thread only
// (never from inside a child); the children may run anything that is safe on any thread.
// Never wait for a group while holding a lock a child needs (such as the database's).

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace drovi {

template <class T>
class TaskGroup {
 public:
  // One finished child: its position among the children added (from 0) and its result.
  struct Finished {
    std::size_t index = 0;
    T value;
  };

  // `limit`: how many children may run at the same time (0 counts as 1).
  explicit TaskGroup(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}

  ~TaskGroup() {
    for (std::jthread& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
  }

  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Queues `child` and starts it at once when fewer than `limit` children are running.
  // Returns its index: the number of children added before it.
  std::size_t add(std::function<T()> child) {
    std::lock_guard<std::mutex> guard(mutex_);
    const std::size_t index = added_++;
    queue_.emplace_back(index, std::move(child));
    if (running_ < limit_) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (...) {
        // No thread: take the child back, so that nobody waits for it.
        queue_.pop_back();
        --added_;
        throw;
      }
      ++running_;
    }
    return index;
  }

  // Waits for the next child to finish and hands it back (children finished earlier come
  // first, in the order they finished). Rethrows that child's exception. None once every
  // child added so far has been handed back.
  std::optional<Finished> next() {
    Done done;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      finished_.wait(lock, [this] { return !done_.empty() || handedBack_ == added_; });
      if (done_.empty()) return std::nullopt;
      done = std::move(done_.front());
      done_.pop_front();
      ++handedBack_;
    }
    if (done.error) std::rethrow_exception(done.error);
    return Finished{done.index, std::move(*done.value)};
  }

  // Waits for every child not yet handed back and returns their results in the order they
  // were added (children already handed back by next() are not repeated). When any of them
  // threw, rethrows the exception of the first of them by index, after all have finished.
  std::vector<T> results() {
    std::vector<Done> collected;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      finished_.wait(lock, [this] { return handedBack_ + done_.size() == added_; });
      handedBack_ = added_;
      collected.assign(std::make_move_iterator(done_.begin()), std::make_move_iterator(done_.end()));
      done_.clear();
    }
    std::sort(collected.begin(), collected.end(), [](const Done& a, const Done& b) { return a.index < b.index; });
    std::vector<T> values;
    values.reserve(collected.size());
    for (Done& done : collected) {
      if (done.error) std::rethrow_exception(done.error);
      values.push_back(std::move(*done.value));
    }
    return values;
  }

 private:
  struct Done {
    std::size_t index = 0;
    std::optional<T> value;
    std::exception_ptr error;
  };

  // One worker thread: runs queued children until none is left.
  void work() {
    for (;;) {
      std::pair<std::size_t, std::function<T()>> job;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        if (queue_.empty()) {
          --running_;
          return;
        }
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      Done done;
      done.index = job.first;
      try {
        done.value.emplace(job.second());
      } catch (...) {
        // catch-all: thread: the child's error reaches whoever takes its result
        done.error = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> guard(mutex_);
        done_.push_back(std::move(done));
      }
      finished_.notify_all();
    }
  }

  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable finished_;
  std::deque<std::pair<std::size_t, std::function<T()>>> queue_;  // guarded by mutex_
  std::deque<Done> done_;                                         // guarded by mutex_
  std::size_t added_ = 0;                                         // guarded by mutex_
  std::size_t handedBack_ = 0;                                    // guarded by mutex_
  std::size_t running_ = 0;                                       // guarded by mutex_
  // Touched by the owning thread only; declared last so that the threads end first.
  std::vector<std::jthread> workers_;
};

}  // namespace drovi
