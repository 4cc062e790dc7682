#pragma once

// The runtime's compositor state: the compositor in use and, per session, the
// swapchains into which it draws its two per-eye images; the alpha-blend and
// interop switches; the description of the last ended frame.

#include <openxr/openxr.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "compositor/sim_compositor.h"
#include "sim_configuration_registry.h"
#include "sim_handle_data.h"
#include "sim_ordered_weak_ptr.h"
#include "sim_service.h"
#include "sim_session_data.h"

namespace tessaly {

class XrSwapchainData;

class CompositorManager : public IDestroyObserver<XrSessionData> {
 public:
  struct SwapchainSet {
    std::shared_ptr<XrSwapchainData> color;
    std::shared_ptr<XrSwapchainData> depth;
  };

  // "composition/alpha_blend_enabled"
  static const JsonPointer kEbmAlphaKey;

  CompositorManager();
  ~CompositorManager() override;

  void onDestroyHandle(const std::shared_ptr<XrSessionData>& session) override;

  // Creates the compositor swapchains of one eye (slot 0 left, 1 right) for the
  // create infos given and stores them under the session's slot.
  XrResult createSwapchainSet(const std::shared_ptr<XrSessionData>& session, const XrSwapchainCreateInfo* colorInfo,
                              const XrSwapchainCreateInfo* depthInfo, SwapchainSet& out, std::uint8_t slot);
  // Adds a depth swapchain to the stored swapchains of a slot made without one.
  XrResult addDepthSwapchain(const std::shared_ptr<XrSessionData>& session, const XrSwapchainCreateInfo& depthInfo,
                             std::shared_ptr<XrSwapchainData>& out, std::uint8_t slot);
  virtual std::shared_ptr<XrSwapchainData> colorSwapchain(const std::shared_ptr<XrSessionData>& session,
                                                          std::uint8_t slot) const;
  virtual std::shared_ptr<XrSwapchainData> depthSwapchain(const std::shared_ptr<XrSessionData>& session,
                                                          std::uint8_t slot) const;

  // The runtime composites one session at a time. A graphics layer claims
  // the compositor before it makes a session: false while another session
  // holds it (or is being made), which the layer answers with
  // XR_ERROR_LIMIT_REACHED. A creation that fails gives its claim back; the
  // session's destruction gives it back otherwise.
  bool claimCompositor();
  void releaseCompositorClaim();

  // Installs the compositor (already bound to its session) in place of the current one.
  void setCompositor(const std::shared_ptr<ICompositor>& compositor);
  std::shared_ptr<ICompositor> compositor() const {
    std::lock_guard lock(compositorMutex_);
    return compositor_;
  }

  bool isInteropEnabled() const { return true; }
  bool isAlphaBlendEnabled() const { return alphaBlendEnabled_; }

  // The most recently ended frame; written by the rendering layer.
  XrSessionData::FrameDesc lastFrameDesc_;

 private:
  void observeSession(const std::shared_ptr<XrSessionData>& session);

  std::unordered_map<OrderedWeakPtr<XrSessionData>, std::array<SwapchainSet, 2>> swapchainSets_;
  // Guards compositor_ and the claim: sessions are made and destroyed on any
  // application thread while another one ends frames.
  mutable std::mutex compositorMutex_;
  std::shared_ptr<ICompositor> compositor_;
  bool claimed_ = false;
  bool alphaBlendEnabled_ = false;
};

class CompositorService : public IService, public CompositorManager {
 public:
  static CompositorService* instance();

 protected:
  CompositorService() = default;
};

}  // namespace tessaly
