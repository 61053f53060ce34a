#include "engine/audio/SharedCoding.h"

#include <algorithm>
#include <cstring>

namespace talvo {

namespace {

constexpr std::uint32_t kNone = 0xffffffffu;
// Where a frame's coder state comes from, besides a pool slot (0 and up).
constexpr std::int64_t kOwnState = -2;  // the listener's own coder: never shared
constexpr std::int64_t kPristine = -1;  // a coder as just created or reset

std::size_t tableSizeFor(std::size_t listeners) {
  std::size_t size = 16;
  while (size < 2 * listeners) size *= 2;
  return size;
}

}  // namespace

struct SharedCoding::Group {
  enum class Target : std::uint8_t {
    Alone,      // one listener, its own coder (after a copy of a shared state when it left one)
    Slot,       // a pool coder codes for every listener of the group
    EachAlone,  // no pool coder was free: every listener codes with its own
  };
  std::uint32_t first = kNone;  // coding index of the leading listener
  std::uint32_t last = kNone;
  std::uint32_t count = 0;
  std::int64_t source = kOwnState;
  std::uint64_t key = 0;
  Target target = Target::Alone;
  std::int32_t slot = -1;
};

// One of the two coded streams (the mix, the split feed): its pool of
// shared coders and the grouping tables of one tick.
struct SharedCoding::StreamState {
  explicit StreamState(Stream stream) : which(stream) {}

  Stream which;
  std::vector<std::unique_ptr<OpusMonoEncoder>> coders;
  std::vector<std::uint32_t> generation;       // steps whenever a slot is taken for a new group
  std::vector<std::uint32_t> followers;        // sessions whose state is in the slot, this tick
  std::vector<std::uint8_t> taken;             // the slot codes for a group this tick
  std::vector<std::uint32_t> codingFollowers;  // per slot: followers in this tick's groups
  std::vector<std::uint32_t> largest;          // per slot: its largest group this tick
  std::size_t searchFrom = 0;
  std::vector<Group> groups;
  std::size_t groupCount = 0;
  std::vector<std::uint32_t> next;   // per coding index: the next listener of its group
  std::vector<std::uint32_t> table;  // group index + 1 by key; 0 empty
  std::vector<std::uint32_t> tableUsed;
  std::size_t tableUsedCount = 0;
  SharedCodingStats counts;

  CoderLink& link(MixEncoder& e) const { return which == Stream::Main ? e.mainLink_ : e.splitLink_; }
  FrameEncoder& own(MixEncoder& e) const { return which == Stream::Main ? *e.encoder_ : *e.pfEncoder_; }
  bool needs(const MixEncoder& e) const { return which == Stream::Main ? e.needsMain_ : e.needsSplit_; }
  bool resets(const MixEncoder& e) const { return which == Stream::Main && e.resetMain_; }
  std::uint64_t fingerprint(const MixEncoder& e) const { return which == Stream::Main ? e.mainHash_ : e.splitHash_; }
  std::span<const float> input(const MixEncoder& e) const {
    return which == Stream::Main ? e.mainInput() : e.splitInput();
  }
  std::span<std::uint8_t> out(MixEncoder& e) const { return which == Stream::Main ? e.mainOut() : e.splitOut(); }
  void setLength(MixEncoder& e, int length) const { (which == Stream::Main ? e.mainLength_ : e.splitLength_) = length; }
  void codeAlone(MixEncoder& e) const {
    if (which == Stream::Main) {
      e.codeMainAlone();
    } else {
      e.codeSplitAlone();
    }
  }

  bool valid(const CoderLink& l) const {
    return l.slot >= 0 && static_cast<std::size_t>(l.slot) < coders.size() &&
           generation[static_cast<std::size_t>(l.slot)] == l.generation;
  }

  void grow(std::size_t listeners, std::size_t poolCoders) {
    while (coders.size() < poolCoders) {
      coders.push_back(std::make_unique<OpusMonoEncoder>());
      generation.push_back(0);
    }
    followers.resize(coders.size(), 0);
    taken.resize(coders.size(), 0);
    codingFollowers.resize(coders.size(), 0);
    largest.resize(coders.size(), kNone);
    if (groups.size() < listeners) {
      groups.resize(listeners);
      next.resize(listeners, kNone);
      tableUsed.resize(listeners);
    }
    const std::size_t size = tableSizeFor(listeners);
    if (table.size() < size) table.assign(size, 0);
  }

  // A pool coder no session follows and no group codes with this tick.
  std::int32_t takeFreeSlot() {
    for (std::size_t n = 0; n < coders.size(); ++n) {
      const std::size_t s = (searchFrom + n) % coders.size();
      if (followers[s] != 0 || taken[s] != 0) continue;
      searchFrom = s + 1;
      taken[s] = 1;
      ++generation[s];
      return static_cast<std::int32_t>(s);
    }
    return -1;
  }

