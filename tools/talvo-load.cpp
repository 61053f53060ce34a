// talvo-load: simulated clients on 127.0.0.1 against a server in this
// process, for measuring what the mixing tick carries.
//
//   talvo-load [--clients N] [--talkers M] [--threads T] [--seconds S] [options]
//   talvo-load --capacity [--talkers M] [--threads T] [--seconds S] [options]
//   talvo-load --stalls [--threads T] [--seconds S]
// options: --show (the show layout below), --tones (talk tones instead of
// speech), --no-share (every listener codes alone).
//
// Talkers speak: a few seconds of synthesised speech (bench/speech), each
// talker from its own point in it, in push-to-talk bursts of 1.5 to 4 s with
// pauses of 1 to 5 s, as real Opus packets every 20 ms while they talk
// (coded before the run and replayed, and the clients drained without
// waiting, so that the load generator weighs little on the machine it
// measures); in pauses they send a keepalive once a second, as listeners
// do. With --tones each talker talks its own continuous tone instead.
//
// Layouts. By default the clients use the six channels of group 0: the
// first M (all by default; 6 in a speech capacity search) talk, each on
// one of the six, and hear all six; every other client listens to its own
// set of the channels (63 sets) at its own level (five levels 1 dB apart),
// so that up to 315 listeners each hear a different mix and no coding is
// shared. --show spreads the clients over 8 groups of 4 channels:
// 32 talkers, one on each channel (the first 32 clients, 4 to a group), and
// every client listens to its group's four channels at default volumes, as
// a crew on a show does; clients of one group hear the same mix.
//
// The tick's passes run on T threads (the tick's own included). After five
// seconds of warm-up, a window of S seconds (20 with --capacity unless
// given) is measured: the frames each listener received, the frames lost on
// the way (sequence gaps), the frames the server sent later than 20 ms and
// than 60 ms after their tick was due, ticks that overran their 10 ms
// period, ran late (caught up after a stall) or were skipped, the tick's
// busy time, the share of frames per Opus coding mode, and the process's
// resident memory before the clients log in and at the end of the window
// (memory per session).
//
// A load is "carried" when, in the window, no tick was skipped, no
// listener lost a frame, the listeners received every frame the server
// sent them, 99.9 % of the frames left the server within 20 ms of their
// due moment (what a client's jitter buffer absorbs) and every one within
// 60 ms; overruns of the 10 ms period, the ticks caught up and the longest
// tick are reported beside it. On a shared
// machine a tick can be stalled by something that has nothing to do with
// the load, so the capacity search tries a load up to three times and counts
// it carried when one window was (every try is printed). With --show the
// search runs with shared coding and then again without it.
//
// One listener (the first that does not talk) is watched: its mix coder
// keeps a copy of every frame the server gave it, and after the run a bare
// libopus coder of the same settings codes the very same frames, in order,
// from the start; the window's frames are timed (best of three passes).
// That bare time per frame gives the encoder's ceiling T x 20 ms / bare time: the most listeners T
// threads could serve if they did nothing but code. Because the machine's
// speed drifts, a second bare figure is taken during the window itself: a
// thread of its own codes the watched listener's latest frames every 100 ms
// (BareSampler), and the lowest and the median of those stretches are
// printed with the ceiling the lowest gives. Coding cost depends on
// the signal (libopus changes its choices with it), which is why the bare
// side codes exactly what the server coded rather than a signal of its own.
//
// libopus codes speech in its SILK or hybrid modes and tones in CELT only,
// at a fraction of the cost; the share of frames per mode the listeners
// received is printed with each run. The tones (--tones) start at 500 Hz,
// 113 Hz apart, which keeps every coder in CELT only (lower ones let coders
// settle in one mode or the other by chance).
//
// --capacity searches for the largest number of listeners carried and
// prints it beside the ceiling measured in that same run. --stalls runs no
// server: it measures how long the machine stops threads that never wait.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Speech.h"
#include "client/TalvoClient.h"
#include "engine/ZRKAudioHandler.h"
#include "engine/audio/MixingTick.h"
#include "engine/audio/OpusCodec.h"
#include "model/StringHelpers.h"
#include "platform/Clock.h"
#include "platform/CpuTime.h"
#include "platform/MainExecutor.h"
#include "platform/SerialQueue.h"

namespace {

using namespace std::chrono_literals;
using namespace talvo;

constexpr int kFrame = 960;
constexpr int kMaxClients = 2000;
constexpr int kShowGroups = 8;
constexpr int kShowChannelsPerGroup = 4;
constexpr int kShowTalkers = kShowGroups * kShowChannelsPerGroup;
// The default layout: the six channels of group 0.
constexpr int kSpreadChannels = 6;
// libopus settles its coding choices on a signal within a few seconds, and
// its cost per frame changes with them: the window starts after that.
constexpr auto kWarmUp = 5s;

// The process's resident memory in bytes (0 when it cannot be read).
double residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  if (!(statm >> pages >> resident)) return 0;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

struct LoadOptions {
  int clients = 8;
  int talkers = -1;  // all
  unsigned threads = 2;
  double seconds = 10;
  bool secondsGiven = false;
  bool capacity = false;
  bool stalls = false;
  bool show = false;
  bool tones = false;
  bool share = true;
};

// What one run is: its layout, signal and coding.
struct RunShape {
  bool show = false;
  bool tones = false;
  bool share = true;
};

// Each talker's tone: its own frequency, at a level that keeps the sum of
// every talker near one voice's loudness instead of clipping.
double toneFrequency(int talker) { return 500.0 + 113.0 * talker; }
float toneAmplitude(int talkers) { return static_cast<float>(0.3 / std::sqrt(std::max(1, talkers))); }

float toneSample(int talker, int talkers, std::uint64_t sample) {
  return toneAmplitude(talkers) * static_cast<float>(std::sin(2.0 * std::numbers::pi * toneFrequency(talker) *
                                                              static_cast<double>(sample) / 48000.0));
}

// A talker's tone as Opus packets, coded once before the run so that the
// load generator does not code while the server is measured: an integer
// frequency repeats every second (50 frames), so the second second of a
// continuous coding, replayed in a loop, joins up without a seam, and its
// first packet follows a coder state that has already heard the tone.
std::vector<Bytes> codeToneLoop(int talker, int talkers) {
  OpusMonoEncoder coder;
  std::vector<Bytes> loop;
  std::uint64_t phase = 0;
  for (int f = 0; f < 100; ++f) {
    std::array<float, kFrame> samples{};
    for (float& s : samples) s = toneSample(talker, talkers, phase++);
    std::array<std::uint8_t, 600> payload{};
    const int length = coder.encode(samples, payload);
    if (f >= 50 && length > 0) loop.emplace_back(payload.begin(), payload.begin() + length);
  }
  return loop;
}

// The speech sample as Opus packets, coded once before the run at `gain`
// (the whole sample twice over, the second pass kept, so that its first
// packet follows a coder state that has heard the sample and the loop
// joins up); every talker replays it from its own frame.
std::vector<Bytes> codeSpeechLoop(float gain) {
  const std::vector<float>& sample = speech::samples48k();
  const std::size_t frames = sample.size() / kFrame;
  OpusMonoEncoder coder;
  std::vector<Bytes> loop;
  for (std::size_t f = 0; f < 2 * frames; ++f) {
    std::array<float, kFrame> samples{};
    speech::read((f % frames) * kFrame, samples, gain);
    std::array<std::uint8_t, 600> payload{};
    const int length = coder.encode(samples, payload);
    if (f >= frames && length > 0) loop.emplace_back(payload.begin(), payload.begin() + length);
  }
  return loop;
}

struct SimulatedClient {
  std::unique_ptr<TalvoClient> client;
  int talkerIndex = -1;  // -1: listens only
  // What it talks: its own tone loop, or the shared speech loop from its
  // own frame in push-to-talk bursts.
  std::vector<Bytes> toneLoop;
  const std::vector<Bytes>* speechLoop = nullptr;
  std::size_t speechFrom = 0;
  std::optional<speech::TalkBursts> bursts;
  bool wasTalking = false;
  std::uint8_t activeGroup = 0;
  std::uint8_t transmitMask = 0x01;
  std::uint8_t receiveMask = 0x01;
  std::uint8_t volume = 0;  // 0: the channel's default
  std::uint16_t sequence = 0;
  std::uint64_t framesReceived = 0;
  std::uint64_t framesLost = 0;
  std::array<std::uint64_t, 3> modes{};  // received frames by Opus coding mode
  std::optional<std::uint16_t> lastSequence;

