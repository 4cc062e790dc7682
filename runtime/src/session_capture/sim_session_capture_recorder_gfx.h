#pragma once

// Captures composited frames of a session into the colour and snapshot streams
// of a recording, in snapshot groups: groups the user asks for while
// recording, or the recorded groups again while replaying into a replay file.

#include <openxr/openxr.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "ktq_session_capture_streams.h"
#include "sim_session_data.h"

namespace ktq {
class RecordFileWriter;
}

namespace tessaly {

class ISessionCapturer;
class XrSwapchainData;

class SessionCaptureRecorderGfx {
 public:
  explicit SessionCaptureRecorderGfx(const std::shared_ptr<ISessionCapturer>& capturer) : capturer_(capturer) {}
  virtual ~SessionCaptureRecorderGfx();

  virtual void addStreams(ktq::RecordFileWriter& writer, double startTime, bool shiftTimeDomain);
  virtual void captureNextFrames(uint32_t count);
  virtual void setCaptureGroups(const std::vector<double>& timestamps, const std::vector<int32_t>& frameCounts);
  virtual void beginFrame(const std::shared_ptr<XrSessionData>& session,
                          const std::shared_ptr<XrSwapchainData>& swapchain);
  virtual void endFrame(const std::shared_ptr<XrSessionData>& session, const std::shared_ptr<XrSwapchainData>& swapchain,
                        const XrFrameEndInfo* frameEndInfo);
  // Bit 0: the frame is captured; bit 1: a group starts with it.
  virtual uint32_t updateCaptureState(double time);
  virtual bool initSourceTextureOnce(const std::shared_ptr<XrSessionData>& session,
                                     const std::shared_ptr<XrSwapchainData>& swapchain) = 0;
  // Copies one composited image into the colour stream of the frame being
  // captured (frameStream()); called by endFrame only, on the frame's thread.
  virtual bool captureGfxFrame(const std::shared_ptr<XrSessionData>& session,
                               const std::shared_ptr<XrSwapchainData>& swapchain, uint32_t imageIndex, double time,
                               const XrSessionData::FrameDesc& frame) = 0;

  uint32_t getNumFramesToCapture() const;
  // The frame count of the handed-over group started last, 0 when none.
  uint32_t getTotalFramesToCapture() const;

  // Whether a handed-over group has not started yet or still has frames to capture.
  bool groupsDue() const;
  // When the last handed-over group took its last frame, in seconds since the
  // library was loaded; the lowest double while none was handed over or one is due.
  double groupsCompletedAt() const;
  // Logs every handed-over group that has not taken all its frames, with how
  // many of them it captured: the replay they belong to is ending.
  void reportUnfinishedGroups() const;

 protected:
  // The colour stream the frame being captured is written to, taken with the
  // decision to capture it: streams given meanwhile by a change of state on
  // another thread get none of this frame, and the one it had stays alive
  // for it. Only the frame's thread uses it; empty outside endFrame.
  const std::shared_ptr<ktq::session_capture::ColorStream>& frameStream() const { return frameStream_; }

  // Guards every field below but frameStream_: the window asks for frames
  // and reads the counts, and a change of the capturer's state gives new
  // streams and groups, on other threads than the frames'. It is held for
  // the bookkeeping only, never across the GPU copy or a log line.
  mutable std::mutex mutex_;
  bool needsSourceInit_ = false;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  std::shared_ptr<ktq::session_capture::ColorStream> colorStream_;
  std::shared_ptr<ktq::session_capture::SnapshotStream> snapshotStream_;
  std::weak_ptr<ISessionCapturer> capturer_;
  double timeDomainShift_ = 0;
  uint32_t numFramesToCapture_ = 0;
  bool capturePending_ = false;
  std::vector<double> groupTimestamps_;
  std::vector<int32_t> groupNumFrames_;
  uint64_t nextGroup_ = 0;
  // Frames of the group in progress written to the colour stream.
  uint32_t groupFramesCaptured_ = 0;
  double groupsCompletedAt_ = std::numeric_limits<double>::lowest();

 private:
  // The frame's part of endFrame: the capture state, then the copy when due.
  void captureIfDue(const std::shared_ptr<XrSessionData>& session, const std::shared_ptr<XrSwapchainData>& swapchain);
  // updateCaptureState and groupsDue with the lock held.
  uint32_t takeCaptureState(double time);
  bool groupsDueLocked() const;

  std::shared_ptr<ktq::session_capture::ColorStream> frameStream_;
};

// Copies the first eye's composited image of a Vulkan compositor.
class SessionCaptureRecorderVulkan : public SessionCaptureRecorderGfx {
 public:
  explicit SessionCaptureRecorderVulkan(const std::shared_ptr<ISessionCapturer>& capturer);
  ~SessionCaptureRecorderVulkan() override;
  bool initSourceTextureOnce(const std::shared_ptr<XrSessionData>& session,
                             const std::shared_ptr<XrSwapchainData>& swapchain) override;
  bool captureGfxFrame(const std::shared_ptr<XrSessionData>& session, const std::shared_ptr<XrSwapchainData>& swapchain,
                       uint32_t imageIndex, double time, const XrSessionData::FrameDesc& frame) override;

 private:
  struct Staging;
  std::unique_ptr<Staging> stagingBuffer_;
};

}  // namespace tessaly
