#pragma once

// Codes once what several listeners hear alike. In a show most listeners
// hear one of a few mixes (everyone in a group listens to the same channels
// at the same volumes), and coding is nearly all of a listener's cost: a
// frame that several listeners' coders would code from the same state into
// the same bytes is coded once, and each listener still gets its own packet
// (sequence, timestamp, flags, sealing) around those bytes.
//
// Two listeners' frames are coded together when the coders would be given
// the very same samples (compared whole, after a fingerprint) with the same
// room for the payload, and the coders are in the same state: both were
// reset (or never used) before this frame, or both follow the same shared
// state. A group's coding runs in a coder of a pool the tick owns; its
// listeners then follow that state instead of their own coder's. A
// listener whose frame departs from its group's takes a copy of the shared
// state (libopus keeps a coder in one block of memory) and goes on with its
// own coder; a shared state that only one group still follows is coded in
// place. The split program feed's coders are shared alike, in a pool of
// their own. The bytes every listener receives are the bytes its own coder
// would have given.
//
// A listener whose state is in the pool keeps a link to it (slot and
// generation). Who follows which slot is counted again in every tick from
// the tick's sessions, so a session that goes away needs no notice here;
// a slot is taken for a new group only when no session follows it.
//
// Threads: the tick's thread only, between the listener pass's barriers;
// the group codings run on the WorkerPool (one task per group, each writing
// only its group's listeners and its own pool coder). Nothing allocates but
// reserve().

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/audio/MixEncoder.h"
#include "engine/audio/OpusCodec.h"
#include "platform/WorkerPool.h"

namespace talvo {

struct SharedCodingStats {
  std::uint64_t frames = 0;       // frames coded (one per listener coded)
  std::uint64_t codings = 0;      // coder runs that gave them
  std::uint64_t stateCopies = 0;  // listeners or groups that took a copy of a shared state
};

class SharedCoding {
 public:
  SharedCoding();
  ~SharedCoding();
  SharedCoding(const SharedCoding&) = delete;
  SharedCoding& operator=(const SharedCoding&) = delete;

  // Room for `listeners` sessions: the grouping tables and the pools of
  // shared coders. Allocates only when it grows.
  void reserve(std::size_t listeners);

  // Codes the main and split payloads of the frames opened this tick
  // (`coding`: encoders whose beginFrame, with fingerprints, returned true,
  // in session order); `all` holds every session's encoder of the tick
  // (who follows which shared state). Each encoder is then ready for
  // finishFrame(). `pool` may be null (all on this thread).
  void codeFrames(std::span<MixEncoder* const> coding, std::span<MixEncoder* const> all, WorkerPool* pool);

  // Counts of the last codeFrames call.
  const SharedCodingStats& lastTick() const { return last_; }

 private:
  enum class Stream { Main, Split };
  struct Group;
  struct StreamState;

  void codeStream(StreamState& stream, std::span<MixEncoder* const> coding, std::span<MixEncoder* const> all,
                  WorkerPool* pool);
  void runGroup(StreamState& stream, std::span<MixEncoder* const> coding, std::size_t group);

  std::unique_ptr<StreamState> main_;
  std::unique_ptr<StreamState> split_;
  std::vector<MixEncoder*> splitCoding_;
  SharedCodingStats last_;
};

}  // namespace talvo
