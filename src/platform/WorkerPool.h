#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace talvo {

// A fixed set of persistent threads for the mixing tick's per-user passes.
// A call allocates nothing: the job is passed as plain function pointers and
// a context, and indices are handed out by an atomic counter. The calling
// thread takes part in the work. The job must not throw (the process ends
// if it does) and must not call the pool itself.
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
  // Threads that can take part in a call: the workers and the caller. Each
  // has its own slot number in [0, slotCount()), the caller 0, so that a
  // job can keep per-thread state in an array of this size.
  unsigned slotCount() const { return threadCount() + 1; }

  struct Job {
    void (*run)(void* context, std::size_t index, unsigned slot) = nullptr;
    // On every thread that ran an index of the call, after its last one and
    // before the call can return; null for none.
    void (*finish)(void* context, unsigned slot) = nullptr;
    void* context = nullptr;
  };

  // Runs job.run(context, i, slot) for every i in [0, count), then the
  // finish step of every thread that took part, and returns when all ran.
  // Calls from several threads take turns (the tick is serial anyway).
  void run(std::size_t count, const Job& job);

  // Convenience for callers whose functor lives on their stack: functor(i).
  template <class F>
  void parallelFor(std::size_t count, F& functor) {
    run(count, Job{[](void* ctx, std::size_t i, unsigned) { (*static_cast<F*>(ctx))(i); }, nullptr, &functor});
  }

  // With per-thread state: each(i, slot) for every index, then done(slot)
  // on each thread that ran any, before the call returns.
  template <class Each, class Done>
  void parallelFor(std::size_t count, Each& each, Done& done) {
    struct Both {
      Each& each;
      Done& done;
    } both{each, done};
    run(count, Job{[](void* ctx, std::size_t i, unsigned slot) { static_cast<Both*>(ctx)->each(i, slot); },
                   [](void* ctx, unsigned slot) { static_cast<Both*>(ctx)->done(slot); }, &both});
  }

 private:
  void workerLoop(unsigned slot);
  // Takes and runs indices of call `call` until none is left, then the
  // finish step when any ran.
  void runIndices(std::uint32_t call, unsigned slot) noexcept;
  void countFinished() noexcept;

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
  // call_ as last published, for workers looking out for the next call
  // without the lock, for kLookOut after each call before they sleep.
  std::atomic<std::uint32_t> published_{0};
  static constexpr std::chrono::microseconds kLookOut{100};

  // The current call's job. Written by the caller before the call's number
  // is published in next_, read by a worker only after it took an index of
  // that call, and left alone until every taken index has finished.
  Job job_;
  std::atomic<std::size_t> count_{0};
  std::atomic<std::uint64_t> next_{0};
  std::atomic<std::size_t> finished_{0};  // indices of the current call that have run
};

}  // namespace talvo
