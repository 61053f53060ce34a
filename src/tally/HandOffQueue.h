#pragma once

// Hands small fixed-size items from any number of threads to one consumer
// without a lock or an allocation, in the order the producers' pushes took
// effect: the mixing tick switches GPIO outputs this way, and the logins
// and the configuration intake use the same way in, so that a login's count
// and a later switch of the same output can never overtake each other.
//
// BoundedHandOff is a ring of preallocated cells, each with a sequence
// number that tells producers and the consumer whose turn the cell is (a
// bounded multi-producer queue in the well-known form with one atomic
// position per side). OrderedHandOff adds a locked spill list for the rare
// backlog beyond the ring, keeping each thread's items in order.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace talvo {

template <class T>
class BoundedHandOff {
 public:
  // The capacity is rounded up to a power of two, at least 2.
  explicit BoundedHandOff(std::size_t capacity) {
    std::size_t size = 2;
    while (size < capacity) size *= 2;
    mask_ = size - 1;
    cells_ = std::make_unique<Cell[]>(size);
    for (std::size_t i = 0; i < size; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
  }
  BoundedHandOff(const BoundedHandOff&) = delete;
  BoundedHandOff& operator=(const BoundedHandOff&) = delete;

  std::size_t capacity() const { return mask_ + 1; }

  // Any thread. False when the ring is full.
  bool tryPush(const T& item) {
    std::size_t position = pushPosition_.load(std::memory_order_relaxed);
    Cell* cell = nullptr;
    for (;;) {
      cell = &cells_[position & mask_];
      const std::size_t sequence = cell->sequence.load(std::memory_order_acquire);
      const auto difference = static_cast<std::intptr_t>(sequence) - static_cast<std::intptr_t>(position);
      if (difference == 0) {
        if (pushPosition_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) break;
      } else if (difference < 0) {
        return false;
      } else {
        position = pushPosition_.load(std::memory_order_relaxed);
      }
    }
    cell->item = item;
    cell->sequence.store(position + 1, std::memory_order_release);
    return true;
  }

  // Slots claimed by producers so far (an item claimed may still be being
  // written).
  std::size_t claimed() const { return pushPosition_.load(std::memory_order_acquire); }
  // The consumer only: pops every item up to slot `end`, waiting for one
  // that a producer claimed and is still writing (a matter of a few
  // instructions on its side; nothing it does can wait for the consumer).
  template <class F>
  void popThrough(std::size_t end, F&& apply) {
    T item;
    while (popPosition_ < end) {
      if (tryPop(item)) {
        apply(item);
      } else {
        std::this_thread::yield();
      }
    }
  }

  // The consumer only. False when the next item is not (yet) there.
  bool tryPop(T& item) {
    Cell& cell = cells_[popPosition_ & mask_];
    const std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
    if (static_cast<std::intptr_t>(sequence) - static_cast<std::intptr_t>(popPosition_ + 1) < 0) return false;
    item = cell.item;
    cell.sequence.store(popPosition_ + mask_ + 1, std::memory_order_release);
    ++popPosition_;
    return true;
  }

 private:
  struct Cell {
    std::atomic<std::size_t> sequence{0};
    T item{};
  };
  std::size_t mask_ = 0;
  std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<std::size_t> pushPosition_{0};
  alignas(64) std::size_t popPosition_ = 0;  // the consumer's
};

template <class T>
class OrderedHandOff {
 public:
  explicit OrderedHandOff(std::size_t capacity) : ring_(capacity) {}

  // Any thread; never fails. Lock-free and allocation-free while the ring
  // has room and nothing has spilled; otherwise the item joins the spill
  // list under its lock. Once anything has spilled, every later push goes
  // there too until the consumer took the list, so that no thread's later
  // item can overtake its earlier one.
  void push(const T& item) {
    if (!spilling_.load(std::memory_order_acquire) && ring_.tryPush(item)) return;
    std::lock_guard lock(spillMutex_);
    if (!spilling_.load(std::memory_order_relaxed) && ring_.tryPush(item)) return;
    spilling_.store(true, std::memory_order_release);
    spill_.push_back(item);
  }

  // The consumer only: hands every waiting item to `apply`, in order.
  template <class F>
  void drain(F&& apply) {
    T item;
    while (ring_.tryPop(item)) apply(item);
    if (!spilling_.load(std::memory_order_acquire)) return;
    std::deque<T> spilled;
    {
      std::lock_guard lock(spillMutex_);
      // Every ring item claimed before a spilled item of the same thread is
      // visible now, also one behind a slot another producer is still
      // writing; they all go first. Producers that still find the ring
      // while the list is held are concurrent with the spilled items.
      ring_.popThrough(ring_.claimed(), apply);
      spilled.swap(spill_);
      spilling_.store(false, std::memory_order_release);
    }
    for (const T& each : spilled) apply(each);
  }

  std::size_t capacity() const { return ring_.capacity(); }

 private:
  BoundedHandOff<T> ring_;
  std::atomic<bool> spilling_{false};
  std::mutex spillMutex_;
  std::deque<T> spill_;  // guarded by spillMutex_
};

}  // namespace talvo
