#include "engine/audio/MixingTick.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "engine/ZRKAudioHandler.h"
#include "engine/audio/AudioDeviceIO.h"
#include "engine/audio/MixTables.h"

namespace talvo {

namespace {

constexpr std::size_t kInitialUserCapacity = 256;
constexpr double kUnlatchHold = 1.0;
constexpr double kGPIOHold = 0.25;
// A frame later than this after its due moment outlasts what a client's
// jitter buffer absorbs.
constexpr auto kLateAfter = std::chrono::milliseconds(20);
// Later than this, a frame has missed even a generous jitter buffer.
constexpr auto kVeryLateAfter = std::chrono::milliseconds(60);

// Threads of the pool: the tick's own thread takes part in every pass, so a
// tick run by `requested` threads needs one fewer in the pool.
unsigned poolThreads(unsigned requested) {
  if (requested == 0) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    requested = std::clamp(cores / 2, 1u, 8u);
  }
  return requested - 1;
}

std::optional<PeerAddress> announceAddress(const std::optional<ServiceSettings::Announce>& announce) {
  if (!announce || !announce->enabled) return std::nullopt;
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(announce->address, error);
  if (error) return std::nullopt;
  return PeerAddress(address, announce->port);
}

}  // namespace

std::uint32_t packetTimeStamp(Clock::Duration now, double referenceTime) {
  // In whole nanoseconds: a product of floating seconds truncates to 959 or
  // 961 samples between two frames as often as to 960.
  const auto reference = std::chrono::nanoseconds(std::llround(referenceTime * 1e9));
  const std::int64_t since = std::max<std::int64_t>(0, (now - reference).count());
  constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
  const std::int64_t samples = since / kNanosPerSecond * 48000 + since % kNanosPerSecond * 48000 / kNanosPerSecond;
  return static_cast<std::uint32_t>(samples);
}

Clock::Duration timerTickInterval(int sampleRate) {
  return std::chrono::nanoseconds(sampleRate == 48000 ? 10'000'000 : 10'884'353);
}

MixingTick::MixingTick(ZRKAudioHandler& engine, std::optional<ServiceSettings::Announce> announce, unsigned workers,
                       bool shareCoding)
    : engine_(engine),
      pool_(poolThreads(workers)),
      announceTo_(announceAddress(announce)),
      bus_(std::make_unique<ChannelMixBus>()),
      tones_(ToneSnapshot::allOff()),
      shareCoding_(shareCoding) {
  bus_->clear();
  ensureCapacity(kInitialUserCapacity);
  for (unsigned slot = 0; slot < pool_.slotCount(); ++slot) batches_.push_back(std::make_unique<DatagramBatch>());
  if (announce && announce->enabled && !announceTo_) {
    engine_.reportAudioMessage("The announcement address \"" + announce->address +
                               "\" is not a numeric address; no announcement is sent.");
  }
}

MixingTick::~MixingTick() { stop(); }

void MixingTick::start(SerialQueue& engineQueue, int sampleRate) {
  if (!timer_) timer_ = engine_.clock().createTimer(engineQueue);
  const auto interval = timerTickInterval(sampleRate);
  const Clock::Duration now = engine_.clock().now();
  Clock::Duration first{};
  {
    std::lock_guard lock(statsMutex_);
    interval_ = interval;
    first = schedule_.followTimer(now, interval);
  }
  timer_->start(std::max(first - now, Clock::Duration::zero()), interval, [this] { timerFired(); });
}

void MixingTick::stop() {
  if (timer_) timer_->cancel();
}

void MixingTick::followSampleRate(SerialQueue& engineQueue, int sampleRate) {
  if (!timer_ || !timer_->isActive()) return;
  {
    std::lock_guard lock(statsMutex_);
    if (timerTickInterval(sampleRate) == interval_) return;
  }
  start(engineQueue, sampleRate);
}

MixingTickStats MixingTick::stats() const {
  std::lock_guard lock(statsMutex_);
  return stats_;
}

void MixingTick::resetPeakBusy() {
  std::lock_guard lock(statsMutex_);
  stats_.busySecondsMax = 0;
  stats_.latenessMax = 0;
}

