#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace talvo {

// The shared I/O thread pool that every SerialQueue runs on. One per process
// in the server; tests make their own.
class IoContextPool {
 public:
  explicit IoContextPool(unsigned threads = 2);
  ~IoContextPool();
  IoContextPool(const IoContextPool&) = delete;
  IoContextPool& operator=(const IoContextPool&) = delete;

  boost::asio::io_context& context() { return context_; }
  // Stops the threads; work still queued is abandoned (destroyed with the
  // pool). Never call from one of the pool's own threads.
  void stop();

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// A serial queue: tasks run in the order posted and never two at once.
// Stands for a serial dispatch queue; backed by an Asio strand.
class SerialQueue {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  SerialQueue(IoContextPool& pool, std::string label);
  SerialQueue(boost::asio::io_context& context, std::string label);

  const std::string& label() const { return label_; }
  Strand& strand() { return strand_; }
  boost::asio::io_context& context() { return context_; }

  void post(std::function<void()> task);
  // Runs at once when already on this queue, else posts.
  void dispatch(std::function<void()> task);
  // Runs the task on the queue and waits for it; an exception it throws is
  // rethrown here. Calling from the queue itself runs the task inline. Never
  // call while holding a lock the queue's tasks take, nor on a stopped pool.
  void sync(const std::function<void()>& task);
  bool isCurrent() const { return strand_.running_in_this_thread(); }

 private:
  boost::asio::io_context& context_;
  Strand strand_;
  std::string label_;
};

}  // namespace talvo
