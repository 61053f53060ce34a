#include "platform/SerialQueue.h"

#include <pthread.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>

namespace talvo {

IoContextPool::IoContextPool(unsigned threads) : guard_(boost::asio::make_work_guard(context_)) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      // Named so that a profile or a process list tells the threads apart.
      pthread_setname_np(pthread_self(), "talvo-io");
      context_.run();
    });
  }
}

IoContextPool::~IoContextPool() { stop(); }

void IoContextPool::stop() {
  guard_.reset();
  context_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

SerialQueue::SerialQueue(IoContextPool& pool, std::string label) : SerialQueue(pool.context(), std::move(label)) {}

SerialQueue::SerialQueue(boost::asio::io_context& context, std::string label)
    : context_(context), strand_(boost::asio::make_strand(context)), label_(std::move(label)) {}

void SerialQueue::post(std::function<void()> task) { boost::asio::post(strand_, std::move(task)); }

void SerialQueue::dispatch(std::function<void()> task) { boost::asio::dispatch(strand_, std::move(task)); }

void SerialQueue::sync(const std::function<void()>& task) {
  // Waiting for ourselves would never end: the queue is busy with the caller.
  if (isCurrent()) {
    task();
    return;
  }
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::exception_ptr failure;
  boost::asio::post(strand_, [&] {
    try {
      task();
    } catch (...) {
      failure = std::current_exception();
    }
    // Notified under the lock: once the waiter sees `done` it destroys these.
    std::lock_guard lock(mutex);
    done = true;
    finished.notify_one();
  });
  std::unique_lock lock(mutex);
  finished.wait(lock, [&] { return done; });
  if (failure) std::rethrow_exception(failure);
}

}  // namespace talvo
