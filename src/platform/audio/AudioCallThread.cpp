#include "platform/audio/AudioCallThread.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace talvo {

namespace {

struct Job {
  std::function<void()> work;
  AudioStatus status = kAudioNoError;
  bool done = false;  // guarded by State::mutex
};

}  // namespace

struct AudioCallThread::State {
  mutable std::mutex mutex;
  std::condition_variable wake;      // the thread: a job arrived or stop
  std::condition_variable finished;  // callers: a job finished
  std::deque<std::shared_ptr<Job>> jobs;
  bool stopping = false;
  bool hung = false;
  bool busy = false;  // a job is running
  std::thread::id threadID;

  void loop() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !jobs.empty(); });
      if (jobs.empty()) return;
      std::shared_ptr<Job> job = std::move(jobs.front());
      jobs.pop_front();
      busy = true;
      lock.unlock();
      job->work();
      lock.lock();
      job->done = true;
      busy = false;
      // Calls run one at a time: whichever call overran has returned now.
      hung = false;
      finished.notify_all();
    }
  }
};

AudioCallThread::AudioCallThread() : state_(std::make_shared<State>()) {
  std::thread thread([state = state_] { state->loop(); });
  {
    std::lock_guard lock(state_->mutex);
    state_->threadID = thread.get_id();
  }
  thread.detach();
}

AudioCallThread::~AudioCallThread() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->wake.notify_all();
  if (state_->hung) return;  // the thread owns the state; it ends after the hung call
  // The queued clean-up runs before the thread ends, so that the library is
  // left as the calls left it.
  // Bounded too: a queued clean-up call may hang as well.
  state_->finished.wait_for(lock, std::chrono::seconds(10),
                            [&] { return (state_->jobs.empty() && !state_->busy) || state_->hung; });
}

AudioStatus AudioCallThread::run(std::function<AudioStatus()> call, std::chrono::nanoseconds timeout) {
  if (isCurrent()) return call();
  auto job = std::make_shared<Job>();
  // The job keeps itself and the call alive, so a caller that gave up
  // leaves nothing dangling behind.
  job->work = [job = job.get(), call = std::move(call)] { job->status = call(); };
  std::unique_lock lock(state_->mutex);
  if (state_->hung) return kAudioTimedOut;
  state_->jobs.push_back(job);
  state_->wake.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!state_->finished.wait_until(lock, deadline, [&] { return job->done; })) {
    state_->hung = true;
    return kAudioTimedOut;
  }
  return job->status;
}

void AudioCallThread::post(std::function<void()> call) {
  auto job = std::make_shared<Job>();
  job->work = std::move(call);
  std::lock_guard lock(state_->mutex);
  state_->jobs.push_back(std::move(job));
  state_->wake.notify_all();
}

bool AudioCallThread::hung() const {
  std::lock_guard lock(state_->mutex);
  return state_->hung;
}

bool AudioCallThread::isCurrent() const {
  std::lock_guard lock(state_->mutex);
  return std::this_thread::get_id() == state_->threadID;
}

}  // namespace talvo
