/*
 * Decides at the end of each frame whether its image belongs in the recording, and keeps count of
 * what is still due. Frames become due through captureNextFrames or through timed groups, and
 * takeCaptureState merges both into one remaining count. endFrame drives captureIfDue, which
 * claims the frame, passes the copy to captureGfxFrame and writes a snapshot record where a new
 * run of frames starts. addStreams has to supply the streams first, or due frames are dropped. The
 * mutex guards the counters and is released during the copy.
 */
#include "sim_session_capture_recorder_gfx.h"

#include <algorithm>
#include <utility>

#include "compositor/sim_compositor_manager.h"
#include "ktq/RecordFileWriter.h"
#include "logs/sim_log.h"
#include "sim_session_capturer.h"
#include "sim_swapchain_data.h"

namespace tessaly {

SessionCaptureRecorderGfx::~SessionCaptureRecorderGfx() = default;

void SessionCaptureRecorderGfx::addStreams(ktq::RecordFileWriter& writer, double startTime, bool shiftTimeDomain) {
  auto color = std::make_shared<ktq::session_capture::ColorStream>(startTime);
  auto snapshots = std::make_shared<ktq::session_capture::SnapshotStream>(startTime);
  double shift = 0;
  // The streams replaced go once the lock is let go (the last frame that
  // took one may still be writing to it).
  std::shared_ptr<ktq::session_capture::ColorStream> previousColor;
  std::shared_ptr<ktq::session_capture::SnapshotStream> previousSnapshots;
  {
    std::lock_guard lock(mutex_);
    color->resize(width_, height_);
    previousColor = std::exchange(colorStream_, color);
    previousSnapshots = std::exchange(snapshotStream_, snapshots);
    // With the shift, group timestamps are compared with seconds since startTime: for a start at
    // 100 s, a frame ending at 102.5 s starts a group set for 2.5. The snapshot record still
    // receives the unshifted frame time.
    timeDomainShift_ = shiftTimeDomain ? startTime : 0.0;
    shift = timeDomainShift_;
  }
  writer.addRecordable(color.get());
  writer.addRecordable(snapshots.get());
  SIM_LOG(Info, "timedomain shift=%f", shift);
}

void SessionCaptureRecorderGfx::captureNextFrames(uint32_t count) {
  std::lock_guard lock(mutex_);
  // Replaces whatever count was left instead of adding to it. The pending flag makes the next
  // decision treat its frame as the start of a new snapshot.
  numFramesToCapture_ = count;
  capturePending_ = true;
}

void SessionCaptureRecorderGfx::setCaptureGroups(const std::vector<double>& timestamps,
                                                 const std::vector<int32_t>& frameCounts) {
  {
    std::lock_guard lock(mutex_);
    groupTimestamps_ = timestamps;
    groupNumFrames_ = frameCounts;
    nextGroup_ = 0;
    // The lowest double means that these groups have not been completed yet.
    groupsCompletedAt_ = std::numeric_limits<double>::lowest();
  }
  SIM_LOG(Info, "num groups = %d", static_cast<int>(timestamps.size()));
  for (size_t i = 0; i < timestamps.size(); ++i) {
    SIM_LOG(Info, "Group %d: timestamp=%f, numFrames=%d", static_cast<int>(i), timestamps[i],
            i < frameCounts.size() ? frameCounts[i] : 0);
  }
}

uint32_t SessionCaptureRecorderGfx::updateCaptureState(double time) {
  std::lock_guard lock(mutex_);
  return takeCaptureState(time);
}

// The caller must hold the mutex. Bit 1 means capture this frame, bit 2 that a new snapshot starts
// with it. A group of 3 frames at 1.0 s returns 3 on the first frame at or after that time, then 1
// for two frames as captureIfDue counts down, then 0.
uint32_t SessionCaptureRecorderGfx::takeCaptureState(double time) {
  uint32_t flags = 0;
  // At most one group starts in a call. Its count replaces the remaining one, and a pending
  // captureNextFrames request is cancelled.
  if (nextGroup_ < groupTimestamps_.size() && nextGroup_ < groupNumFrames_.size() &&
      groupTimestamps_[nextGroup_] <= time) {
    numFramesToCapture_ = static_cast<uint32_t>(groupNumFrames_[nextGroup_]);
    ++nextGroup_;
    capturePending_ = false;
    flags = 2;
  }
  if (capturePending_) {
    capturePending_ = false;
    flags = 2;
  }
  if (flags & 2) {
    groupFramesCaptured_ = 0;
  }
  if (numFramesToCapture_ != 0) {
    flags |= 1;
  }
  return flags;
}

uint32_t SessionCaptureRecorderGfx::getNumFramesToCapture() const {
  std::lock_guard lock(mutex_);
  return numFramesToCapture_;
}

bool SessionCaptureRecorderGfx::groupsDue() const {
  std::lock_guard lock(mutex_);
  return groupsDueLocked();
}

// For callers that already hold the mutex. The second condition covers the last group, which has
// been started but still has frames left. Requiring a started group keeps a plain
// captureNextFrames request from counting as one.
bool SessionCaptureRecorderGfx::groupsDueLocked() const {
  const uint64_t groups = std::min(groupTimestamps_.size(), groupNumFrames_.size());
  return nextGroup_ < groups || (nextGroup_ > 0 && numFramesToCapture_ != 0);
}

double SessionCaptureRecorderGfx::groupsCompletedAt() const {
  std::lock_guard lock(mutex_);
  return groupsCompletedAt_;
}

// Collects under the lock and logs after releasing it. With three groups, nextGroup_ at 2 and
// frames still due, groups 1 and 2 are reported: group 1 with its captured count, group 2 with 0.
void SessionCaptureRecorderGfx::reportUnfinishedGroups() const {
  struct Unfinished {
    uint64_t index;
    int32_t frames;
    double timestamp;
    uint32_t captured;
  };
  std::vector<Unfinished> unfinished;
  {
    std::lock_guard lock(mutex_);
    const uint64_t groups = std::min(groupTimestamps_.size(), groupNumFrames_.size());
    // The group in progress (the one started last, with frames still due), then those not started.
    const uint64_t first = nextGroup_ > 0 && numFramesToCapture_ != 0 ? nextGroup_ - 1 : nextGroup_;
    for (uint64_t i = first; i < groups; ++i) {
      unfinished.push_back(
          {i, groupNumFrames_[i], groupTimestamps_[i], i + 1 == nextGroup_ ? groupFramesCaptured_ : 0});
    }
  }
  for (const Unfinished& group : unfinished) {
    SIM_LOG(Warning, "Snapshot %d (%d frames at %f s) is incomplete: %u of its frames captured before the replay ended",
            static_cast<int>(group.index), group.frames, group.timestamp, group.captured);
  }
}

uint32_t SessionCaptureRecorderGfx::getTotalFramesToCapture() const {
  std::lock_guard lock(mutex_);
  // nextGroup_ already points past the group started last, hence the minus one. The result is that
  // group's full size, not what remains of it, and 0 before any group has started.
  if (nextGroup_ >= 1 && nextGroup_ <= groupNumFrames_.size()) {
    return static_cast<uint32_t>(groupNumFrames_[nextGroup_ - 1]);
  }
  return 0;
}

void SessionCaptureRecorderGfx::beginFrame(const std::shared_ptr<XrSessionData>&,
                                           const std::shared_ptr<XrSwapchainData>& swapchain) {
  SIM_LOG(Verbose, "SessionCaptureRecorderGfx::beginFrame");
  if (!swapchain) {
    return;
  }
  std::lock_guard lock(mutex_);
  // Only the new size is noted here; the source texture is set up in captureIfDue, once a frame is
  // really due.
  if ((swapchain->width() == width_ && swapchain->height() == height_) || needsSourceInit_) {
    return;
  }
  needsSourceInit_ = true;
  width_ = swapchain->width();
  height_ = swapchain->height();
}

void SessionCaptureRecorderGfx::endFrame(const std::shared_ptr<XrSessionData>& session,
                                         const std::shared_ptr<XrSwapchainData>& swapchain, const XrFrameEndInfo*) {
  SIM_LOG(Verbose, "SessionCaptureRecorderGfx::endFrame");
  // Comparing before and after stamps the completion time once, on the frame that uses up the last
  // group; later idle frames leave it alone. The lock is taken only after captureIfDue, which
  // locks the mutex itself.
  const bool wereDue = groupsDue();
  captureIfDue(session, swapchain);
  std::lock_guard lock(mutex_);
  if (wereDue && !groupsDueLocked()) {
    groupsCompletedAt_ = captureClockNow();
  }
}

void SessionCaptureRecorderGfx::captureIfDue(const std::shared_ptr<XrSessionData>& session,
                                             const std::shared_ptr<XrSwapchainData>& swapchain) {
  auto capturer = capturer_.lock();
  if (!capturer || capturer->getState() == ISessionCapturer::State::IDLE || !swapchain) {
    return;
  }
  const XrSessionData::FrameDesc frame = CompositorService::instance()->lastFrameDesc_;
  const double frameTime = static_cast<double>(frame.endTime) * 1e-9;
  // What this frame does is decided under the lock, and taken with it: the
  // streams it writes to and the snapshot's count. The copy runs without it.
  double shift = 0;
  double endTime = 0;
  uint32_t flags = 0;
  uint32_t snapshotCount = 0;
  bool initNeeded = false;
  std::shared_ptr<ktq::session_capture::SnapshotStream> snapshots;
  {
    std::lock_guard lock(mutex_);
    shift = timeDomainShift_;
    endTime = frameTime - shift;
    flags = takeCaptureState(endTime);
    if ((flags & 1) == 0) {
      return;
    }
    if (!colorStream_ || !snapshotStream_) {
      // Due before any stream exists (a replay without a file to save to): dropped.
      --numFramesToCapture_;
      return;
    }
    frameStream_ = colorStream_;
    snapshots = snapshotStream_;
    // Read before the decrement, so a snapshot's record holds its full number of frames, this one
    // included.
    snapshotCount = numFramesToCapture_;
    --numFramesToCapture_;
    initNeeded = needsSourceInit_;
  }
  // The flag is cleared only on success, so a failed setup is tried again at the next due frame.
  if (initNeeded && initSourceTextureOnce(session, swapchain)) {
    std::lock_guard lock(mutex_);
    needsSourceInit_ = false;
  }
  SIM_LOG(Info, "timeDomainShift=%f, endTime=%f, capturing frameIdx=%d", shift, endTime,
          static_cast<int>(frame.frameIndex));
  const int32_t imageIndex = swapchain->getLastReleasedImageIndex();
  // A negative index, which does not fit the unsigned parameter, is replaced by image 0.
  const bool captured = captureGfxFrame(session, swapchain, imageIndex < 0 ? 0u : static_cast<uint32_t>(imageIndex),
                                        frameTime, frame);
  frameStream_.reset();
  if (flags & 2) {
    snapshots->createDataRecord(frameTime, snapshotCount);
  }
  // Only successful copies count here, while the remaining count was already lowered when the
  // frame was claimed. A failed copy thus uses up its frame without being reported as captured.
  if (captured) {
    std::lock_guard lock(mutex_);
    ++groupFramesCaptured_;
  }
}

}  // namespace tessaly
