#pragma once
// BackgroundTasks: work the engine starts and does not wait for (map preparation, automatic
// deep dives), owned by the engine so that none of it outlives it.
//
// Each task runs on its own thread and receives a stop token it should poll at convenient
// points. The destructor (or stopAndJoin) asks every running task to stop and then waits for
// all of them, so no thread started here survives its owner.
//
// Failure: an exception leaving a task is caught on the task's thread and handed to the
// error callback given at construction (nothing when there is none); it never ends the
// process.
//
// Thread safety: start, running and stopAndJoin may be called from any thread. A task must
// not call stopAndJoin on its own owner (it would wait for itself). Never call stopAndJoin
// while holding a lock a task may need (the database connection's included).

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace drovi {

class BackgroundTasks {
 public:
  using Work = std::function<void(std::stop_token)>;
  // Receives the task's name and what() of an exception that left it.
  using ErrorHandler = std::function<void(const std::string& name, const std::string& what)>;

  explicit BackgroundTasks(ErrorHandler onError = {});
  // Requests stop on every task and joins them all.
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Starts `work` on a new thread. After stopAndJoin has begun, the work is not started and
  // false is returned. Finished tasks' threads are joined and released here as well.
  bool start(std::string name, Work work);

  // Tasks started and not yet finished.
  std::size_t running() const;

  // Waits until no task named `name` is running (at once when none is). A task must not
  // wait for its own name.
  void waitFor(const std::string& name);

  // Requests stop on every task and waits until all have finished; later starts are
  // refused. Safe to call more than once.
  void stopAndJoin();

 private:
  struct Task {
    std::string name;
    bool finished = false;
    std::jthread thread;
  };

  void reapFinished();  // under lock_

  ErrorHandler onError_;
  mutable std::mutex lock_;
  std::condition_variable finished_;  // notified, under lock_, whenever a task finishes
  bool closed_ = false;
  std::list<Task> tasks_;
};

}  // namespace drovi
