#include "drovi/engine/background_tasks.h"

#include <utility>
#include <vector>

#include "drovi/platform/error_text.h"

namespace drovi {

BackgroundTasks::BackgroundTasks(ErrorHandler onError) : onError_(std::move(onError)) {}

BackgroundTasks::~BackgroundTasks() { stopAndJoin(); }

bool BackgroundTasks::start(std::string name, Work work) {
  std::lock_guard<std::mutex> guard(lock_);
  if (closed_) return false;
  reapFinished();
  Task& task = tasks_.emplace_back();
  task.name = std::move(name);
  Task* self = &task;  // list nodes stay put until reaped, which only happens once finished
  task.thread = std::jthread([this, self, work = std::move(work)](std::stop_token stop) {
    try {
      work(std::move(stop));
    } catch (...) {
      // catch-all: thread: whatever the work let out is reported ("unknown error" for
      // something that is no std::exception).
      if (onError_) onError_(self->name, errorText(std::current_exception()));
    }
    std::lock_guard<std::mutex> done(lock_);
    self->finished = true;
    finished_.notify_all();
  });
  return true;
}

std::size_t BackgroundTasks::running() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::size_t n = 0;
  for (const Task& task : tasks_) n += task.finished ? 0 : 1;
  return n;
}

void BackgroundTasks::waitFor(const std::string& name) {
  std::unique_lock<std::mutex> guard(lock_);
  finished_.wait(guard, [&] {
    for (const Task& task : tasks_) {
      if (!task.finished && task.name == name) return false;
    }
    return true;
  });
}

void BackgroundTasks::reapFinished() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished) {
      // The thread set `finished` as its last act under lock_; joining waits only for its
      // return, which does not need the lock.
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void BackgroundTasks::stopAndJoin() {
  std::list<Task> taken;
  {
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = true;
    for (Task& task : tasks_) task.thread.request_stop();
    taken.splice(taken.end(), tasks_);
  }
  // Join without the lock: a finishing task takes it to mark itself finished.
  for (Task& task : taken) {
    if (task.thread.joinable()) task.thread.join();
  }
}

}  // namespace drovi
