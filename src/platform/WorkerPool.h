#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace talvo {

// A fixed set of persistent threads for the mixing tick's per-user passes.
// parallelFor allocates nothing per call: the job is passed as a plain
// function pointer and context, and indices are handed out by an atomic
// counter. The calling thread takes part in the work. `fn` must not throw
// (the process ends if it does) and must not call parallelFor itself.
//
// The caller waits only for indices that a worker has taken, never for a
// worker to wake up: on a loaded or virtual machine a sleeping thread can
// take milliseconds to be scheduled again, and a tick must not stand still
// for a worker that would find nothing left to do. A worker that wakes late
// sees that its call is over and goes back to sleep.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned threadCount() const { return static_cast<unsigned>(threads_.size()); }

  // Runs fn(context, i) for every i in [0, count) and returns when all ran.
  // Calls from several threads take turns (the tick is serial anyway).
  void parallelFor(std::size_t count, void (*fn)(void* context, std::size_t index), void* context);

  // Convenience for callers whose functor lives on their stack.
  template <class F>
  void parallelFor(std::size_t count, F& functor) {
    parallelFor(
        count, [](void* ctx, std::size_t i) { (*static_cast<F*>(ctx))(i); }, &functor);
  }

 private:
  void workerLoop();
  // Takes and runs indices of call `call` until none is left.
  void runIndices(std::uint32_t call) noexcept;

  // The call number (high 32 bits) and the next index to hand out (low 32
  // bits) in one word, so that an index is only ever taken for the call it
  // belongs to.
  static std::uint64_t pack(std::uint32_t call, std::uint32_t index) {
    return (static_cast<std::uint64_t>(call) << 32) | index;
  }

  std::vector<std::thread> threads_;
  std::mutex callMutex_;  // one parallelFor at a time
  std::mutex mutex_;      // guards call_ and stopping_ for the sleeping workers
  std::condition_variable wake_;
  std::condition_variable done_;
  std::uint32_t call_ = 0;  // guarded by mutex_
  bool stopping_ = false;   // guarded by mutex_

  // The current call's job. Written by the caller before the call's number
  // is published in next_, read by a worker only after it took an index of
  // that call, and left alone until every taken index has finished.
  void (*fn_)(void*, std::size_t) = nullptr;
  void* context_ = nullptr;
  std::atomic<std::size_t> count_{0};
  std::atomic<std::uint64_t> next_{0};
  std::atomic<std::size_t> finished_{0};  // indices of the current call that have run
};

}  // namespace talvo