  // The state this frame is coded from; a link to a slot that was taken
  // for another group while its session was away has lost its state, and
  // the session's own coder starts again from a clean one.
  std::int64_t sourceOf(MixEncoder& e) {
    FrameEncoder& coder = own(e);
    if (e.framePcm_ || coder.shareableState() == nullptr) return kOwnState;
    CoderLink& l = link(e);
    if (l.slot >= 0 && !valid(l)) {
      coder.reset();
      l = CoderLink{};
    }
    if (resets(e)) return kPristine;
    if (l.slot < 0) return l.pristine ? kPristine : kOwnState;
    return l.slot;
  }

  static std::uint64_t keyOf(std::int64_t source, std::uint64_t print, std::size_t samples, std::size_t room) {
    std::uint64_t key = print ^ (static_cast<std::uint64_t>(source + 3) * 0x9e3779b97f4a7c15ull);
    key ^= (static_cast<std::uint64_t>(samples) << 32 | room) * 0xc2b2ae3d27d4eb4full;
    return key ^ (key >> 31);
  }

  std::size_t newGroup(std::uint32_t k, std::int64_t source, std::uint64_t key) {
    Group& g = groups[groupCount];
    g = Group{};
    g.first = g.last = k;
    g.count = 1;
    g.source = source;
    g.key = key;
    next[k] = kNone;
    return groupCount++;
  }

  void join(std::size_t group, std::uint32_t k) {
    Group& g = groups[group];
    next[g.last] = k;
    next[k] = kNone;
    g.last = k;
    ++g.count;
  }

  bool sameFrame(MixEncoder& a, MixEncoder& b) const {
    const auto x = input(a);
    const auto y = input(b);
    return x.size() == y.size() && out(a).size() == out(b).size() &&
           std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0;
  }

  // Groups the listeners of `coding` that need this stream by state and frame.
  void group(std::span<MixEncoder* const> coding) {
    for (std::size_t u = 0; u < tableUsedCount; ++u) table[tableUsed[u]] = 0;
    tableUsedCount = 0;
    groupCount = 0;
    const std::size_t mask = table.size() - 1;
    for (std::uint32_t k = 0; k < coding.size(); ++k) {
      MixEncoder& e = *coding[k];
      if (!needs(e)) continue;
      const CoderLink before = link(e);
      const std::int64_t source = sourceOf(e);
      // A session that starts again from a clean coder no longer holds its
      // shared state (one coded as PCM this frame still does).
      if (before.slot >= 0 && valid(before) && source == kPristine) {
        --followers[static_cast<std::size_t>(before.slot)];
      }
      if (source == kOwnState) {
        newGroup(k, source, 0);
        continue;
      }
      const std::uint64_t key = keyOf(source, fingerprint(e), input(e).size(), out(e).size());
      std::size_t at = key & mask;
      for (;; at = (at + 1) & mask) {
        const std::uint32_t entry = table[at];
        if (entry == 0) {
          table[at] = static_cast<std::uint32_t>(newGroup(k, source, key) + 1);
          tableUsed[tableUsedCount++] = static_cast<std::uint32_t>(at);
          break;
        }
        Group& g = groups[entry - 1];
        if (g.key == key && g.source == source && sameFrame(*coding[g.first], e)) {
          join(entry - 1, k);
          break;
        }
      }
    }
  }

  // Who codes each group's frame, on the tick's thread before any coding.
  // A shared state whose followers all code this tick is coded in place by
  // its largest group; every other group that leaves it takes a copy (a
  // pool coder of its own, or each listener's own coder), so that
  // followers who code nothing this tick keep it as it was.
  void chooseTargets() {
    std::fill(largest.begin(), largest.end(), kNone);
    std::fill(codingFollowers.begin(), codingFollowers.end(), 0);
    for (std::size_t g = 0; g < groupCount; ++g) {
      const Group& group = groups[g];
      if (group.source < 0) continue;
      const auto source = static_cast<std::size_t>(group.source);
      codingFollowers[source] += group.count;
      if (largest[source] == kNone || groups[largest[source]].count < group.count) {
        largest[source] = static_cast<std::uint32_t>(g);
      }
    }
    for (std::size_t g = 0; g < groupCount; ++g) {
      Group& group = groups[g];
      group.target = Group::Target::Alone;
      group.slot = -1;
      if (group.source >= 0) {
        const auto source = static_cast<std::size_t>(group.source);
        if (largest[source] == g && codingFollowers[source] == followers[source]) {
          group.slot = static_cast<std::int32_t>(source);
          taken[source] = 1;
          group.target = Group::Target::Slot;
        }
      }
      if (group.target == Group::Target::Alone && group.source != kOwnState && group.count > 1) {
        group.slot = takeFreeSlot();
        group.target = group.slot >= 0 ? Group::Target::Slot : Group::Target::EachAlone;
      }
      counts.frames += group.count;
      counts.codings += group.target == Group::Target::EachAlone ? group.count : 1;
    }
  }

