/*
 * Runs submitted tasks in threads that share one queue, with the mutex guarding the queue, the
 * idle count and the stop flag.
 */
#include "commands/worker_pool.hpp"

#include <algorithm>

namespace lumivex::commands {

WorkerPool::WorkerPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(1, max_threads)) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::submit(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  // idle_ still counts a notified thread that has not woken yet, so the queue length is compared
  // with it: with one idle thread, a second quick submit sees 2 > 1 and starts another.
  if (queue_.size() > idle_ && threads_.size() < max_threads_)
    threads_.emplace_back([this] { work(); });
  else
    wake_.notify_one();
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    // Checking the queue rather than stopping_ lets queued tasks finish before the threads end.
    if (queue_.empty()) return;  // stopping with nothing left to run
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace lumivex::commands
