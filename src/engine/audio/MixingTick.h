#pragma once

// The engine's heartbeat while no audio device drives it: every 10 ms (480
// samples at 48 kHz) a tick merges what every talker sent into the channel
// buffers, decides each session's step (ageing, time-out, login
// information), lets every logged-in user build, code and send its own mix
// (audio or keepalive per completed frame), removes the sessions that timed
// out, steps the test tones and, every 20 ticks (40 in ultra-low-latency
// mode), sends the local announcement. A channel's GPIO output is on from
// the first tick with talk on it until 0.25 s after the last.
//
// Threads and locks:
//   pollRecord()   the engine queue (the timer's queue), or the thread that
//                  advances a ManualClock; ticks never overlap.
//   passes         the WorkerPool: pass 1 (segment step, received audio,
//                  talker frames), the channel merge, pass 2 (listener mix,
//                  coding, sealing; each thread gathers its packets in its
//                  own batch and sends them together). With shared coding,
//                  pass 2 only mixes and opens each frame; the coding runs
//                  once per group of listeners who hear the same frame
//                  (SharedCoding, one task per group), and a third pass
//                  finishes, seals and sends each listener's packet. Inside them nothing
//                  allocates and no engine lock is taken; each task writes
//                  only its own user's mix and coder, its own slot of the
//                  per-tick arrays and its thread's batch.
//   session steps  on the tick's thread, before pass 2 (time-out, ageing,
//                  login information) and after it (removals): the session
//                  layer's functions take criticalLock themselves there.
// The tick never holds criticalLock across the passes: it works on the
// immutable logged-in list and table snapshot taken at its start, so a login
// or a push during a tick is seen by the next one.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/GPIOClient.h"
#include "engine/ZRKAudioHandlerDelegate.h"
#include "engine/audio/ChannelMerge.h"
#include "engine/audio/DeviceRender.h"
#include "engine/audio/ListenerMix.h"
#include "engine/audio/SharedCoding.h"
#include "engine/audio/TickCatchUp.h"
#include "engine/net/DatagramBatch.h"
#include "engine/net/PeerAddress.h"
#include "engine/session/ClientSessions.h"
#include "model/ServiceSettings.h"
#include "platform/Clock.h"
#include "platform/WorkerPool.h"

namespace talvo {

class ZRKAudioHandler;

inline constexpr int kTimerTickFrames = 480;
inline constexpr double kNotRespondingAfter = 10.0;
inline constexpr double kSessionTimeout = 20.0;
inline constexpr int kAnnounceEveryTicks = 20;
inline constexpr int kAnnounceEveryTicksUll = 40;

// The 48 kHz packet timestamp of a tick: samples since the engine's
// reference time, wrapping at 2^32.
std::uint32_t packetTimeStamp(Clock::Duration now, double referenceTime);

// The timer period for a sample rate: 480 frames at 48 kHz, else at 44.1 kHz.
Clock::Duration timerTickInterval(int sampleRate);

struct MixingTickStats {
  std::uint64_t ticks = 0;
  std::uint64_t audioPacketsSent = 0;
  std::uint64_t keepalivesSent = 0;
  std::uint64_t sessionsTimedOut = 0;
  std::uint64_t announcementsSent = 0;
  // Real time the ticks took from start to end (measured, never a rule).
  double busySecondsTotal = 0;
  double busySecondsMax = 0;
  // Ticks that took longer than their period; ticks the fallback timer ran
  // late, back to back, for periods a stall held up (caught up: no frame
  // lost); periods it skipped because a stall outlasted kTickCatchUpBound
  // (each a frame every listener never gets), and the stalls that skipped
  // them.
  std::uint64_t overruns = 0;
  std::uint64_t ticksCaughtUp = 0;
  std::uint64_t missedTicks = 0;
  std::uint64_t stallsSkipped = 0;
  // Where the ticks' time went, summed over all ticks: the first pass (each
  // session's received audio), the merge into the channel buffers with the
  // sessions' time-out and ageing decisions, the listener pass (mixing,
  // coding, sending), and the rest on the tick's own thread (removals,
  // tones, the announcement).
  double firstPassSeconds = 0;
  double mergeSeconds = 0;
  double listenerPassSeconds = 0;
  double restSeconds = 0;
  // Shared coding: frames coded, and the coder runs that coded them (fewer
  // when listeners heard the same frame); shared states copied when
  // listeners' frames departed from their group's.
  std::uint64_t framesCoded = 0;
  std::uint64_t coderRuns = 0;
  std::uint64_t stateCopies = 0;
  // The coder runs on ticks of even and of odd tick counter: a listener's
  // frame completes on one of the two (its creation number decides which),
  // so these show how evenly the coding falls on the two ticks of a frame.
  std::uint64_t coderRunsEvenTicks = 0;
  std::uint64_t coderRunsOddTicks = 0;
  // Audio packets handed to the socket more than 20 ms after their tick was
  // due on the timer's schedule (what a client's jitter buffer no longer
  // absorbs), and the latest any packet was; measured, never a rule.
  std::uint64_t framesLate = 0;
  // The same beyond 60 ms (more than a client's jitter buffer holds at all).
  std::uint64_t framesVeryLate = 0;
  double latenessMax = 0;
};

class MixingTick {
 public:
  // `announce`: where the announcement goes; null or disabled sends none.
  // `workers`: threads that run the passes, the tick's own included (it
  // takes part in every pass); 0 picks half the processors, at most 8.
  // `shareCoding`: listeners who hear the same frame share its coding.
  MixingTick(ZRKAudioHandler& engine, std::optional<ServiceSettings::Announce> announce, unsigned workers,
             bool shareCoding = true);
  ~MixingTick();
  MixingTick(const MixingTick&) = delete;
  MixingTick& operator=(const MixingTick&) = delete;