  // Frame `frame` of the run: an audio packet when the talker talks, else
  // false (the caller sends keepalives in pauses).
  bool talk(std::uint64_t frame) {
    const Bytes* payload = nullptr;
    bool burstStart = false;
    if (!toneLoop.empty()) {
      payload = &toneLoop[sequence % toneLoop.size()];
    } else if (speechLoop != nullptr && bursts) {
      const bool talking = bursts->talking(frame);
      burstStart = talking && !wasTalking;
      wasTalking = talking;
      if (!talking) return false;
      payload = &(*speechLoop)[(speechFrom + frame) % speechLoop->size()];
    }
    if (payload == nullptr) return false;
    ClientHeaderFields fields;
    fields.sequence = sequence;
    fields.timeStamp = static_cast<std::uint32_t>(sequence) * kFrame;
    fields.latency = 3;
    fields.transmitMask = transmitMask;
    fields.receiveMask = receiveMask;
    if (burstStart) fields.flags = ClientFlag::TalkBurstStart;
    ++sequence;
    ClientAudio audio;
    audio.payload = *payload;
    client->sendAudio(fields, audio);
    return true;
  }

  void keepalive() {
    ClientHeaderFields fields;
    fields.receiveMask = receiveMask;
    KeepaliveBody body;
    body.activeGroup = activeGroup;
    for (std::size_t slot = 0; slot < 6; ++slot) body.channelVolumes[slot] = volume;
    client->sendKeepalive(fields, body);
  }

  void listen(std::span<std::uint8_t> scratch) {
    while (const auto packet = client->takeWaitingPacket(scratch)) {
      const auto audio = TalvoClient::parseServerAudio(*packet);
      if (!audio) continue;
      ++framesReceived;
      if (!audio->mainPayload.empty()) ++modes[static_cast<std::size_t>(speech::opusMode(audio->mainPayload[0]))];
      if (lastSequence) framesLost += static_cast<std::uint16_t>(audio->header.sequence - *lastSequence - 1);
      lastSequence = audio->header.sequence;
    }
  }
};

// A listener's mix coder: the server's Opus coder, with the CPU time it
// spends added up, so the tick's coding can be told from the rest. Reading a
// thread's CPU clock is a system call, two per timed frame, and its cost
// (about 3 % of a frame here) lands in the timed frame: the watched listener
// times every frame, the others one frame in 32, so that the measuring does
// not weigh on the load it measures.
class TimedCoder final : public FrameEncoder {
 public:
  struct Totals {
    // Frames by the mode libopus coded them in, from the packet's first byte.
    enum Mode { Silk, Hybrid, Celt, kModes };
    struct Mark {
      std::uint64_t frames = 0;
      std::uint64_t nanoseconds = 0;
      std::array<std::uint64_t, kModes> modes{};
    };
    // `frames` counts the timed frames; `modes` every frame coded.
    Mark mark() const {
      Mark m{frames.load(std::memory_order_relaxed), nanoseconds.load(std::memory_order_relaxed), {}};
      for (std::size_t i = 0; i < kModes; ++i) m.modes[i] = modes[i].load(std::memory_order_relaxed);
      return m;
    }
    // CPU seconds per frame coded since `from` (0 when none was).
    double secondsPerFrameSince(const Mark& from) const {
      const Mark now = mark();
      if (now.frames <= from.frames) return 0.0;
      return 1e-9 * static_cast<double>(now.nanoseconds - from.nanoseconds) /
             static_cast<double>(now.frames - from.frames);
    }

    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> nanoseconds{0};
    std::array<std::atomic<std::uint64_t>, kModes> modes{};
  };

  explicit TimedCoder(Totals& totals, unsigned timeEvery = 1) : totals_(totals), timeEvery_(timeEvery) {}

