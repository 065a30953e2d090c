// A thread that runs the jobs handed to it one at a time, waiting for each
// to finish, and stays alive and idle between them until destroyed: for
// tests that need calls made on another thread, with its own per-thread
// state (a registry's lanes), yet in an order as fixed as on one thread.

#ifndef VELNORA_TESTS_JOB_THREAD_H_
#define VELNORA_TESTS_JOB_THREAD_H_

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace velnora_test {

class JobThread {
 public:
  JobThread() : thread_([this] { loop(); }) {}
  JobThread(const JobThread&) = delete;
  JobThread& operator=(const JobThread&) = delete;
  JobThread(JobThread&&) = delete;
  JobThread& operator=(JobThread&&) = delete;
  ~JobThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  // Runs `job` on the thread and returns when it has finished.
  void run(const std::function<void()>& job) {
    std::unique_lock<std::mutex> lock(mutex_);
    job_ = &job;
    wake_.notify_all();
    wake_.wait(lock, [this] { return job_ == nullptr; });
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || job_ != nullptr; });
      if (job_ == nullptr) {
        return;
      }
      (*job_)();
      job_ = nullptr;
      wake_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  const std::function<void()>* job_ = nullptr;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the rest is built
};

}  // namespace velnora_test

#endif  // VELNORA_TESTS_JOB_THREAD_H_
