#include "logs/sim_log.h"
#include "sim_session_capture_recorder_gfx.h"

namespace tessaly {

SessionCaptureRecorderVulkan::SessionCaptureRecorderVulkan(const std::shared_ptr<ISessionCapturer>& capturer)
    : SessionCaptureRecorderGfx(capturer) {}

SessionCaptureRecorderVulkan::~SessionCaptureRecorderVulkan() = default;

// The image copy out of the compositor is not available yet: frames that are
// due are counted down without a colour record.
bool SessionCaptureRecorderVulkan::initSourceTextureOnce(const std::shared_ptr<XrSessionData>&,
                                                         const std::shared_ptr<XrSwapchainData>&) {
  return false;
}

bool SessionCaptureRecorderVulkan::captureGfxFrame(const std::shared_ptr<XrSessionData>&,
                                                   const std::shared_ptr<XrSwapchainData>&, uint32_t, double,
                                                   const XrSessionData::FrameDesc&) {
  return false;
}

}  // namespace tessaly