  int encode(std::span<const float> samples, std::span<std::uint8_t> out) override {
    int length = 0;
    if (++sinceTimed_ >= timeEvery_) {
      sinceTimed_ = 0;
      const double from = threadCpuSeconds();
      length = coder_.encode(samples, out);
      totals_.nanoseconds.fetch_add(static_cast<std::uint64_t>(1e9 * (threadCpuSeconds() - from)),
                                    std::memory_order_relaxed);
      totals_.frames.fetch_add(1, std::memory_order_relaxed);
    } else {
      length = coder_.encode(samples, out);
    }
    if (length > 0) {
      // Configurations 0-11 are SILK only, 12-15 hybrid, 16-31 CELT only.
      const int config = out[0] >> 3;
      const auto mode = config < 12 ? Totals::Silk : config < 16 ? Totals::Hybrid : Totals::Celt;
      totals_.modes[mode].fetch_add(1, std::memory_order_relaxed);
    }
    return length;
  }
  void reset() override { coder_.reset(); }
  // Listeners who hear alike share codings through the inner coder's state
  // (those codings run in the tick's own coders, untimed).
  OpusMonoEncoder* shareableState() override { return &coder_; }

 private:
  Totals& totals_;
  unsigned timeEvery_;
  unsigned sinceTimed_ = 0;
  OpusMonoEncoder coder_;
};

// The mix coder of the watched listener: codes with the server's own Opus
// coder and keeps a copy of every frame it was given (and where the server
// reset it), so that the same frames can be coded again by a bare coder
// after the run. The copy goes into memory reserved up front: the tick
// must not allocate because of the watching.
class RecordingCoder final : public FrameEncoder {
 public:
  struct Tape {
    explicit Tape(std::size_t frames) : samples(frames * kFrame), resetBefore(frames, 0) {}
    std::vector<float> samples;
    std::vector<std::uint8_t> resetBefore;
    std::atomic<std::size_t> frames{0};
    bool pendingReset = false;
    TimedCoder::Totals coding;  // the server's own coding of the watched listener
  };

  explicit RecordingCoder(Tape& tape) : tape_(tape), coder_(tape.coding) {}

  int encode(std::span<const float> samples, std::span<std::uint8_t> out) override {
    const std::size_t index = tape_.frames.load(std::memory_order_relaxed);
    const bool keep = index < tape_.resetBefore.size() && samples.size() == static_cast<std::size_t>(kFrame);
    if (keep) {
      std::copy(samples.begin(), samples.end(), tape_.samples.begin() + static_cast<std::ptrdiff_t>(index * kFrame));
      tape_.resetBefore[index] = tape_.pendingReset ? 1 : 0;
      tape_.pendingReset = false;
    }
    const int length = coder_.encode(samples, out);
    if (keep) tape_.frames.store(index + 1, std::memory_order_release);
    return length;
  }

  void reset() override {
    tape_.pendingReset = true;
    coder_.reset();
  }
  // The watched listener always codes alone (shareableState stays null), so
  // that its tape holds every frame it was sent.

 private:
  Tape& tape_;
  TimedCoder coder_;
};

// A fresh bare coder of the server's settings codes frames [settle, to) of
// a tape in order, reset where the server reset its coder, and the frames
// [timed, to) are timed together, with one clock reading before and one
// after them. Reading a thread's CPU clock is a system call, and on this
// kind of virtual machine each one also empties the address translation
// cache, so timing every frame apart would add about 3 % to the bare cost
// and lower the ceiling by as much.
struct BareRun {
  double secondsPerFrame = 0;
  bool produced = false;  // the coder gave bytes
};
BareRun codeTapeBare(const RecordingCoder::Tape& tape, std::size_t settle, std::size_t timed, std::size_t to) {
  OpusMonoEncoder bare;
  std::array<std::uint8_t, kMaxMainOpusPayload> packet{};
  int bytes = 0;
  auto code = [&](std::size_t f) {
    if (tape.resetBefore[f]) bare.reset();
    bytes += bare.encode(std::span<const float>(tape.samples).subspan(f * kFrame, kFrame), packet);
  };
  for (std::size_t f = settle; f < timed; ++f) code(f);
  const double start = threadCpuSeconds();
  for (std::size_t f = timed; f < to; ++f) code(f);
  const double spent = threadCpuSeconds() - start;
  return {to > timed ? spent / static_cast<double>(to - timed) : 0.0, bytes > 0};
}

// The bare libopus coding of frames [from, to) of a tape, CPU time per
// frame, the coder starting from the tape's first frame. The lowest of three
// passes counts: the machine can slow a pass down but never speed it up, so
// the lowest is the truest bare cost, and the ceiling it gives is the
// highest.
double bareCodingSeconds(const RecordingCoder::Tape& tape, std::size_t from, std::size_t to) {
  if (to <= from) return 0.0;
  double best = 0;
  for (int pass = 0; pass < 3; ++pass) {
    const BareRun run = codeTapeBare(tape, 0, from, to);
    if (!run.produced) std::fputs("talvo-load: the bare coder produced nothing\n", stderr);
    if (pass == 0 || run.secondsPerFrame < best) best = run.secondsPerFrame;
  }
  return best;
}

// The bare coding measured while the load runs. The machine's speed drifts
// by a fifth from one minute to the next here, so a bare time taken after
// the run can belong to a faster or slower moment than the run itself. This
// thread codes, every 100 ms through the window, the watched listener's
// latest 70 frames again with a fresh coder of the server's settings (20 to
// settle, 50 timed as one block), on a thread of its own: about 5 ms of
// coding every 100 ms, a small load beside the server's.
class BareSampler {
 public:
  static constexpr std::size_t kSettle = 20;
  static constexpr std::size_t kTimed = 50;

  explicit BareSampler(const RecordingCoder::Tape& tape) : tape_(tape) {
    thread_ = std::thread([this] { loop(); });
  }
  ~BareSampler() { stop(); }
  BareSampler(const BareSampler&) = delete;
  BareSampler& operator=(const BareSampler&) = delete;

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // After stop(): the lowest and the median of the stretches' times per
  // frame, and how many stretches ran.
  struct Figures {
    double best = 0;
    double median = 0;
    std::size_t stretches = 0;
  };
  Figures figures() const {
    Figures f;
    f.stretches = perFrame_.size();
    if (perFrame_.empty()) return f;
    std::vector<double> sorted = perFrame_;
    std::sort(sorted.begin(), sorted.end());
    f.best = sorted.front();
    f.median = sorted[sorted.size() / 2];
    return f;
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, 100ms, [this] { return stopping_; })) {
      lock.unlock();
      codeLatest();
      lock.lock();
    }
  }

  // Frames below the tape's count are complete and no longer written.
  void codeLatest() {
    const std::size_t end = tape_.frames.load(std::memory_order_acquire);
    if (end < kSettle + kTimed) return;
    const BareRun run = codeTapeBare(tape_, end - kSettle - kTimed, end - kTimed, end);
    if (run.produced) perFrame_.push_back(run.secondsPerFrame);
  }

  const RecordingCoder::Tape& tape_;
  std::vector<double> perFrame_;  // written by the thread, read after stop()
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;
};

