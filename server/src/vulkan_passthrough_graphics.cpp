// The server's passthrough renderer on Vulkan: one device for the server, the
// entity boxes uploaded once, and a rendering state per connected client.
#include <memory>

#include "ambrel_log.h"
#include "client_state.h"
#include "passthrough_graphics.h"
#include "spatial_entity.h"
#include "vulkan_device.h"

namespace ambrel {

namespace {

class VulkanPassthroughGraphics final : public IPassthroughGraphics {
 public:
  ~VulkanPassthroughGraphics() override {
    // The boxes hold the device object; they go before the device.
    entities_.reset();
    device_.reset();
  }

  bool initializeVulkan() override {
    if (device_->initialized()) {
      return true;
    }
    if (!device_->initialize()) {
      return false;
    }
    // Entities read while the GPU was down get their boxes now.
    if (entities_ && !uploaded_) {
      upload();
    }
    return true;
  }

  void loadResponseIntoSpatialEntities(const kavren::GetSpatialEntitiesResponse& scene) override {
    auto entities = std::make_shared<SpatialEntityList>();
    for (const kavren::SpatialEntity& entity : scene.spatialentities()) {
      entities->push_back(SpatialEntity::fromMessage(entity));
    }
    entities_ = std::move(entities);
    uploaded_ = false;
    if (device_->initialized()) {
      upload();
    }
  }

  std::shared_ptr<IClientState> createClientState(const std::string& peer,
                                                  const kavren::ConnectPassthroughRequest& request) override {
    if (!device_->initialized()) {
      return nullptr;
    }
    if (!entities_) {
      entities_ = std::make_shared<SpatialEntityList>();
    }
    return std::make_shared<ClientState>(peer, request, entities_, device_);
  }

 private:
  void upload() {
    for (SpatialEntity& entity : *entities_) {
      entity.loadGraphicsResources(device_->rhi);
    }
    device_->rhi->flush()->wait();
    uploaded_ = true;
  }

  std::shared_ptr<VulkanDevice> device_ = std::make_shared<VulkanDevice>();
  std::shared_ptr<SpatialEntityList> entities_;
  bool uploaded_ = false;
};

}  // namespace

std::unique_ptr<IPassthroughGraphics> makePassthroughGraphics() {
  return std::make_unique<VulkanPassthroughGraphics>();
}

}  // namespace ambrel
