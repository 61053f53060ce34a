#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace talvo {

// A fixed set of persistent threads for the mixing tick's per-user passes.
// parallelFor allocates nothing per call: the job is passed as a plain
// function pointer and context, and indices are handed out by an atomic
// counter. The calling thread takes part in the work. `fn` must not throw
// (the process ends if it does) and must not call parallelFor itself.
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
  void runIndices() noexcept;

  std::vector<std::thread> threads_;
  std::mutex callMutex_;  // one parallelFor at a time
  std::mutex mutex_;      // guards the fields below except next_
  std::condition_variable wake_;
  std::condition_variable done_;
  std::size_t generation_ = 0;
  bool stopping_ = false;
  std::size_t busyWorkers_ = 0;  // workers that have not yet finished the current generation

  void (*fn_)(void*, std::size_t) = nullptr;
  void* context_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_{0};
};

}  // namespace talvo