// Where a client sits in the show layout: the first 32 clients talk, one on
// each channel, four to a group; the others spread over the groups in turn.
int showGroup(int client) { return client < kShowTalkers ? client / kShowChannelsPerGroup : client % kShowGroups; }

ZRKConfiguredUser loadAccount(int index, bool show) {
  ZRKConfiguredUser user;
  user.setUserName("load" + std::to_string(index));
  user.setPassword("loadpass" + std::to_string(index));
  user.setUserID(100 + index);
  ZRKConfiguredUserGroup membership(show ? showGroup(index) : 0);
  if (show) {
    for (int slot = 0; slot < kShowChannelsPerGroup; ++slot) membership.setChannelListen(slot, true);
    if (index < kShowTalkers) membership.setChannelTalk(index % kShowChannelsPerGroup, true);
  } else {
    for (int slot = 0; slot < kSpreadChannels; ++slot) membership.setChannelListen(slot, true);
    membership.setChannelTalk(index % kSpreadChannels, true);
  }
  user.setGroups({membership});
  user.setEnabled(true);
  return user;
}

struct RunResult {
  RunShape shape;
  int clients = 0;
  int talkers = 0;
  long windowFrames = 0;
  std::uint64_t fewestReceived = 0;  // by any one listener in the window
  std::uint64_t lost = 0;
  std::uint64_t overruns = 0;
  std::uint64_t ticksCaughtUp = 0;
  std::uint64_t missedTicks = 0;
  // Frames the server sent in the window and the listeners received (all
  // listeners together), and those sent more than 20 ms and more than 60 ms
  // after their due moment; the latest frame's lateness.
  std::uint64_t framesSent = 0;
  std::uint64_t framesReceived = 0;
  std::uint64_t framesLate = 0;
  std::uint64_t framesVeryLate = 0;
  double latenessMax = 0;
  // Resident memory with the clients made but not logged in, and at the end
  // of the window.
  double residentBeforeLogin = 0;
  double residentAtLoad = 0;
  // Shared coding in the window: frames coded and the coder runs for them.
  std::uint64_t framesCoded = 0;
  std::uint64_t coderRuns = 0;
  std::uint64_t coderRunsEven = 0;  // on ticks of even and odd tick counter
  std::uint64_t coderRunsOdd = 0;
  // Share of frames a talker talked.
  double talkedShare = 0;
  // Sessions the server dropped in the window (silent for 20 s).
  std::uint64_t sessionsTimedOut = 0;
  double ticks = 0;
  double busyMean = 0;
  double busyMax = 0;
  double processCpuPerTick = 0;
  // Mean time per tick of each phase (see MixingTickStats).
  double firstPass = 0;
  double merge = 0;
  double listenerPass = 0;
  double rest = 0;
  // The watched listener's frames in the window: the server's coding and
  // the bare coding of the same frames, CPU time per frame.
  std::size_t watchedFrames = 0;
  double serverCoding = 0;
  double bareCoding = 0;
  // The bare coding of the watched listener's latest frames, measured during
  // the window (BareSampler): lowest and median stretch, stretches run.
  double bareDuring = 0;
  double bareDuringMedian = 0;
  std::size_t bareDuringStretches = 0;
  // Every other listener's coding in the window, CPU time per frame.
  double othersCoding = 0;
  // Frames the listeners received in the window, by coding mode.
  std::array<std::uint64_t, TimedCoder::Totals::kModes> modes{};
  bool loggedIn = false;

  // 99.9 % of the frames within 20 ms of their due moment, all within 60 ms.
  bool onTime() const { return framesLate * 1000 <= framesSent && framesVeryLate == 0; }
  // Every frame sent reached its listener: no sequence gap, and the total
  // received is what was sent but for the frames on their way at either
  // edge of the window (one per listener).
  bool allReceived() const { return lost == 0 && framesReceived + static_cast<std::uint64_t>(clients) >= framesSent; }
  bool carried() const { return loggedIn && missedTicks == 0 && sessionsTimedOut == 0 && allReceived() && onTime(); }
};

