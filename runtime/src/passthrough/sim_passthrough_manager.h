#pragma once

// Keeps at most one passthrough per session and the passthrough layers made
// for it; drops them when the session is destroyed. Each passthrough gets its
// own environment-server client and, on a Vulkan compositor, its graphics
// side configured from the passthrough configuration keys.

#include <openxr/openxr.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "passthrough/sim_environment_depth.h"
#include "passthrough/sim_passthrough_data.h"
#include "passthrough/sim_triangle_mesh.h"
#include "sim_ordered_weak_ptr.h"
#include "sim_service.h"
#include "sim_session_data.h"

namespace kavren {
class Client;
struct SpatialAnchor;
}  // namespace kavren

namespace tessaly {

// Where the environment server listens.
inline constexpr const char* kEnvironmentServerTarget = "127.0.0.1:33792";

class PassthroughManager : public IDestroyObserver<XrSessionData> {
 public:
  ~PassthroughManager() override = default;

  void onDestroyHandle(const std::shared_ptr<XrSessionData>& session) override;

  // XR_ERROR_LIMIT_REACHED when the session already has a passthrough.
  virtual XrResult createPassthrough(const std::shared_ptr<XrSessionData>& session, XrPassthroughQV* passthrough);
  // The session's passthrough, made first when it has none (`created` then
  // true): one step, so that two threads asking at once share one.
  XrResult getOrCreatePassthrough(const std::shared_ptr<XrSessionData>& session,
                                  std::shared_ptr<XrPassthroughQVData>& passthrough, bool& created);
  virtual std::shared_ptr<XrPassthroughQVData> getPassthrough(const std::shared_ptr<XrSessionData>& session) const;
  // XR_ERROR_HANDLE_INVALID when the manager does not hold the record.
  virtual XrResult destroyPassthrough(const std::shared_ptr<XrPassthroughQVData>& passthrough);
  virtual std::shared_ptr<kavren::Client> createClient();
  // The environment server's spatial entities through a client of this call's
  // own (so any thread may call it); no list when the call fails.
  virtual std::optional<std::vector<kavren::SpatialAnchor>> getKavrenSpatialAnchors();
  virtual std::unique_ptr<XrPassthroughQVDataImpl> createImplemention(const std::shared_ptr<XrPassthroughQVData>& record);
  // A style post-processor on the session's compositor (Vulkan); none on
  // another. For a layer whose passthrough is gone: a post-processor needs
  // only its session's graphics.
  std::shared_ptr<passthrough_style::PostProcessor> createPostProcessor(
      const std::shared_ptr<XrSessionData>& session) const;

  virtual XrResult createLayer(const std::shared_ptr<XrSessionData>& session,
                               const XrPassthroughLayerCreateInfoQV* createInfo, XrPassthroughLayerQV* layer);
  // XR_ERROR_HANDLE_INVALID when the manager does not hold the record.
  XrResult destroyLayer(const std::shared_ptr<XrPassthroughLayerQVData>& layer);
  std::vector<std::shared_ptr<XrPassthroughLayerQVData>> getLayers(const std::shared_ptr<XrSessionData>& session) const;

  // Triangle meshes of a session.
  XrResult createTriangleMesh(const std::shared_ptr<XrSessionData>& session,
                              const XrTriangleMeshCreateInfoQV* createInfo, XrTriangleMeshQV* mesh);
  std::vector<std::shared_ptr<XrTriangleMeshQVData>> getTriangleMeshes(
      const std::shared_ptr<XrSessionData>& session) const;
  // XR_ERROR_HANDLE_INVALID when the manager does not hold the record.
  XrResult destroyMesh(const std::shared_ptr<XrTriangleMeshQVData>& mesh);

  // Geometry instances, per layer. An instance refused on a layer that is
  // not projected leaves no handle behind.
  XrResult createGeometryInstance(const std::shared_ptr<XrSessionData>& session,
                                  const XrGeometryInstanceCreateInfoQV* createInfo, XrGeometryInstanceQV* instance);
  XrResult destroyGeometryInstance(const std::shared_ptr<XrGeometryInstanceQVData>& instance);
  XrResult destroyGeometryInstances(const std::shared_ptr<XrPassthroughLayerQVData>& layer);