  // The copies of shared states for the groups that leave them, before any
  // group codes (one may code in place in a state the others copy).
  void copyStates(std::span<MixEncoder* const> coding) {
    for (std::size_t g = 0; g < groupCount; ++g) {
      const Group& group = groups[g];
      if (group.source < 0 || group.slot == group.source) continue;
      const OpusMonoEncoder& from = *coders[static_cast<std::size_t>(group.source)];
      if (group.target == Group::Target::Slot) {
        coders[static_cast<std::size_t>(group.slot)]->copyStateFrom(from);
        ++counts.stateCopies;
        continue;
      }
      for (std::uint32_t k = group.first; k != kNone; k = next[k]) {
        own(*coding[k]).shareableState()->copyStateFrom(from);
        link(*coding[k]) = CoderLink{.slot = -1, .generation = 0, .pristine = false};
        ++counts.stateCopies;
      }
    }
  }

  void run(std::span<MixEncoder* const> coding, std::size_t g) const {
    const Group& group = groups[g];
    if (group.target != Group::Target::Slot) {
      // Each from its own coder (holding the copy of a shared state when
      // the listener left one).
      for (std::uint32_t k = group.first; k != kNone; k = next[k]) codeAlone(*coding[k]);
      return;
    }
    const auto slot = static_cast<std::size_t>(group.slot);
    OpusMonoEncoder& coder = *coders[slot];
    if (group.source == kPristine) coder.reset();
    MixEncoder& leader = *coding[group.first];
    const auto payload = out(leader);
    const int length = coder.encode(input(leader), payload);
    const CoderLink shared{.slot = group.slot, .generation = generation[slot], .pristine = false};
    for (std::uint32_t k = group.first; k != kNone; k = next[k]) {
      MixEncoder& e = *coding[k];
      if (&e != &leader && length > 0) std::memcpy(out(e).data(), payload.data(), static_cast<std::size_t>(length));
      setLength(e, length);
      link(e) = shared;
    }
  }
};

SharedCoding::SharedCoding()
    : main_(std::make_unique<StreamState>(Stream::Main)), split_(std::make_unique<StreamState>(Stream::Split)) {}

SharedCoding::~SharedCoding() = default;

void SharedCoding::reserve(std::size_t listeners) {
  // A pool coder serves a whole group; groups of one code with their own.
  main_->grow(listeners, listeners / 4 + 4);
  split_->grow(listeners, listeners / 8 + 2);
  splitCoding_.reserve(listeners);
}

void SharedCoding::codeFrames(std::span<MixEncoder* const> coding, std::span<MixEncoder* const> all, WorkerPool* pool) {
  last_ = {};
  codeStream(*main_, coding, all, pool);
  splitCoding_.clear();
  for (MixEncoder* e : coding) {
    if (!e->mainCoded()) continue;
    e->prepareSplit();
    if (e->needsSplit_) splitCoding_.push_back(e);
  }
  if (!splitCoding_.empty()) codeStream(*split_, splitCoding_, all, pool);
  last_.frames = main_->counts.frames + split_->counts.frames;
  last_.codings = main_->counts.codings + split_->counts.codings;
  last_.stateCopies = main_->counts.stateCopies + split_->counts.stateCopies;
}

void SharedCoding::codeStream(StreamState& stream, std::span<MixEncoder* const> coding,
                              std::span<MixEncoder* const> all, WorkerPool* pool) {
  stream.counts = {};
  std::fill(stream.followers.begin(), stream.followers.end(), 0);
  std::fill(stream.taken.begin(), stream.taken.end(), 0);
  for (MixEncoder* e : all) {
    const CoderLink& l = stream.link(*e);
    if (stream.valid(l)) ++stream.followers[static_cast<std::size_t>(l.slot)];
  }
  stream.group(coding);
  stream.chooseTargets();
  stream.copyStates(coding);
  auto task = [&](std::size_t g) { runGroup(stream, coding, g); };
  if (pool != nullptr) {
    pool->parallelFor(stream.groupCount, task);
  } else {
    for (std::size_t g = 0; g < stream.groupCount; ++g) task(g);
  }
}

void SharedCoding::runGroup(StreamState& stream, std::span<MixEncoder* const> coding, std::size_t group) {
  stream.run(coding, group);
}

}  // namespace talvo
