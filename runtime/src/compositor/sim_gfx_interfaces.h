#pragma once

// The graphics-API objects that the session and swapchain records hold: a
// session's graphics bundles (one for the compositor, one for the application)
// and the graphics swapchains behind an OpenXR swapchain.

#include <openxr/openxr.h>

#include <cstdint>
#include <memory>

namespace tessaly {

enum class GraphicsApi : std::uint8_t {
  Unknown = 0,
  Vulkan = 1,
  OpenGL = 2,
  OpenGLES = 3,
  D3D11 = 4,
  D3D12 = 5,
  Metal = 6,
  XRU = 7,
};

// Base of the per-device graphics records of a session (the Vulkan and Metal
// bundles); always held by shared pointer.
class IGfxBundle : public std::enable_shared_from_this<IGfxBundle> {
 public:
  virtual ~IGfxBundle() = default;
  virtual GraphicsApi getGraphicsApi() const = 0;
};

// The images of one OpenXR swapchain as one graphics API sees them; always
// held by shared pointer.
class IGfxSwapchain : public std::enable_shared_from_this<IGfxSwapchain> {
 public:
  virtual ~IGfxSwapchain() = default;
  // Called on every acquire (true) and release (false) of an image; the base does nothing.
  virtual XrResult waitAndTransitionStates(bool forAcquire, std::uint32_t imageIndex) { return XR_SUCCESS; }
  // The base does nothing.
  virtual XrResult AddFence(bool forAcquire, std::uint32_t imageIndex) { return XR_SUCCESS; }
  virtual GraphicsApi getGraphicsApi() const = 0;
};

}  // namespace tessaly