RunResult runLoad(int clients, int talkers, unsigned threads, double seconds, RunShape shape) {
  RunResult result;
  result.shape = shape;
  result.clients = clients;
  result.talkers = talkers;

  // The first listener that does not talk (or the first client) is watched.
  const int watched = talkers < clients ? talkers : 0;
  const std::string watchedName = credentialHash("load" + std::to_string(watched));
  const auto framesInRun =
      static_cast<std::size_t>((std::chrono::duration<double>(kWarmUp).count() + seconds) * 50 + 50);
  RecordingCoder::Tape tape(framesInRun);
  TimedCoder::Totals others;

  IoContextPool pool(2);
  HeadlessMainExecutor main;
  ZRKUserPreference preference;
  preference.sampleRateInt = 48000;
  ZRKAudioHandler engine(
      nullptr, preference,
      EngineEnvironment{.mainExecutor = main,
                        .ioPool = pool,
                        .clock = SystemClock::shared(),
                        .hostName = std::string("talvo-load"),
                        .bindAddress = boost::asio::ip::make_address("127.0.0.1"),
                        .udpPort = std::uint16_t{0},
                        .mixWorkers = threads,
                        .shareCoding = shape.share,
                        .mixCoderFactory = [&](const std::string& name) -> std::unique_ptr<FrameEncoder> {
                          if (name != watchedName) return std::make_unique<TimedCoder>(others, 32);
                          return std::make_unique<RecordingCoder>(tape);
                        }});
  if (!main.drainUntil([&] { return engine.boundPort() != 0; }, 5s)) {
    std::fputs("talvo-load: the server did not open its port\n", stderr);
    return result;
  }

  // One channel in one group, or the show's 8 groups of 4 channels.
  std::vector<ZRKConfiguredChannel> channels;
  std::vector<ZRKConfiguredGroup> groups;
  const int groupCount = shape.show ? kShowGroups : 1;
  const int channelsPerGroup = shape.show ? kShowChannelsPerGroup : kSpreadChannels;
  for (int g = 0; g < groupCount; ++g) {
    ZRKConfiguredGroup group;
    group.setGroupNumber(g);
    group.setGroupName("Load " + std::to_string(g));
    for (int k = 0; k < 6; ++k) {
      const int channelNumber = g * channelsPerGroup + k;
      group.setGroupChannelInt(static_cast<std::size_t>(k), k < channelsPerGroup ? channelNumber : -1);
      if (k >= channelsPerGroup) continue;
      ZRKConfiguredChannel channel;
      channel.setChannelNumber(channelNumber);
      channel.setFullLabel("Load " + std::to_string(channelNumber));
      channel.setAbbreviation("L" + std::to_string(channelNumber));
      channels.push_back(channel);
    }
    groups.push_back(group);
  }
  std::vector<ZRKConfiguredUser> users;
  for (int i = 0; i < clients; ++i) users.push_back(loadAccount(i, shape.show));
  engine.newServerName("talvo-load");
  engine.setNewGroups(groups);
  engine.setNewPossibleUsers(users, false);
  engine.setNewChannels(channels);
  engine.setUsedGPIO(users, channels);
  engine.setNewPFs({});
  engine.generateUserJSON();

  // Speech at a level that keeps the sum of the talkers a listener hears at
  // once (about half of them talk at any moment) near one voice's.
  const int heardTalkers = shape.show ? kShowChannelsPerGroup : std::max(1, talkers);
  const std::vector<Bytes> speechLoop =
      shape.tones ? std::vector<Bytes>{} : codeSpeechLoop(std::min(1.0f, 1.0f / std::sqrt(0.5f * heardTalkers)));

  // One receive buffer for every client, drained in turn.
  std::vector<std::uint8_t> scratch(65536);
  std::vector<std::unique_ptr<SimulatedClient>> simulated;
  for (int i = 0; i < clients; ++i) {
    auto sim = std::make_unique<SimulatedClient>();
    TalvoClient::Options options;
    options.port = engine.boundPort();
    sim->client = std::make_unique<TalvoClient>(options);
    sim->talkerIndex = i < talkers ? i : -1;
    if (shape.show) {
      sim->activeGroup = static_cast<std::uint8_t>(showGroup(i));
      sim->receiveMask = 0x0F;
      sim->transmitMask = static_cast<std::uint8_t>(1u << (i % kShowChannelsPerGroup));
    } else {
      // Talkers talk on one of the six channels and hear them all; every
      // other listener hears its own set of them (63 sets) at its own level
      // (five, 1 dB apart): up to 315 listeners each hear a different mix.
      sim->transmitMask = static_cast<std::uint8_t>(1u << (i % kSpreadChannels));
      const int j = i - talkers;
      sim->receiveMask = j < 0 ? 0x3F : static_cast<std::uint8_t>(1 + j % 63);
      sim->volume = j < 0 ? 0 : static_cast<std::uint8_t>(30 + (j / 63) % 5);
    }
    if (sim->talkerIndex >= 0) {
      if (shape.tones) {
        sim->toneLoop = codeToneLoop(i, talkers);
      } else {
        sim->speechLoop = &speechLoop;
        // 1.37 s apart: talkers say different words at any moment.
        sim->speechFrom = static_cast<std::size_t>(i) * 137 / 2;
        sim->bursts.emplace(static_cast<std::uint32_t>(i));
      }
    }
    simulated.push_back(std::move(sim));
  }
  result.residentBeforeLogin = residentBytes();
  for (int i = 0; i < clients; ++i) {
    SimulatedClient& sim = *simulated[static_cast<std::size_t>(i)];
    LoginCredentials credentials;
    credentials.name = users[static_cast<std::size_t>(i)].userName();
    credentials.password = users[static_cast<std::size_t>(i)].password();
    if (engine.enableEncryption() && !sim.client->exchangeKeys(5s)) {
      std::fprintf(stderr, "talvo-load: client %d could not exchange keys\n", i);
      return result;
    }
    const auto reply = sim.client->login(credentials, 5s);
    if (!reply || reply->status != 0) {
      std::fprintf(stderr, "talvo-load: client %d could not log in (status %d)\n", i, reply ? reply->status : -1);
      return result;
    }
    sim.keepalive();
  }
  result.loggedIn = true;

  engine.startMixingTick();
  const auto start = std::chrono::steady_clock::now();
  const long warmUpFrames = std::chrono::duration_cast<std::chrono::milliseconds>(kWarmUp).count() / 20;
  result.windowFrames = static_cast<long>(seconds * 50);
  std::vector<std::uint64_t> receivedBefore(simulated.size());
  std::vector<std::uint64_t> lostBefore(simulated.size());
  std::vector<std::array<std::uint64_t, 3>> modesBefore(simulated.size());
  MixingTickStats before;
  double cpuBefore = 0;
  std::size_t watchedFrom = 0;
  TimedCoder::Totals::Mark watchedCodingFrom;
  TimedCoder::Totals::Mark othersCodingFrom;
  std::optional<BareSampler> sampler;
  for (long f = 0; f < warmUpFrames + result.windowFrames; ++f) {
    if (f == warmUpFrames) {
      for (std::size_t i = 0; i < simulated.size(); ++i) {
        simulated[i]->listen(scratch);
        receivedBefore[i] = simulated[i]->framesReceived;
        lostBefore[i] = simulated[i]->framesLost;
        modesBefore[i] = simulated[i]->modes;
      }
      engine.mixingTick().resetPeakBusy();
      before = engine.mixingTick().stats();
      watchedFrom = tape.frames.load(std::memory_order_acquire);
      watchedCodingFrom = tape.coding.mark();
      othersCodingFrom = others.mark();
      cpuBefore = processCpuSeconds();
      sampler.emplace(tape);
    }
    std::this_thread::sleep_until(start + f * 20ms);
    // Clients that do not talk (listeners, talkers in a pause) send a
    // keepalive once a second, each at its own moment, as independent
    // clients would.
    for (std::size_t i = 0; i < simulated.size(); ++i) {
      SimulatedClient& sim = *simulated[i];
      const bool talked = sim.talkerIndex >= 0 && sim.talk(static_cast<std::uint64_t>(f));
      if (!talked && static_cast<std::size_t>(f) % 50 == i % 50) sim.keepalive();
    }
    for (auto& sim : simulated) sim->listen(scratch);
    main.drain();
  }
  const MixingTickStats after = engine.mixingTick().stats();
  const double cpu = processCpuSeconds() - cpuBefore;
  result.residentAtLoad = residentBytes();
  if (sampler) {
    sampler->stop();
    const auto figures = sampler->figures();
    result.bareDuring = figures.best;
    result.bareDuringMedian = figures.median;
    result.bareDuringStretches = figures.stretches;
  }
  result.othersCoding = others.secondsPerFrameSince(othersCodingFrom);
  // The last frames of the window are still on their way.
  std::this_thread::sleep_for(60ms);
  for (auto& sim : simulated) sim->listen(scratch);
  for (std::size_t i = 0; i < simulated.size(); ++i) {
    for (std::size_t m = 0; m < result.modes.size(); ++m) {
      result.modes[m] += simulated[i]->modes[m] - modesBefore[i][m];
    }
  }
  engine.mixingTick().stop();
  engine.engineQueue().sync([] {});
  const std::size_t watchedTo = tape.frames.load(std::memory_order_acquire);
  if (watchedTo > watchedFrom) {
    result.watchedFrames = watchedTo - watchedFrom;
    result.serverCoding = tape.coding.secondsPerFrameSince(watchedCodingFrom);
    result.bareCoding = bareCodingSeconds(tape, watchedFrom, watchedTo);
  }

  result.fewestReceived = UINT64_MAX;
  for (std::size_t i = 0; i < simulated.size(); ++i) {
    const std::uint64_t received = simulated[i]->framesReceived - receivedBefore[i];
    result.fewestReceived = std::min(result.fewestReceived, received);
    result.framesReceived += received;
    result.lost += simulated[i]->framesLost - lostBefore[i];
  }
  double talked = 0;
  int talkerClients = 0;
  for (const auto& sim : simulated) {
    if (!sim->bursts) continue;
    talked += sim->bursts->talkedShare();
    ++talkerClients;
  }
  result.talkedShare = talkerClients > 0 ? talked / talkerClients : 1.0;
  result.framesSent = after.audioPacketsSent - before.audioPacketsSent;
  result.sessionsTimedOut = after.sessionsTimedOut - before.sessionsTimedOut;
  result.framesLate = after.framesLate - before.framesLate;
  result.framesVeryLate = after.framesVeryLate - before.framesVeryLate;
  result.latenessMax = after.latenessMax;
  result.framesCoded = after.framesCoded - before.framesCoded;
  result.coderRuns = after.coderRuns - before.coderRuns;
  result.coderRunsEven = after.coderRunsEvenTicks - before.coderRunsEvenTicks;
  result.coderRunsOdd = after.coderRunsOddTicks - before.coderRunsOddTicks;
  result.ticks = static_cast<double>(after.ticks - before.ticks);
  result.overruns = after.overruns - before.overruns;
  result.missedTicks = after.missedTicks - before.missedTicks;
  result.ticksCaughtUp = after.ticksCaughtUp - before.ticksCaughtUp;
  result.busyMean = result.ticks > 0 ? (after.busySecondsTotal - before.busySecondsTotal) / result.ticks : 0;
  result.busyMax = after.busySecondsMax;
  result.processCpuPerTick = result.ticks > 0 ? cpu / result.ticks : 0;
  if (result.ticks > 0) {
    result.firstPass = (after.firstPassSeconds - before.firstPassSeconds) / result.ticks;
    result.merge = (after.mergeSeconds - before.mergeSeconds) / result.ticks;
    result.listenerPass = (after.listenerPassSeconds - before.listenerPassSeconds) / result.ticks;
    result.rest = (after.restSeconds - before.restSeconds) / result.ticks;
  }
  return result;
}

