/*
 * Runs the HTTP polling loop on the client's serial queue and passes each outcome to the subclass
 * through transportFailed or answered. poll starts one Exchange and arms a time-out, and both are
 * tied to a generation number. requestFinished drops any completion whose generation has been
 * replaced, then arms the poll timer again, so timer and request take turns in a single chain.
 * setRunState and newIPInfo decide when that chain starts and when it restarts after an address
 * change. When the client goes idle, the next poll ends the chain.
 */
#include "tally/HttpTallyPoller.h"

#include <boost/asio/connect.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "tally/TallyText.h"

namespace talvo {

namespace http = boost::beast::http;
namespace ip = boost::asio::ip;

namespace {

// readSome checks this limit against both the body read so far and any announced Content-Length.
constexpr std::uint64_t kBodyLimit = 1024 * 1024;  // far beyond any tally document
constexpr std::uint32_t kHeaderLimit = 8 * 1024;

}  // namespace

// One GET: resolve, connect, write, read. Lives on the client's queue; its
// completion runs there too.
class HttpTallyPoller::Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  using Done = std::function<void(const boost::system::error_code&, Answer)>;

  Exchange(SerialQueue& queue, Done done) : resolver_(queue.strand()), socket_(queue.strand()), done_(std::move(done)) {
    // readSome also enforces the body limit itself, because the parser limit alone is not relied
    // on.
    parser_.body_limit(kBodyLimit);
    parser_.header_limit(kHeaderLimit);
  }

  void run(const std::string& host, std::uint16_t port, const std::string& target) {
    // The 11 selects HTTP/1.1. With "Connection: close" the server may end the stream after the
    // answer, and finish closes the socket regardless.
    request_ = http::request<http::empty_body>(http::verb::get, target, 11);
    request_.set(http::field::host, urlHost(host) + ":" + std::to_string(port));
    request_.set(http::field::user_agent, "Talvo Server");
    request_.set(http::field::connection, "close");
    // Each handler holds this shared pointer, so the exchange stays alive until finish runs, even
    // after the poller has dropped exchange_.
    auto self = shared_from_this();
    resolver_.async_resolve(host, std::to_string(port),
                            [self](const boost::system::error_code& error, ip::tcp::resolver::results_type results) {
                              if (error) return self->finish(error);
                              boost::asio::async_connect(
                                  self->socket_, results,
                                  [self](const boost::system::error_code& error, const ip::tcp::endpoint&) {
                                    if (error) return self->finish(error);
                                    self->write();
                                  });
                            });
  }

  // Ends the exchange early; its completion still arrives, with an error.
  void abort() {
    boost::system::error_code ignored;
    // The pending operation then completes with operation_aborted. requestFinished reports that as
    // a time-out, unless abandonRequest has already bumped the generation, in which case it is
    // ignored.
    resolver_.cancel();
    socket_.close(ignored);
  }

 private:
  void write() {
    auto self = shared_from_this();
    http::async_write(socket_, request_, [self](const boost::system::error_code& error, std::size_t) {
      if (error) return self->finish(error);
      self->readSome();
    });
  }

  // Reads piece by piece and checks the size itself: this Beast's whole-
  // message read does not hold to the parser's body limit.
  void readSome() {
    auto self = shared_from_this();
    http::async_read_some(socket_, buffer_, parser_, [self](const boost::system::error_code& error, std::size_t) {
      if (error) return self->finish(error);
      const auto length = self->parser_.content_length();
      // The announced length fails a large answer before its body arrives. The running size check
      // catches bodies that announce no length.
      if (self->parser_.get().body().size() > kBodyLimit || (length && *length > kBodyLimit)) {
        return self->finish(http::error::body_limit);
      }
      // Here error is empty, so finish builds an Answer from the parsed response.
      if (self->parser_.is_done()) return self->finish(error);
      self->readSome();
    });
  }

  void finish(const boost::system::error_code& error) {
    // done_ is empty once finish has run, so it hands over a result at most once.
    if (!done_) return;
    Answer answer;
    if (!error) {
      auto& response = parser_.get();
      answer.status = response.result_int();
      answer.contentType = std::string(response[http::field::content_type]);
      answer.body = std::move(response.body());
    }
    boost::system::error_code ignored;
    socket_.close(ignored);
    // The handler is moved out and cleared before it is called, so a nested finish reached from
    // inside it does nothing.
    auto done = std::move(done_);
    done_ = nullptr;
    done(error, std::move(answer));
  }

  ip::tcp::resolver resolver_;
  ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  http::request<http::empty_body> request_;
  http::response_parser<http::string_body> parser_;
  Done done_;
};

HttpTallyPoller::HttpTallyPoller(ZRKTallyProtocol& delegate, const TallyEnvironment& environment,
                                 std::string queueLabel, int tallyType, std::uint16_t port, std::string target)
    : TallyClientFrame(delegate, environment, std::move(queueLabel), {tallyType}),
      port_(port),
      target_(std::move(target)) {
  // Both timers are made once and re-armed through arm for every poll and every request.
  pollTimer_ = makeTimer();
  requestTimer_ = makeTimer();
}

