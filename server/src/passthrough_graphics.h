#pragma once

// What the spatial-entity service needs of the server's passthrough renderer:
// bringing the GPU up, the entity list, and one rendering state per connected
// client. The service keeps the table of clients and the call statuses; the
// renderer behind these interfaces draws, reads back and shares the images.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/synthetic_environment.pb.h"

namespace ambrel {

enum class EyeIndex : std::uint32_t { left = 0, right = 1 };

// One connected client's rendering state.
class IClientState {
 public:
  virtual ~IClientState() = default;

  // Creates the client's eye images at the requested size (and, in
  // GpuHandleRGBA mode, its shared surfaces). False when that fails.
  virtual bool setupGraphicsResources() = 0;

  // Renders both eyes from the latest eye views. `frameCounter` is 0 on a
  // stream's first frame.
  virtual bool draw(std::uint64_t* frameCounter) = 0;

  // RGBA bytes of one eye, rows from the top; at least width * height * 4
  // bytes. Empty (outputs untouched) when the read-back cannot be recorded.
  virtual std::vector<std::uint8_t> getEyePixelData(EyeIndex eye, int* width, int* height) = 0;

  // Keeps a copy of the newest eye views; only the newest counts.
  virtual void setLatestEyeUpdateRequest(const kavren::UpdateEyeViewRequest& request) = 0;

  // Ids of the shared surfaces (left colour, right colour, left depth, right
  // depth), or nothing when the state shares none (JpgRGB mode).
  virtual std::optional<std::array<std::uint32_t, 4>> sharedSurfaceIds() const = 0;

  virtual kavren::PassthroughFramesDataType dataType() const = 0;

  // The frame lock: held by a frame stream for one whole frame.
  std::mutex frameMutex;
};

// The server's GPU side, created once for the service.
class IPassthroughGraphics {
 public:
  virtual ~IPassthroughGraphics() = default;

  // Brings the GPU up; answers at once once it is up. False while it cannot be.
  virtual bool initializeVulkan() = 0;

  // Builds the renderer's entity list from the scene answer.
  virtual void loadResponseIntoSpatialEntities(const kavren::GetSpatialEntitiesResponse& scene) = 0;

  // A new client state, without GPU resources yet. Called only once
  // initializeVulkan has succeeded.
  virtual std::shared_ptr<IClientState> createClientState(const std::string& peer,
                                                          const kavren::ConnectPassthroughRequest& request) = 0;
};

// The renderer this build of the server carries.
std::unique_ptr<IPassthroughGraphics> makePassthroughGraphics();

}  // namespace ambrel