// T threads coding nothing but frames of `bare` seconds each, one frame per
// listener every 20 ms.
double encoderCeiling(unsigned threads, double bare) { return bare > 0 ? threads * 0.020 / bare : 0.0; }

const char* shapeName(const RunShape& shape) {
  if (shape.show) return shape.share ? "show layout, speech, shared coding" : "show layout, speech, no shared coding";
  if (shape.tones) return shape.share ? "tones, shared coding" : "tones, no shared coding";
  return shape.share ? "speech, shared coding" : "speech, no shared coding";
}

void printRun(const RunResult& r, unsigned threads) {
  const double lateShare =
      r.framesSent > 0 ? 100.0 * static_cast<double>(r.framesLate) / static_cast<double>(r.framesSent) : 0.0;
  std::printf(
      "%4d listeners (%d talking; %s): %s  frames sent %llu, received %llu, lost %llu; later than 20 ms %llu "
      "(%.3f %%), later than 60 ms %llu, latest %.1f ms; ticks %.0f, caught up %llu, skipped %llu, overruns %llu, "
      "longest tick %.1f ms, mean %.0f us; process CPU %.0f us/tick\n",
      r.clients, r.talkers, shapeName(r.shape), r.carried() ? "carried    " : "NOT carried",
      static_cast<unsigned long long>(r.framesSent), static_cast<unsigned long long>(r.framesReceived),
      static_cast<unsigned long long>(r.lost), static_cast<unsigned long long>(r.framesLate), lateShare,
      static_cast<unsigned long long>(r.framesVeryLate), 1e3 * r.latenessMax, r.ticks,
      static_cast<unsigned long long>(r.ticksCaughtUp), static_cast<unsigned long long>(r.missedTicks),
      static_cast<unsigned long long>(r.overruns), 1e3 * r.busyMax, 1e6 * r.busyMean, 1e6 * r.processCpuPerTick);
  if (r.residentBeforeLogin > 0 && r.residentAtLoad > 0) {
    std::printf(
        "      resident memory: %.1f MB before login, %.1f MB at the measured load: %.1f kB per session (server "
        "and simulated client together)\n",
        r.residentBeforeLogin / 1e6, r.residentAtLoad / 1e6,
        (r.residentAtLoad - r.residentBeforeLogin) / 1e3 / std::max(1, r.clients));
  }
  std::printf(
      "      tick phases, mean us: first pass %.0f, merge and session decisions %.0f, listener pass %.0f, rest %.0f\n",
      1e6 * r.firstPass, 1e6 * r.merge, 1e6 * r.listenerPass, 1e6 * r.rest);
  std::uint64_t coded = 0;
  for (const std::uint64_t n : r.modes) coded += n;
  if (coded > 0) {
    auto share = [&](std::size_t mode) {
      return 100.0 * static_cast<double>(r.modes[mode]) / static_cast<double>(coded);
    };
    const double speechModes = share(TimedCoder::Totals::Silk) + share(TimedCoder::Totals::Hybrid);
    std::printf(
        "      frames received by coding mode: SILK %.1f %%, hybrid %.1f %%, CELT %.1f %% (SILK or hybrid %.1f %%%s)\n",
        share(TimedCoder::Totals::Silk), share(TimedCoder::Totals::Hybrid), share(TimedCoder::Totals::Celt),
        speechModes, !r.shape.tones && speechModes < 90.0 ? ": BELOW the 90 % a live talker gives" : "");
  }
  if (!r.shape.tones) std::printf("      talkers talked %.0f %% of the frames\n", 100.0 * r.talkedShare);
  if (r.sessionsTimedOut > 0) {
    std::printf("      sessions dropped by the server in the window: %llu\n",
                static_cast<unsigned long long>(r.sessionsTimedOut));
  }
  if (r.framesCoded > 0) {
    std::printf("      shared coding: %llu frames coded in %llu coder runs (%.2f frames a run)\n",
                static_cast<unsigned long long>(r.framesCoded), static_cast<unsigned long long>(r.coderRuns),
                r.coderRuns > 0 ? static_cast<double>(r.framesCoded) / static_cast<double>(r.coderRuns) : 0.0);
    std::printf("      coder runs on the two ticks of a frame: %llu on even ticks, %llu on odd ticks\n",
                static_cast<unsigned long long>(r.coderRunsEven), static_cast<unsigned long long>(r.coderRunsOdd));
  }
  if (r.watchedFrames > 0) {
    std::printf(
        "      watched listener, %zu frames: coding in the tick %.1f us/frame, bare coding of the same frames "
        "%.1f us/frame (%.2f x); encoder ceiling for %u threads %.0f listeners; the other listeners' coding %.1f "
        "us/frame\n",
        r.watchedFrames, 1e6 * r.serverCoding, 1e6 * r.bareCoding,
        r.bareCoding > 0 ? r.serverCoding / r.bareCoding : 0.0, threads, encoderCeiling(threads, r.bareCoding),
        1e6 * r.othersCoding);
  }
  if (r.bareDuringStretches > 0) {
    std::printf(
        "      bare coding during the window, %zu stretches of %zu frames: lowest %.1f us/frame (encoder ceiling %.0f "
        "listeners), median %.1f us/frame\n",
        r.bareDuringStretches, BareSampler::kTimed, 1e6 * r.bareDuring, encoderCeiling(threads, r.bareDuring),
        1e6 * r.bareDuringMedian);
  }
  std::fflush(stdout);
}