int HttpTallyPoller::requestsStarted() {
  int count = 0;
  // The counter is read on the client's queue, where the loop writes it.
  queue_.sync([&] { count = requestsStarted_; });
  return count;
}

int HttpTallyPoller::requestsFinished() {
  int count = 0;
  queue_.sync([&] { count = requestsFinished_; });
  return count;
}

void HttpTallyPoller::initialise(const TallySettings& initial) {
  address_ = initial.address;
  setRunState(initial.type);
}

void HttpTallyPoller::applySettings(const TallySettings& settings) { newIPInfo(settings.address, settings.type); }

void HttpTallyPoller::newIPInfo(const std::string& address, int type) {
  // The address is compared before it is overwritten. Only a real change while active restarts the
  // run.
  const bool changed = address != address_;
  address_ = address;
  setErrorStatus(0);
  if (changed && currentlyActive_) {
    // A request to the old address is abandoned and its answer ignored;
    // what the old source lit is put out.
    abandonRequest();
    // clearAndReport reports zeros at once. beginRun then asks for the whole array with the next
    // good answer, even where entries match the zeros.
    clearAndReport();
    beginRun();
    // The chain is re-armed only if it is running. The delay still counts from the last poll's
    // start.
    if (loopRunning_) setPollTimer();
  }
  setRunState(type);
}

void HttpTallyPoller::setRunState(int type) {
  runStateApplied();
  if (runsForType(type)) {
    // Only an idle-to-active change clears the array. If an idle period's last poll is still
    // scheduled, loopRunning_ stays true and that pending poll carries on, so no second chain
    // starts.
    if (!currentlyActive_) {
      currentlyActive_ = true;
      beginRun();
      if (!loopRunning_) {
        loopRunning_ = true;
        setPollTimer();
      }
    }
  } else {
    // Going idle only clears the flag. The chain ends itself at its next poll.
    currentlyActive_ = false;
  }
}

void HttpTallyPoller::shutdown() {
  pollTimer_->cancel();
  abandonRequest();
  loopRunning_ = false;
}

// With a period of 250 ms, an answer 100 ms after the poll started waits 150 ms. An answer after
// 300 ms waits the full 250 ms, and so does the first poll.
void HttpTallyPoller::setPollTimer() {
  const Clock::Duration period = environment_.httpTiming.pollPeriod;
  Clock::Duration delay = period;
  if (lastPollTime_ != Clock::Duration::zero()) {
    const Clock::Duration elapsed = now() - lastPollTime_;
    if (elapsed < period) delay = period - elapsed;
  }
  arm(*pollTimer_, delay, [this] { poll(); });
}

void HttpTallyPoller::poll() {
  if (!currentlyActive_) {
    loopRunning_ = false;  // the loop ends with the last scheduled poll
    return;
  }
  if (exchange_) return;  // the chain is waiting for its answer
  if (address_.empty()) {
    // No request is made, so lastPollTime_ is left as it was.
    setPollTimer();
    return;
  }
  lastPollTime_ = now();
  tallyChanged_ = false;
  // The generation identifies this request to both its time-out and its completion.
  const std::uint64_t generation = ++requestGeneration_;
  ++requestsStarted_;
  // An invalid name finishes right away: it counts as started and finished, is reported as a
  // transport failure, and re-arms the timer.
  if (!isValidHostName(address_)) {
    // Never placed in a URL: it fails like an unreachable host.
    requestFinished(generation, boost::asio::error::host_not_found, {});
    return;
  }
  auto self = std::static_pointer_cast<HttpTallyPoller>(shared_from_this());
  // guarded drops the completion once the client has stopped, and self keeps the poller alive
  // until then.
  exchange_ = std::make_shared<Exchange>(
      queue_, guarded(self, [this, generation](const boost::system::error_code& error, Answer answer) {
        requestFinished(generation, error, std::move(answer));
      }));
  arm(*requestTimer_, environment_.httpTiming.requestTimeout, [this, generation] {
    // Only the current request is aborted. Its completion then arrives as operation_aborted.
    if (generation == requestGeneration_ && exchange_) exchange_->abort();
  });
  exchange_->run(address_, port_, target_);
}

void HttpTallyPoller::abandonRequest() {
  // The generation is bumped before the abort, so the aborted completion fails the check in
  // requestFinished.
  ++requestGeneration_;
  requestTimer_->cancel();
  if (exchange_) {
    exchange_->abort();
    exchange_.reset();
  }
}

void HttpTallyPoller::requestFinished(std::uint64_t generation, const boost::system::error_code& error, Answer answer) {
  if (generation != requestGeneration_) return;
  requestTimer_->cancel();
  exchange_.reset();
  ++requestsFinished_;
  // An answer that arrives after the client went idle is not used.
  if (currentlyActive_) {
    if (error) {
      transportFailed(error == boost::asio::error::operation_aborted ? "The request timed out"
                                                                     : printableForLog(error.message()));
    } else {
      answered(answer);
    }
  }
  // The timer is re-armed even when idle, so the next poll can find the client inactive and clear
  // loopRunning_.
  setPollTimer();
}

}  // namespace talvo
