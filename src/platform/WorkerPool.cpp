#include "platform/WorkerPool.h"

#include <pthread.h>

namespace talvo {

WorkerPool::WorkerPool(unsigned threads) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      // Named so that a profile or a process list tells the threads apart.
      pthread_setname_np(pthread_self(), "talvo-pass");
      workerLoop();
    });
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void WorkerPool::parallelFor(std::size_t count, void (*fn)(void* context, std::size_t index), void* context) {
  if (count == 0) return;
  std::lock_guard callLock(callMutex_);
  if (threads_.empty() || count == 1) {
    for (std::size_t i = 0; i < count; ++i) fn(context, i);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    fn_ = fn;
    context_ = context;
    count_ = count;
    next_.store(0, std::memory_order_relaxed);
    busyWorkers_ = threads_.size();
    ++generation_;
  }
  wake_.notify_all();
  runIndices();
  // Every worker checks in before returning, so none can still be reading
  // fn_ and context_ (which point into the caller's frame) afterwards.
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return busyWorkers_ == 0; });
}

void WorkerPool::workerLoop() {
  std::size_t seenGeneration = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || generation_ != seenGeneration; });
      if (stopping_) return;
      seenGeneration = generation_;
    }
    runIndices();
    std::lock_guard lock(mutex_);
    if (--busyWorkers_ == 0) done_.notify_one();
  }
}

void WorkerPool::runIndices() noexcept {
  // fn_, context_ and count_ were published under mutex_ before this
  // generation began, and stay fixed until every worker has checked in.
  for (;;) {
    const std::size_t index = next_.fetch_add(1, std::memory_order_relaxed);
    if (index >= count_) return;
    fn_(context_, index);
  }
}

}  // namespace talvo