// The largest load carried between `low` (carried, or the talkers alone)
// and `high` (not carried), starting at `first`, to within `precision`
// listeners; a load gets up to three tries.
struct Search {
  int carried = 0;
  RunResult best;
};
Search searchCapacity(RunShape shape, int talkers, unsigned threads, double seconds, int low, int high, int first,
                      int precision) {
  Search search;
  int notCarried = high;
  int carried = low;
  int next = std::clamp(first, std::max(talkers, 1), kMaxClients);
  while (notCarried - carried > precision && next > carried && next < notCarried) {
    RunResult result;
    for (int attempt = 0; attempt < 3 && !result.carried(); ++attempt) {
      result = runLoad(next, std::min(talkers, next), threads, seconds, shape);
      printRun(result, threads);
      if (!result.loggedIn) return search;
    }
    if (result.carried()) {
      carried = next;
      search.carried = next;
      search.best = result;
    } else {
      notCarried = next;
    }
    next = (carried + notCarried) / 2;
  }
  return search;
}

// A light pilot run in the shape gives the bare coding time of what a
// listener hears (coded alone), and with it the encoder ceiling.
double pilotCeiling(RunShape shape, int talkers, unsigned threads, double seconds) {
  shape.share = false;
  const RunResult pilot = runLoad(std::max(2 * talkers, 8), talkers, threads, std::min(seconds, 10.0), shape);
  printRun(pilot, threads);
  if (!pilot.loggedIn || pilot.bareCoding <= 0) return 0;
  return encoderCeiling(threads, pilot.bareCoding);
}

int findCapacity(const LoadOptions& options) {
  const unsigned threads = options.threads;
  const double seconds = options.secondsGiven ? options.seconds : 20.0;
  const RunShape shape{.show = options.show, .tones = options.tones, .share = options.share};
  if (options.show) {
    const int talkers = kShowTalkers;
    // The same layout with shared coding and without it, one after the
    // other on the same machine.
    const double ceiling = pilotCeiling(shape, talkers, threads, seconds);
    RunShape alone = shape;
    alone.share = false;
    const Search without =
        searchCapacity(alone, talkers, threads, seconds, talkers, static_cast<int>(ceiling * 1.1) + 1,
                       static_cast<int>(ceiling * 0.85), std::max(2, static_cast<int>(ceiling * 0.03)));
    RunShape shared = shape;
    shared.share = true;
    const Search with = searchCapacity(shared, talkers, threads, seconds, talkers, kMaxClients + 1, 1000, 100);
    std::printf(
        "show layout (8 groups of 4 channels, 32 talkers, speech in bursts) on %u threads: largest load carried "
        "with shared coding %d listeners (at most %d tried), without it %d listeners (encoder ceiling of a "
        "listener coded alone %.0f)\n",
        threads, with.carried, kMaxClients, without.carried, ceiling);
    return with.carried > 0 ? 0 : 1;
  }
  // With tones, 32 talkers as before; with speech 6, one to a channel: a
  // babble of a dozen voices at once is no intercom's talk, and libopus
  // codes much of it as music (in CELT).
  const int talkers = options.talkers >= 0 ? options.talkers : (options.tones ? 32 : 6);
  const double ceilingPilot = pilotCeiling(shape, talkers, threads, seconds);
  if (ceilingPilot <= 0) return 1;
  const Search search = searchCapacity(
      shape, talkers, threads, seconds, 0, std::min(kMaxClients + 1, static_cast<int>(ceilingPilot * 1.1) + 1),
      static_cast<int>(ceilingPilot * 0.85), std::max(2, static_cast<int>(ceilingPilot * 0.02)));
  if (search.carried == 0) {
    std::printf("no load of %d talkers or more was carried on %u threads\n", talkers, threads);
    return 1;
  }
  const RunResult& best = search.best;
  const int carried = search.carried;
  const double ceiling = encoderCeiling(threads, best.bareCoding);
  const double ceilingDuring = encoderCeiling(threads, best.bareDuring);
  auto share = [carried](double c) { return c > 0 ? 100.0 * carried / c : 0.0; };
  std::printf(
      "largest load carried (%s): %d listeners (%d talking) on %u threads; encoder ceiling in that run %.0f "
      "(bare coding of the window after it, %.1f us/frame): %.0f%% of it; %.0f from the lowest bare coding during "
      "the window (%.1f us/frame): %.0f%% of it\n",
      shapeName(shape), carried, talkers, threads, ceiling, 1e6 * best.bareCoding, share(ceiling), ceilingDuring,
      1e6 * best.bareDuring, share(ceilingDuring));
  return 0;
}

