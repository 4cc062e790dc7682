#pragma once

// What the eye, body and face players share: reading the movement-tracking
// recording through the configuration registry, and playing one repeated
// frame list of it with a TimeSequence (stopped on the first frame after
// loading, played once from the first frame by a restart, and back on the
// first frame at the end of a pass).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <google/protobuf/repeated_ptr_field.h>

#include "schema/tracking.pb.h"
#include "time/sim_time.h"
#include "tracking/sim_time_sequence.h"

namespace tessaly {

template <class Frame>
using MovementSequence = TimeSequence<google::protobuf::RepeatedPtrField, Frame>;
// The playback clock of the players: seconds (the runtime clock by default).
using MovementClock = std::function<double()>;

double movementRuntimeClock();

// The recording at `path` (relative to the configuration folder), read through
// the configuration registry's message cache; empty when the registry fails.
std::shared_ptr<tracking::MovementTracking> readMovementRecording(const std::string& path);

// A sequence over `frames`, timed by each frame's seconds_from_start_of_recording.
template <class Frame>
MovementSequence<Frame> makeMovementSequence(const google::protobuf::RepeatedPtrField<Frame>* frames,
                                             ReplayMethod method, const MovementClock& clock) {
  return MovementSequence<Frame>(frames, method, clock ? clock : MovementClock(&movementRuntimeClock),
                                 [](const Frame& frame) { return frame.seconds_from_start_of_recording(); });
}

// Stops a new sequence on its first frame until the next restart.
template <class Frame>
void stopMovement(MovementSequence<Frame>& sequence) {
  sequence.reset();
  sequence.pause();
}

// Plays the frames once more from the first, the timeline starting now.
template <class Frame>
void restartMovement(std::optional<MovementSequence<Frame>>& sequence) {
  if (!sequence) {
    return;
  }
  sequence->reset();
  if (!sequence->isPaused()) {
    sequence->pause();
  }
  sequence->resume();
}

// Advances the sequence to the clock and answers the frame to present. With
// `stopAtEnd`, a pass that reached its last frame is stopped on the first
// frame again; the frame returned is still the one reached.
template <class Frame>
const Frame& advanceMovement(MovementSequence<Frame>& sequence, int frameCount, XrTimeImpl time, bool stopAtEnd) {
  sequence.fastForwardTo(time);
  const Frame& frame = sequence.current();
  if (stopAtEnd && sequence.nextIndex() == frameCount && sequence.replayMethod() == ReplayMethod::Once) {
    sequence.reset();
    sequence.pause();
  }
  return frame;
}

}  // namespace tessaly
