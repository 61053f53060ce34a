#include "platform/WorkerPool.h"

#include <pthread.h>

#include <limits>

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
  if (threads_.empty() || count == 1 || count > std::numeric_limits<std::uint32_t>::max()) {
    for (std::size_t i = 0; i < count; ++i) fn(context, i);
    return;
  }
  std::uint32_t call = 0;
  {
    std::lock_guard lock(mutex_);
    call = ++call_;
    // Close the last call before its count changes: a worker still holding
    // that call's state (it read next_ before, count_ after) would otherwise
    // match the new, larger count against the old call's exhausted index and
    // take that index a second time. Whoever reads the new count_ (acquire)
    // sees this store first, and its exchange on the old state fails.
    next_.store(pack(call, std::numeric_limits<std::uint32_t>::max()), std::memory_order_relaxed);
    fn_ = fn;
    context_ = context;
    finished_.store(0, std::memory_order_relaxed);
    count_.store(count, std::memory_order_release);
    // Publishes the job with the call's number: a worker that takes an
    // index of this call sees fn_, context_ and count_ as written above.
    next_.store(pack(call, 0), std::memory_order_release);
  }
  wake_.notify_all();
  runIndices(call);
  // Every index has been taken; wait for those still running elsewhere.
  if (finished_.load(std::memory_order_acquire) == count) return;
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return finished_.load(std::memory_order_acquire) == count; });
}

void WorkerPool::workerLoop() {
  std::uint32_t seen = 0;
  for (;;) {
    std::uint32_t call = 0;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || call_ != seen; });
      if (stopping_) return;
      seen = call = call_;
    }
    runIndices(call);
  }
}

void WorkerPool::runIndices(std::uint32_t call) noexcept {
  for (;;) {
    std::uint64_t state = next_.load(std::memory_order_acquire);
    std::size_t index = 0;
    // Take the next index only while it still belongs to this call: a worker
    // that wakes after its call ended must not take one of the next call.
    for (;;) {
      if (static_cast<std::uint32_t>(state >> 32) != call) return;
      index = static_cast<std::uint32_t>(state);
      if (index >= count_.load(std::memory_order_acquire)) return;
      if (next_.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel, std::memory_order_acquire)) break;
    }
    // Having taken an index, the call cannot end before it finishes, so its
    // job stays as published.
    fn_(context_, index);
    const std::size_t count = count_.load(std::memory_order_relaxed);
    if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
      std::lock_guard lock(mutex_);
      done_.notify_all();
    }
  }
}

}  // namespace talvo