  // Arms the repeating timer on the engine queue (from the engine's clock).
  // Its first tick runs at once, whatever the stamps' lead on the host clock
  // (a running timer given a new period keeps its next due moment).
  void start(SerialQueue& engineQueue, int sampleRate);
  // No tick starts after this returns (one already running on the engine
  // queue may still be finishing: sync the queue to wait for it).
  void stop();
  // A running tick takes the period of a new sample rate; a stopped one
  // stays stopped. Call on the engine queue.
  void followSampleRate(SerialQueue& engineQueue, int sampleRate);

  // The relay and display GPIO clients that channel talk switches (either
  // may be null).
  void setGPIOClients(GPIOClient* relay, GPIOClient* display);

  // A device's callbacks drive the ticks from the next one on (the timer is
  // stopped first); the stamps go on.
  void followDevice();
  // The tick of one device callback that arrived at `arrival` (the engine's
  // clock): `slot` is the input ring slot holding its block (-1: no device
  // input, or none the engine had room for), frameCount 120, 240, 480 or
  // 960. Exactly one tick per callback, stamped the period after the tick
  // before, never the moment it starts: the callbacks are the clock.
  void pollRecord(int slot, int frameCount, Clock::Duration arrival);

  MixingTickStats stats() const;
  // Starts a new measuring window: busySecondsMax back to 0.
  void resetPeakBusy();

 private:
  void ensureCapacity(std::size_t users);
  void timerFired();
  // The periods a late timer still owes, without device input, each
  // stamped with its own moment (a skip is counted and logged), then the
  // plan's own tick.
  void runPlan(const TickCatchUpPlan& plan, int slot, int frameCount);
  void runTick(int slot, int frameCount, Clock::Duration moment, Clock::Duration due);
  void beginUser(std::size_t index, int frameCount);
  void listen(std::size_t index, unsigned slot, std::uint32_t timeStamp);
  FrameContext frameContext(const ZRKUser& user, std::uint32_t timeStamp) const;
  // Shared coding: the mix and the frame's opening; then, after the
  // coding, the packet's end and its sending.
  void mixAndOpenFrame(std::size_t index, std::uint32_t timeStamp);
  void finishAndSend(std::size_t index, unsigned slot, std::uint32_t timeStamp);
  void codeSharedFrames(std::size_t users);
  void mergeTalkers(std::size_t users, double now, int frameCount, DeviceOutputTarget* outputs);
  DeviceOutputTarget* deviceOutputsThisTick(int& nextWriteSlot);
  bool prepareSessions(const ClientSessions::UserList& users, double now, bool labelsChanged);
  bool removeTimedOutSessions(const ClientSessions::UserList& users);
  bool ageSession(ZRKUser& user, double silent);
  void sendFrame(ZRKUser& user, UserAudio& audio, double now, std::uint32_t timeStamp, DatagramBatch& batch);
  void stepTestTones(int frameCount);
  void driveChannelGPIO(double now);
  void announce();
  void refreshRouting();