// How long the machine itself stops threads that never wait: T threads do
// nothing but read the clock for S seconds, and every gap between two reads
// is time the thread was not running. On a dedicated machine the gaps stay
// in microseconds; a gap of milliseconds here would overrun a busy tick by
// as much, whatever the tick does.
int probeStalls(const LoadOptions& options) {
  using Steady = std::chrono::steady_clock;
  struct Gaps {
    long overOne = 0;
    long overTwo = 0;
    Steady::duration longest{};
  };
  std::vector<Gaps> gaps(options.threads);
  std::vector<std::thread> threads;
  const auto end =
      Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(options.seconds));
  for (unsigned t = 0; t < options.threads; ++t) {
    threads.emplace_back([&gaps, t, end] {
      Gaps& mine = gaps[t];
      for (auto last = Steady::now(); last < end;) {
        const auto now = Steady::now();
        const auto gap = now - last;
        if (gap > 1ms) ++mine.overOne;
        if (gap > 2ms) ++mine.overTwo;
        mine.longest = std::max(mine.longest, gap);
        last = now;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (unsigned t = 0; t < options.threads; ++t) {
    std::printf("thread %u: %.0f s spinning, gaps over 1 ms %ld, over 2 ms %ld, longest %.2f ms\n", t, options.seconds,
                gaps[t].overOne, gaps[t].overTwo, std::chrono::duration<double, std::milli>(gaps[t].longest).count());
  }
  return 0;
}

constexpr const char* kUsage =
    "usage: talvo-load [--clients N] [--talkers M] [--threads T] [--seconds S] [--show] [--tones] [--no-share]\n"
    "       talvo-load --capacity [--talkers M] [--threads T] [--seconds S] [--show] [--tones] [--no-share]\n"
    "       talvo-load --stalls [--threads T] [--seconds S]\n"
    "       talvo-load --help\n";

[[noreturn]] void usage() {
  std::fputs(kUsage, stderr);
  std::exit(2);
}

[[noreturn]] void help() {
  std::fputs(kUsage, stdout);
  std::printf(
      "\n"
      "Measures what the server's mixing tick carries: starts a server in this process on\n"
      "127.0.0.1 and simulated clients that log in and talk synthesised speech in push-to-talk\n"
      "bursts (1.5 to 4 s, pauses of 1 to 5 s) as real Opus packets. By default every listener\n"
      "hears a different mix of group 0's six channels. After 5 s of warm-up it measures a window\n"
      "and prints the frames each listener received and lost, the frames sent more than 20 ms\n"
      "and more than 60 ms late, the ticks that overran, were caught up or were skipped, the\n"
      "tick's busy time, the share of frames per Opus coding mode, the encoder's ceiling and the\n"
      "resident memory per session. A load is carried when no tick was skipped, every listener\n"
      "received every frame owed to it, 99.9 %% of frames left within 20 ms of their due moment\n"
      "and all within 60 ms.\n"
      "\n"
      "Options:\n"
      "  --clients N     listeners to simulate, 1..%d (default 8)\n"
      "  --talkers M     how many of them also talk, 0..%d (default all; 6 in a speech\n"
      "                  capacity search, 32 with --tones)\n"
      "  --threads T     threads for the tick's per-listener passes, the tick's own included,\n"
      "                  1..64 (default 2)\n"
      "  --seconds S     length of each measured window in seconds (default 10)\n"
      "  --capacity      search for the largest number of listeners carried (no overrun, no\n"
      "                  loss, every frame received), trying each load up to three times, and\n"
      "                  print it beside the encoder's ceiling of the same run\n"
      "  --show          the show layout: 8 groups of 4 channels, 32 talkers (one per channel),\n"
      "                  every client listening to its group's channels at default volumes\n"
      "  --tones         talkers talk a steady tone each instead of speech\n"
      "  --no-share      every listener codes its own mix, even where mixes are the same\n"
      "  --stalls        run no server: T threads only read the clock for S seconds and print\n"
      "                  how long the machine stopped them\n"
      "  -h, --help      show this text and exit\n"
      "\n"
      "Exit codes: 0 the load was carried (or the search or stall probe finished), 1 the clients\n"
      "could not log in or no load was carried, 2 a wrong command line, 3 the load was not\n"
      "carried.\n",
      kMaxClients, kMaxClients);
  std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  LoadOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") help();
    if (option == "--capacity") {
      options.capacity = true;
      continue;
    }
    if (option == "--stalls") {
      options.stalls = true;
      continue;
    }
    if (option == "--show") {
      options.show = true;
      continue;
    }
    if (option == "--tones") {
      options.tones = true;
      continue;
    }
    if (option == "--no-share") {
      options.share = false;
      continue;
    }
    if (i + 1 >= argc) usage();
    const char* value = argv[++i];
    if (option == "--clients") {
      options.clients = std::atoi(value);
    } else if (option == "--talkers") {
      options.talkers = std::atoi(value);
    } else if (option == "--threads") {
      options.threads = static_cast<unsigned>(std::atoi(value));
    } else if (option == "--seconds") {
      options.seconds = std::atof(value);
      options.secondsGiven = true;
    } else {
      usage();
    }
  }
  if (options.clients < 1 || options.clients > kMaxClients || options.seconds <= 0 || options.threads < 1 ||
      options.threads > 64 || options.talkers > kMaxClients) {
    std::fprintf(stderr, "talvo-load: --clients and --talkers 1..%d, --threads 1..64, --seconds positive\n",
                 kMaxClients);
    return 2;
  }
  if (options.stalls) return probeStalls(options);
  if (options.capacity) return findCapacity(options);

  int talkers = options.talkers < 0 ? options.clients : std::min(options.talkers, options.clients);
  if (options.show) talkers = std::min(kShowTalkers, options.clients);
  const RunShape shape{.show = options.show, .tones = options.tones, .share = options.share};
  const RunResult result = runLoad(options.clients, talkers, options.threads, options.seconds, shape);
  if (!result.loggedIn) return 1;
  printRun(result, options.threads);
  return result.carried() ? 0 : 3;
}