  // The session's one environment-depth provider. Creating it makes a
  // running passthrough when the session has none; a second create hands back
  // the same provider.
  XrResult createEnvironmentDepth(const std::shared_ptr<XrSessionData>& session,
                                  XrEnvironmentDepthProviderVEXA* provider);
  std::shared_ptr<XrEnvironmentDepthProviderVEXAData> getEnvironmentDepth(
      const std::shared_ptr<XrSessionData>& session) const;
  // XR_ERROR_HANDLE_INVALID when the manager does not hold the record.
  XrResult destroyEnvironmentDepth(const std::shared_ptr<XrEnvironmentDepthProviderVEXAData>& provider);

  // The frame calls' part. xrEndFrame holds the session's frame lock for
  // the whole call (the composition and the window's previews use the
  // passthrough's images then); xrBeginFrame takes it for onBeginFrame,
  // which makes and releases the passthrough's graphics resources (see
  // XrPassthroughQVData::checkStream) and releases the passthrough objects
  // the application destroyed since the last frame. An application thread
  // never takes it: its commands leave the graphics work to these calls.
  std::unique_lock<std::mutex> lockFrame(const std::shared_ptr<XrSessionData>& session);
  void onBeginFrame(const std::shared_ptr<XrSessionData>& session);
  // Destroyed objects that wait for a frame call (for tests).
  std::size_t retiredCount(const std::shared_ptr<XrSessionData>& session) const;

  // The configuration keys, read at every call.
  static std::string kqzTextureFormat();
  static std::string kqzProtocolVersion();
  static std::pair<std::int32_t, std::int32_t> kqzPassthroughResolution();

 private:
  // Per session: the frame lock, and the destroyed passthroughs and layers
  // whose graphics resources a composition may still use.
  struct FrameState {
    std::mutex frameMutex;
    std::vector<std::shared_ptr<XrPassthroughQVData>> passthroughs;  // under mutex_
    std::vector<std::shared_ptr<XrPassthroughLayerQVData>> layers;   // under mutex_
  };
  std::shared_ptr<FrameState> frameState(const std::shared_ptr<XrSessionData>& session);
  // Keeps a destroyed record for the session's next frame call when it
  // still holds graphics resources.
  void retire(const std::shared_ptr<XrSessionData>& session, const std::shared_ptr<XrPassthroughQVData>& passthrough);
  void retire(const std::shared_ptr<XrSessionData>& session, const std::shared_ptr<XrPassthroughLayerQVData>& layer);

  // Guards the tables: OpenXR commands may come from several threads. Never
  // held across a call to the environment server.
  mutable std::recursive_mutex mutex_;
  std::unordered_map<OrderedWeakPtr<XrSessionData>, std::shared_ptr<FrameState>> frameStates_;
  std::unordered_map<OrderedWeakPtr<XrSessionData>, std::shared_ptr<XrPassthroughQVData>> passthroughs_;
  std::unordered_map<OrderedWeakPtr<XrSessionData>, std::vector<std::shared_ptr<XrPassthroughLayerQVData>>> layers_;
  std::unordered_map<OrderedWeakPtr<XrSessionData>, std::shared_ptr<XrEnvironmentDepthProviderVEXAData>>
      depthProviders_;
  std::unordered_map<OrderedWeakPtr<XrSessionData>, std::vector<std::shared_ptr<XrTriangleMeshQVData>>> meshes_;
  std::unordered_map<OrderedWeakPtr<XrPassthroughLayerQVData>, std::vector<std::shared_ptr<XrGeometryInstanceQVData>>>
      geometries_;
};

class PassthroughService : public PassthroughManager, public IService {
 public:
  static PassthroughManager* instance();
};

}  // namespace tessaly
