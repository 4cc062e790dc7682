#include "sim_session_capture_recorder_gfx.h"

#include <algorithm>

#include "compositor/sim_compositor_manager.h"
#include "ktq/RecordFileWriter.h"
#include "logs/sim_log.h"
#include "sim_session_capturer.h"
#include "sim_swapchain_data.h"

namespace tessaly {

SessionCaptureRecorderGfx::~SessionCaptureRecorderGfx() = default;

void SessionCaptureRecorderGfx::addStreams(ktq::RecordFileWriter& writer, double startTime, bool shiftTimeDomain) {
  colorStream_ = std::make_unique<ktq::session_capture::ColorStream>(startTime);
  colorStream_->resize(width_, height_);
  writer.addRecordable(colorStream_.get());
  snapshotStream_ = std::make_unique<ktq::session_capture::SnapshotStream>(startTime);
  writer.addRecordable(snapshotStream_.get());
  timeDomainShift_ = shiftTimeDomain ? startTime : 0.0;
  SIM_LOG(Info, "timedomain shift=%f", timeDomainShift_);
}

void SessionCaptureRecorderGfx::captureNextFrames(uint32_t count) {
  numFramesToCapture_ = count;
  capturePending_ = true;
}

void SessionCaptureRecorderGfx::setCaptureGroups(const std::vector<double>& timestamps,
                                                 const std::vector<int32_t>& frameCounts) {
  groupTimestamps_ = timestamps;
  groupNumFrames_ = frameCounts;
  nextGroup_ = 0;
  groupsCompletedAt_ = std::numeric_limits<double>::lowest();
  SIM_LOG(Info, "num groups = %d", static_cast<int>(groupTimestamps_.size()));
  for (size_t i = 0; i < groupTimestamps_.size(); ++i) {
    SIM_LOG(Info, "Group %d: timestamp=%f, numFrames=%d", static_cast<int>(i), groupTimestamps_[i],
            i < groupNumFrames_.size() ? groupNumFrames_[i] : 0);
  }
}

uint32_t SessionCaptureRecorderGfx::updateCaptureState(double time) {
  uint32_t flags = 0;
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

bool SessionCaptureRecorderGfx::groupsDue() const {
  const uint64_t groups = std::min(groupTimestamps_.size(), groupNumFrames_.size());
  return nextGroup_ < groups || (nextGroup_ > 0 && numFramesToCapture_ != 0);
}

void SessionCaptureRecorderGfx::reportUnfinishedGroups() const {
  const uint64_t groups = std::min(groupTimestamps_.size(), groupNumFrames_.size());
  // The group in progress (the one started last, with frames still due), then those not started.
  const uint64_t first = nextGroup_ > 0 && numFramesToCapture_ != 0 ? nextGroup_ - 1 : nextGroup_;
  for (uint64_t i = first; i < groups; ++i) {
    const uint32_t captured = i + 1 == nextGroup_ ? groupFramesCaptured_ : 0;
    SIM_LOG(Warning, "Snapshot %d (%d frames at %f s) is incomplete: %u of its frames captured before the replay ended",
            static_cast<int>(i), groupNumFrames_[i], groupTimestamps_[i], captured);
  }
}

uint32_t SessionCaptureRecorderGfx::getTotalFramesToCapture() const {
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
  const bool wereDue = groupsDue();
  captureIfDue(session, swapchain);
  if (wereDue && !groupsDue()) {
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
  const double endTime = frameTime - timeDomainShift_;
  const uint32_t flags = updateCaptureState(endTime);
  if ((flags & 1) == 0) {
    return;
  }
  if (!colorStream_ || !snapshotStream_) {
    // Due before any stream exists (a replay without a file to save to): dropped.
    --numFramesToCapture_;
    return;
  }
  if (needsSourceInit_ && initSourceTextureOnce(session, swapchain)) {
    needsSourceInit_ = false;
  }
  SIM_LOG(Info, "timeDomainShift=%f, endTime=%f, capturing frameIdx=%d", timeDomainShift_, endTime,
          static_cast<int>(frame.frameIndex));
  const int32_t imageIndex = swapchain->getLastReleasedImageIndex();
  if (captureGfxFrame(session, swapchain, imageIndex < 0 ? 0u : static_cast<uint32_t>(imageIndex), frameTime,
                      frame)) {
    ++groupFramesCaptured_;
  }
  if (flags & 2) {
    snapshotStream_->createDataRecord(frameTime, numFramesToCapture_);
  }
  --numFramesToCapture_;
}

}  // namespace tessaly