  ZRKAudioHandler& engine_;
  WorkerPool pool_;
  std::unique_ptr<Timer> timer_;
  std::optional<PeerAddress> announceTo_;

  // Tick state: written only by the tick's thread and, per slot, by the
  // pass tasks.
  std::shared_ptr<const EngineTables> tables_;
  std::unique_ptr<ChannelMixBus> bus_;
  OutputRouting routing_{};
  ToneSnapshot tones_{};
  std::array<std::uint8_t, kChannelCount> gateOpen_{};
  // The output ring's slot this tick writes, when device outputs are fed.
  DeviceOutputTarget outputTarget_{};
  std::array<std::uint8_t, kDeviceChannelCount> outputWritten_{};
  TallyArray tally_{};
  std::vector<TalkerFrame> talkers_;
  std::vector<std::uint32_t> activeTalkers_;  // room for every session
  std::vector<ListenerSettings> settings_;
  std::vector<UserAudio*> audios_;
  // Per session, decided before the listener pass.
  enum class SessionStep : std::uint8_t {
    None,   // no frame completes this tick
    Send,   // its frame goes out in the listener pass
    Leave,  // timed out: no packet, removed after the pass
  };
  std::vector<SessionStep> sessionSteps_;
  // Shared coding: whether it is on, the coder, each session's frame opened
  // this tick, the encoders of the opened frames and of every session.
  bool shareCoding_;
  SharedCoding sharedCoding_;
  std::vector<std::uint8_t> frameOpened_;
  std::vector<MixEncoder*> codingEncoders_;
  std::vector<MixEncoder*> allEncoders_;
  // The packets each of the listener pass's threads gathers, one batch per
  // pool slot; every thread sends the rest of its batch when its share of
  // the pass is done, so nothing waits past the pass.
  std::vector<std::unique_ptr<DatagramBatch>> batches_;
  // Packets the listener pass sent, added to the statistics after it.
  std::atomic<std::uint64_t> passAudioPackets_{0};
  std::atomic<std::uint64_t> passKeepalives_{0};
  const ClientSessions::UserList* users_ = nullptr;
  MixTickInputs inputs_{};
  FrameContext tickContext_{};  // what every listener's frame shares this tick
  ActiveTalkers active_{};      // this tick's list, into activeTalkers_
  std::uint16_t tickCounter_ = 0;
  std::array<double, kChannelCount> gpioOnTime_{};
  std::atomic<GPIOClient*> relayGPIO_{nullptr};
  std::atomic<GPIOClient*> displayGPIO_{nullptr};
  int announceCount_ = 0;

  mutable std::mutex statsMutex_;  // leaf lock
  MixingTickStats stats_;          // guarded by statsMutex_
  // The timer period, for the overrun count, and the moments the ticks
  // stand for; guarded by statsMutex_ (start() sets them).
  Clock::Duration interval_{};
  TickSchedule schedule_;
  // When this tick was due on the host clock (not its stamp, which may lead
  // or lag the host clock by a device's drift), for the packets' lateness;
  // the tick's thread writes it before the passes.
  Clock::Duration tickDue_{};
  std::atomic<std::uint64_t> passLate_{0};
  std::atomic<std::uint64_t> passVeryLate_{0};
  std::atomic<std::int64_t> passLatenessMax_{0};  // nanoseconds
};

}  // namespace talvo
