#include "platform/WorkerPool.h"

#include <pthread.h>

#include <chrono>
#include <limits>

namespace talvo {

WorkerPool::WorkerPool(unsigned threads) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this, slot = i + 1] {
      // Named so that a profile or a process list tells the threads apart.
      pthread_setname_np(pthread_self(), "talvo-pass");
      workerLoop(slot);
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

void WorkerPool::run(std::size_t count, const Job& job) {
  if (count == 0) return;
  std::lock_guard callLock(callMutex_);
  if (threads_.empty() || count == 1 || count > std::numeric_limits<std::uint32_t>::max()) {
    for (std::size_t i = 0; i < count; ++i) job.run(job.context, i, 0);
    if (job.finish) job.finish(job.context, 0);
    return;
  }
  std::uint32_t call = 0;
  {
    std::lock_guard lock(mutex_);
    call = ++call_;
    published_.store(call, std::memory_order_release);
    // Close the last call before its count changes: a worker still holding
    // that call's state (it read next_ before, count_ after) would otherwise
    // match the new, larger count against the old call's exhausted index and
    // take that index a second time. Whoever reads the new count_ (acquire)
    // sees this store first, and its exchange on the old state fails.
    next_.store(pack(call, std::numeric_limits<std::uint32_t>::max()), std::memory_order_relaxed);
    job_ = job;
    finished_.store(0, std::memory_order_relaxed);
    count_.store(count, std::memory_order_release);
    // Publishes the job with the call's number: a worker that takes an
    // index of this call sees job_ and count_ as written above.
    next_.store(pack(call, 0), std::memory_order_release);
  }
  wake_.notify_all();
  runIndices(call, 0);
  // Every index has been taken; wait for those still running elsewhere.
  if (finished_.load(std::memory_order_acquire) == count) return;
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return finished_.load(std::memory_order_acquire) == count; });
}

void WorkerPool::workerLoop(unsigned slot) {
  std::uint32_t seen = 0;
  for (;;) {
    // A tick makes its calls back to back (the first pass, the merge, the
    // listener pass). A worker that looks out for the next call a moment
    // before it sleeps joins that call at once; woken from sleep, it joins
    // after the tens of microseconds (measured: 65 us on average on a
    // virtual machine) the system takes to run it again.
    const auto until = std::chrono::steady_clock::now() + kLookOut;
    while (published_.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    std::uint32_t call = 0;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || call_ != seen; });
      if (stopping_) return;
      seen = call = call_;
    }
    runIndices(call, slot);
  }
}

void WorkerPool::runIndices(std::uint32_t call, unsigned slot) noexcept {
  // The last index run is counted as finished only once the next one is
  // taken, or after the finish step: until then the call cannot end, so its
  // job stays as published for the finish step too.
  bool holding = false;
  for (;;) {
    std::uint64_t state = next_.load(std::memory_order_acquire);
    std::size_t index = 0;
    bool taken = false;
    // Take the next index only while it still belongs to this call: a worker
    // that wakes after its call ended must not take one of the next call.
    while (static_cast<std::uint32_t>(state >> 32) == call) {
      index = static_cast<std::uint32_t>(state);
      if (index >= count_.load(std::memory_order_acquire)) break;
      if (next_.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
        taken = true;
        break;
      }
    }
    if (!taken) break;
    if (holding) countFinished();
    job_.run(job_.context, index, slot);
    holding = true;
  }
  if (!holding) return;
  if (job_.finish) job_.finish(job_.context, slot);
  countFinished();
}

void WorkerPool::countFinished() noexcept {
  const std::size_t count = count_.load(std::memory_order_relaxed);
  if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
    std::lock_guard lock(mutex_);
    done_.notify_all();
  }
}

}  // namespace talvo