// A late timer fires once for all the periods it missed: each of them runs
// now, back to back, the last one being the period it fired for.
void MixingTick::timerFired() {
  TickCatchUpPlan plan;
  {
    std::lock_guard lock(statsMutex_);
    plan = schedule_.timerFired(engine_.clock().now());
  }
  runPlan(plan, -1, kTimerTickFrames);
}

void MixingTick::followDevice() {
  std::lock_guard lock(statsMutex_);
  schedule_.followDevice();
}

void MixingTick::pollRecord(int slot, int frameCount, Clock::Duration arrival) {
  if (!isTickFrameCount(frameCount)) return;
  const auto blockLength =
      std::chrono::nanoseconds(std::int64_t{frameCount} * 1'000'000'000 / std::max(1, engine_.systemSampleRate()));
  TickCatchUpPlan plan;
  {
    std::lock_guard lock(statsMutex_);
    plan = schedule_.callbackArrived(arrival, blockLength);
  }
  runPlan(plan, slot, frameCount);
}

void MixingTick::runPlan(const TickCatchUpPlan& plan, int slot, int frameCount) {
  if (plan.skipped > 0) {
    {
      std::lock_guard lock(statsMutex_);
      stats_.missedTicks += plan.skipped;
      ++stats_.stallsSkipped;
    }
    const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(plan.behind).count();
    engine_.reportAudioMessage("The mixing tick was held up for " + std::to_string(held) + " ms; " +
                               std::to_string(plan.skipped) + " periods were skipped.");
  }
  for (std::uint32_t k = 0; k < plan.periods; ++k) {
    const std::int64_t ahead = plan.periods - k;
    runTick(-1, frameCount, plan.firstDue + static_cast<std::int64_t>(k) * plan.interval,
            plan.ownDue - ahead * plan.interval);
    std::lock_guard lock(statsMutex_);
    ++stats_.ticksCaughtUp;
  }
  if (plan.own) runTick(slot, frameCount, *plan.own, plan.ownDue);
}

void MixingTick::ensureCapacity(std::size_t users) {
  if (talkers_.size() >= users) return;
  const std::size_t capacity = std::max(users, talkers_.size() * 2);
  talkers_.resize(capacity);
  activeTalkers_.resize(capacity);
  settings_.resize(capacity);
  audios_.resize(capacity, nullptr);
  sessionSteps_.resize(capacity, SessionStep::None);
  frameOpened_.resize(capacity, 0);
  codingEncoders_.reserve(capacity);
  allEncoders_.reserve(capacity);
  if (shareCoding_) sharedCoding_.reserve(capacity);
}

void MixingTick::refreshRouting() {
  auto tables = engine_.tables();
  if (tables == tables_) return;
  tables_ = std::move(tables);
  routing_ = OutputRouting::build(*tables_);
  engine_.deviceIO().renderParameters().publish(*tables_);
}

// The outputs-on condition: a device output runs, it has channels, and the
// render callback has left room in the output ring.
DeviceOutputTarget* MixingTick::deviceOutputsThisTick(int& nextWriteSlot) {
  AudioDeviceIO& devices = engine_.deviceIO();
  DeviceRings* rings = devices.rings();
  if (rings == nullptr || !(devices.isDuplex() || devices.outputRunning()) || devices.outputChannels() <= 0) {
    return nullptr;
  }
  const int write = rings->outputWriteSlot.load(std::memory_order_relaxed);
  const int read = rings->outputReadSlot.load(std::memory_order_acquire);
  nextWriteSlot = (write + 1) % kOutputRingSlots;
  if (nextWriteSlot == read) return nullptr;
  outputWritten_.fill(0);
  outputTarget_.rows = rings->outputSlot(write);
  outputTarget_.written = outputWritten_;
  return &outputTarget_;
}

// ---- The tick --------------------------------------------------------------

// One tick, standing for the period at `moment`: its packets carry that
// moment's timestamp, however late the tick runs (`due`, on the host clock,
// only measures how late they leave); every rule of time (gates,
// ageing, unlatch, GPIO) reads the clock as it is.
void MixingTick::runTick(int slot, int frameCount, Clock::Duration moment, Clock::Duration due) {
  if (!isTickFrameCount(frameCount)) return;
  const auto busyFrom = std::chrono::steady_clock::now();
  const Clock::Duration clockNow = engine_.clock().now();
  const double now = std::chrono::duration<double>(clockNow).count();
  const std::uint32_t timeStamp = packetTimeStamp(moment, engine_.referenceTime());
  tickDue_ = due;
  AudioDeviceIO& devices = engine_.deviceIO();
  EngineRuntimeState& runtime = engine_.runtimeState();
  DeviceRings* rings = devices.rings();
  if (rings == nullptr || slot < 0 || slot >= kInputRingSlots) slot = -1;
  const std::span<const DeviceRow> inputRows =
      slot >= 0 ? std::span<const DeviceRow>(rings->inputSlot(slot)) : std::span<const DeviceRow>{};

  const std::shared_ptr<const ClientSessions::UserList> users = engine_.sessions().loggedInUsers();
  const bool labelsChanged = engine_.sessions().newChannelLabels();
  refreshRouting();
  // A tick without device input keeps the gates and the recording as they
  // are.
  if (devices.takeGateReset()) devices.gates().clear();
  if (slot >= 0) {
    stepInputGates(inputRows, frameCount, *tables_, now, devices.gates(), runtime, gateOpen_);
    devices.recorder().step(std::span<const float>(inputRows[0]).first(static_cast<std::size_t>(frameCount)),
                            engine_.systemSampleRate());
  }
  devices.stampTick(now);
  int nextWriteSlot = 0;
  DeviceOutputTarget* outputs = deviceOutputsThisTick(nextWriteSlot);
  tones_ = ToneSnapshot::read(engine_.runtimeState());
  tickCounter_ = engine_.runtimeState().tickCounter.load(std::memory_order_relaxed);
  for (int t = 0; t < kTallyCount; ++t) tally_[static_cast<std::size_t>(t)] = engine_.tally(t);
  ensureCapacity(users->size());
  users_ = users.get();

  const std::size_t count = users->size();
  auto first = [&](std::size_t i) { beginUser(i, frameCount); };
  pool_.parallelFor(count, first);
  const auto firstDone = std::chrono::steady_clock::now();
  mergeTalkers(count, now, frameCount, outputs);
  if (outputs != nullptr) requestFoldbackDucks(*bus_, now, devices.gates(), runtime);
  bool listChanged = prepareSessions(*users, now, labelsChanged);
  const auto mergeDone = std::chrono::steady_clock::now();

  inputs_ = MixTickInputs{};
  inputs_.tables = tables_.get();
  inputs_.tones = &tones_;
  inputs_.channels = bus_.get();
  inputs_.gateOpen = gateOpen_;
  inputs_.inputRows = inputRows;
  inputs_.tally = tally_;
  inputs_.toneTable = &testToneTable();
  inputs_.now = now;
  inputs_.frameCount = frameCount;
  inputs_.active = active_;
  tickContext_ = FrameContext{};
  tickContext_.userChange = engine_.userChange();
  tickContext_.sampleRate = engine_.systemSampleRate();
  tickContext_.tickHasInput = inputs_.hasInput();
  auto sendRest = [&](unsigned slot) { engine_.sendBatch(*batches_[slot]); };
  if (shareCoding_) {
    auto second = [&](std::size_t i) { mixAndOpenFrame(i, timeStamp); };
    pool_.parallelFor(count, second);
    codeSharedFrames(count);
    auto third = [&](std::size_t i, unsigned slot) { finishAndSend(i, slot, timeStamp); };
    pool_.parallelFor(count, third, sendRest);
  } else {
    auto second = [&](std::size_t i, unsigned slot) { listen(i, slot, timeStamp); };
    pool_.parallelFor(count, second, sendRest);
  }
  const auto listenDone = std::chrono::steady_clock::now();

  if (outputs != nullptr) {
    finishDeviceOutputs(outputs->rows, outputs->written, frameCount, *tables_, tones_, testToneTable(), now,
                        devices.gates(), runtime, *bus_);
    rings->outputWriteSlot.store(nextWriteSlot, std::memory_order_release);
  }
  releaseFoldbackDucks(now, devices.gates(), runtime);

  if (removeTimedOutSessions(*users)) listChanged = true;
  engine_.sessions().sweepAddressTable(now, kSessionTimeout);
  stepTestTones(frameCount);
  driveChannelGPIO(now);
  engine_.runtimeState().tickCounter.store(static_cast<std::uint16_t>(tickCounter_ + 1), std::memory_order_relaxed);
  if (labelsChanged) engine_.sessions().setNewChannelLabels(false);
  users_ = nullptr;

  announce();
  if (listChanged) engine_.sessions().generateUserJSON();
  const auto busyUntil = std::chrono::steady_clock::now();
  const auto busyFor = busyUntil - busyFrom;
  auto seconds = [](auto duration) { return std::chrono::duration<double>(duration).count(); };
  const double busy = seconds(busyFor);
  std::lock_guard lock(statsMutex_);
  ++stats_.ticks;
  stats_.audioPacketsSent += passAudioPackets_.exchange(0, std::memory_order_relaxed);
  stats_.framesLate += passLate_.exchange(0, std::memory_order_relaxed);
  stats_.framesVeryLate += passVeryLate_.exchange(0, std::memory_order_relaxed);
  stats_.latenessMax =
      std::max(stats_.latenessMax, 1e-9 * static_cast<double>(passLatenessMax_.exchange(0, std::memory_order_relaxed)));
  stats_.keepalivesSent += passKeepalives_.exchange(0, std::memory_order_relaxed);
  stats_.firstPassSeconds += seconds(firstDone - busyFrom);
  stats_.mergeSeconds += seconds(mergeDone - firstDone);
  stats_.listenerPassSeconds += seconds(listenDone - mergeDone);
  stats_.restSeconds += seconds(busyUntil - listenDone);
  if (shareCoding_) {
    const SharedCodingStats& coded = sharedCoding_.lastTick();
    stats_.framesCoded += coded.frames;
    stats_.coderRuns += coded.codings;
    ((tickCounter_ & 1) == 0 ? stats_.coderRunsEvenTicks : stats_.coderRunsOddTicks) += coded.codings;
    stats_.stateCopies += coded.stateCopies;
  }
  stats_.busySecondsTotal += busy;
  stats_.busySecondsMax = std::max(stats_.busySecondsMax, busy);
  if (interval_ > Clock::Duration::zero() && busyFor > interval_) ++stats_.overruns;
}

// Pass 1 for one session: its segment, this tick's received audio, and what
// the merge and the other listeners read of it.
void MixingTick::beginUser(std::size_t index, int frameCount) {
  ZRKUser& user = *(*users_)[index];
  TalkerFrame& talker = talkers_[index];
  UserAudio* audio = user.audio();
  audios_[index] = audio;
  talker.hasDataToSend = false;
  talker.privateAudio = false;
  talker.segment = {};
  if (!audio) return;

  audio->mix.beginTick(tickCounter_, frameCount, audio->receive.currentLatency(), user.splitPF());
  if (takeReceivedAudio(audio->mix, audio->receive) == TailResult::Empty) audio->privateCall.clear();

  ListenerSettings& settings = settings_[index];
  settings.userNameUpper = user.mixUserNameUpper();
  settings.activeGroup = user.activeGroup();
  if (user.supportsTalvoVell()) {
    talker.transmitMask = user.virtualTransmitMaskArray();
    settings.receiveMask = user.virtualReceiveMaskArray();
    settings.priorityMask = user.virtualPriorityMaskArray();
  } else {
    const auto group = static_cast<std::size_t>(std::clamp(settings.activeGroup, 0, kGroupCount - 1));
    const ChannelMasks masks = channelMasksFromSlots(user.transmitMask(), user.receiveMask(), user.priorityMask(),
                                                     tables_->groupChannels[group]);
    talker.transmitMask = masks.transmit;
    settings.receiveMask = masks.receive;
    settings.priorityMask = masks.priority;
  }
  settings.allowedReceiveMask = user.virtualAllowedReceiveMaskArray();
  settings.transmitMask = talker.transmitMask;
  user.copyChannelVolumes(settings.channelVolumes);
  settings.programVolume = user.programVolume();
  settings.pfSpecified = user.pfSpecified();
  settings.pfNumber = user.pfNumber();
  settings.splitPF = user.splitPF();
  settings.pfDuck = user.pfDuck();
  settings.privateDuck = user.privateDuck();
  settings.priorityDuck = user.priorityDuck();
  settings.tallyIDNumber = user.tallyIDNumber();

  talker.userID = user.userID();
  talker.userName = user.mixUserName();
  talker.hasDataToSend = audio->mix.hasDataToSend();
  talker.privateAudio = audio->privateCall.snapshot(talker.privateTarget);
  talker.flagMask = user.flagMask();
  talker.lastRequestUnlatch = user.lastRequestUnlatch();
  talker.segment = audio->mix.holdingSegment();
}

void MixingTick::mergeTalkers(std::size_t users, double now, int frameCount, DeviceOutputTarget* outputs) {
  for (std::size_t i = 0; i < users; ++i) {
    if (stampUnlatchRequest(talkers_[i], now)) (*users_)[i]->setLastRequestUnlatch(now);
  }
  bus_->clear();
  MergeTick merge;
  merge.now = now;
  merge.frameCount = frameCount;
  merge.tables = tables_.get();
  merge.tones = &tones_;
  merge.routing = &routing_;
  merge.outputs = outputs;
  const auto frames = std::span<const TalkerFrame>(talkers_).first(users);
  active_ = listActiveTalkers(frames, activeTalkers_);
  merge.active = active_;
  auto channel = [&](std::size_t c) { mergeChannel(static_cast<int>(c), frames, merge, *bus_); };
  pool_.parallelFor(static_cast<std::size_t>(kChannelCount), channel);
  if (outputs == nullptr) return;
  auto output = [&](std::size_t o) { mergeDeviceOutput(static_cast<int>(o), frames, merge); };
  pool_.parallelFor(static_cast<std::size_t>(kDeviceChannelCount), output);
}

// Pass 2 for one listener: its mix, and its packet when its frame completes.
// Sending here rather than after the pass spreads the sealing and the
// socket calls over the pass's threads instead of leaving them to the
// tick's own thread alone; each thread gathers its packets in its slot's
// batch.
void MixingTick::listen(std::size_t index, unsigned slot, std::uint32_t timeStamp) {
  UserAudio* audio = audios_[index];
  if (!audio) return;
  const ZRKUser& user = *(*users_)[index];
  const auto frames = std::span<const TalkerFrame>(talkers_).first(users_->size());
  buildListenerMix(audio->mix, settings_[index], index, frames, inputs_);
  audio->encoder.encodeFrame(audio->mix, frameContext(user, timeStamp));
  if (sessionSteps_[index] == SessionStep::Send) {
    sendFrame(*(*users_)[index], *audio, inputs_.now, timeStamp, *batches_[slot]);
  }
}

// The engine-wide parts are read once per tick (tickContext_), not once per
// listener: the engine's words sit beside fields other threads write.
FrameContext MixingTick::frameContext(const ZRKUser& user, std::uint32_t timeStamp) const {
  FrameContext context = tickContext_;
  context.timeStamp = timeStamp;
  context.supportsTalvoVell = user.supportsTalvoVell();
  return context;
}

void MixingTick::mixAndOpenFrame(std::size_t index, std::uint32_t timeStamp) {
  frameOpened_[index] = 0;
  UserAudio* audio = audios_[index];
  if (!audio) return;
  const ZRKUser& user = *(*users_)[index];
  const auto frames = std::span<const TalkerFrame>(talkers_).first(users_->size());
  buildListenerMix(audio->mix, settings_[index], index, frames, inputs_);
  frameOpened_[index] = audio->encoder.beginFrame(audio->mix, frameContext(user, timeStamp), true) ? 1 : 0;
}

// On the tick's thread between the listener pass's barriers: the opened
// frames in session order, then their coding, shared where it can be.
void MixingTick::codeSharedFrames(std::size_t users) {
  codingEncoders_.clear();
  allEncoders_.clear();
  for (std::size_t i = 0; i < users; ++i) {
    UserAudio* audio = audios_[i];
    if (!audio) continue;
    allEncoders_.push_back(&audio->encoder);
    if (frameOpened_[i] != 0) codingEncoders_.push_back(&audio->encoder);
  }
  sharedCoding_.codeFrames(codingEncoders_, allEncoders_, &pool_);
}

void MixingTick::finishAndSend(std::size_t index, unsigned slot, std::uint32_t timeStamp) {
  UserAudio* audio = audios_[index];
  if (!audio) return;
  if (frameOpened_[index] != 0) audio->encoder.finishFrame();
  if (sessionSteps_[index] == SessionStep::Send) {
    sendFrame(*(*users_)[index], *audio, inputs_.now, timeStamp, *batches_[slot]);
  }
}

// ---- Sessions and sending ----------------------------------------------------

// What happens to each session whose frame completes in this tick, decided
// on the tick's own thread before the listener pass (which may not take
// criticalLock): a session silent for too long is marked to leave, the
// others are aged, get their login reply when one is due (before their
// audio, as the client expects), and are marked to send in the pass.
// Returns true when the user list changed.
bool MixingTick::prepareSessions(const ClientSessions::UserList& users, double now, bool labelsChanged) {
  ClientSessions& sessions = engine_.sessions();
  bool listChanged = false;
  for (std::size_t i = 0; i < users.size(); ++i) {
    ZRKUser& user = *users[i];
    sessionSteps_[i] = SessionStep::None;
    const double unlatch = user.lastRequestUnlatch();
    if (unlatch != 0 && (now - unlatch > kUnlatchHold || unlatch > now)) user.setLastRequestUnlatch(0);

    UserAudio* audio = audios_[i];
    if (!audio || !audio->mix.readyToEncode()) continue;
    const double silent = now - user.lastReceive();
    if (silent >= kSessionTimeout) {
      sessionSteps_[i] = SessionStep::Leave;
      continue;
    }
    if (ageSession(user, silent)) listChanged = true;
    sessions.sendLoginInfoIfNeeded(user, labelsChanged);
    sessionSteps_[i] = SessionStep::Send;
  }
  return listChanged;
}

// Walks the list the tick started with: a session that times out leaves the
// tables, but the list being walked stays whole, so the next session is
// still visited in this tick.
bool MixingTick::removeTimedOutSessions(const ClientSessions::UserList& users) {
  ClientSessions& sessions = engine_.sessions();
  bool listChanged = false;
  for (std::size_t i = 0; i < users.size(); ++i) {
    if (sessionSteps_[i] != SessionStep::Leave) continue;
    if (sessions.removeSession(users[i])) listChanged = true;
    std::lock_guard lock(statsMutex_);
    ++stats_.sessionsTimedOut;
  }
  return listChanged;
}

// Online becomes not responding after 10 s without a datagram and comes back
// when datagrams return. Returns true when the user list changed.
bool MixingTick::ageSession(ZRKUser& user, double silent) {
  const int status = user.onlineStatus();
  const bool due = (status == 1 && silent >= kNotRespondingAfter) || (status == 2 && silent < kNotRespondingAfter);
  if (!due) return false;
  // The login handler and the intake change the status under the lock too.
  std::lock_guard lock(engine_.criticalLock);
  const int current = user.onlineStatus();
  if (current == 1 && silent >= kNotRespondingAfter) {
    user.setOnlineStatus(2);
    engine_.queueUIUserStatus(user.userName(), 2);
    return false;
  }
  if (current == 2 && silent < kNotRespondingAfter) {
    user.setOnlineStatus(1);
    engine_.queueUIUserStatus(user.userName(), 1);
    return true;
  }
  return false;
}

void MixingTick::sendFrame(ZRKUser& user, UserAudio& audio, double now, std::uint32_t timeStamp, DatagramBatch& batch) {
  const SendPlan plan = audio.encoder.decideSend(audio.mix, now);
  if (plan.sendAudio) {
    OutputFlags flags = user.baseOutputFlags();
    const ListenerMix& mix = audio.mix;
    flags.activityMask = mix.activityMask();
    flags.activeCall = mix.frameFlags().activeCall;
    flags.tallyOn = mix.tallyOn();
    flags.requestUnlatch = mix.frameFlags().requestUnlatch;
    user.setFlagMask(expireUnlatchRequest(user.flagMask(), now, user.lastRequestUnlatch()));
    const ByteSpan packet = audio.encoder.finishAudioPacket(now, flags);
    const auto crypto = user.crypto();
    if (!packet.empty()) engine_.queueUDPDataToUser(*crypto, user.userAddress(), packet, batch);
    const std::int64_t late = (engine_.clock().now() - tickDue_).count();
    if (late > std::chrono::nanoseconds(kLateAfter).count()) passLate_.fetch_add(1, std::memory_order_relaxed);
    if (late > std::chrono::nanoseconds(kVeryLateAfter).count()) {
      passVeryLate_.fetch_add(1, std::memory_order_relaxed);
    }
    std::int64_t latest = passLatenessMax_.load(std::memory_order_relaxed);
    while (late > latest && !passLatenessMax_.compare_exchange_weak(latest, late, std::memory_order_relaxed)) {
    }
  }
  // The keepalive is written over the coded packet (the batch holds a copy
  // of that), so it goes second.
  if (plan.sendKeepalive) engine_.sessions().sendKeepaliveToUser(user, timeStamp, now, &batch);
  if (plan.sendAudio) passAudioPackets_.fetch_add(1, std::memory_order_relaxed);
  if (plan.sendKeepalive) passKeepalives_.fetch_add(1, std::memory_order_relaxed);
}

// ---- Tones and the announcement ------------------------------------------------

void MixingTick::stepTestTones(int frameCount) {
  EngineRuntimeState& state = engine_.runtimeState();
  const int channels = std::clamp(tables_->channelCount, 0, kChannelCount);
  for (int c = 0; c < channels; ++c) {
    const auto i = static_cast<std::size_t>(c);
    const int count = state.toneCount[i].load(std::memory_order_relaxed);
    if (count >= kToneFrames) continue;
    const int position = state.tonePosition[i].load(std::memory_order_relaxed) + frameCount;
    if (position < kFrameLength) {
      state.tonePosition[i].store(position, std::memory_order_relaxed);
      continue;
    }
    state.tonePosition[i].store(0, std::memory_order_relaxed);
    state.toneCount[i].store(count + 1, std::memory_order_relaxed);
    if (count + 1 == kToneFrames) engine_.setUIToneStopped(c);
  }
}

void MixingTick::setGPIOClients(GPIOClient* relay, GPIOClient* display) {
  relayGPIO_.store(relay);
  displayGPIO_.store(display);
}

void MixingTick::driveChannelGPIO(double now) {
  GPIOClient* relay = relayGPIO_.load();
  GPIOClient* display = displayGPIO_.load();
  auto set = [&](int output, bool on) {
    if (relay) relay->setGPIO(output, on);
    if (display) display->setGPIO(output, on);
  };
  for (std::size_t c = 0; c < kChannelCount; ++c) {
    const int output = tables_->channelGPIO[c];
    if (output < 1 || output > 127) continue;
    const double talkTime = bus_->talkTime[c];
    if (talkTime > 0) {
      if (gpioOnTime_[c] == 0) set(output, true);
      gpioOnTime_[c] = talkTime;
    } else if (gpioOnTime_[c] > 0 && now - gpioOnTime_[c] >= kGPIOHold) {
      gpioOnTime_[c] = 0;
      set(output, false);
    }
  }
}

void MixingTick::announce() {
  const int every = engine_.ullMode() ? kAnnounceEveryTicksUll : kAnnounceEveryTicks;
  if (++announceCount_ < every) return;
  announceCount_ = 0;
  if (!announceTo_) return;
  const std::string& text = engine_.discoveryString();
  engine_.sendDatagram(ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), *announceTo_);
  std::lock_guard lock(statsMutex_);
  ++stats_.announcementsSent;
}

}  // namespace talvo
