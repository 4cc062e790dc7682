// This build of the server carries no passthrough renderer: the GPU never
// comes up, so every ConnectPassthrough is refused with CANCELLED and
// StartPassthrough finds no graphics. Spatial entities are served as usual.
#include "passthrough_graphics.h"

namespace ambrel {

namespace {

class UnavailablePassthroughGraphics final : public IPassthroughGraphics {
 public:
  bool initializeVulkan() override { return false; }
  void loadResponseIntoSpatialEntities(const kavren::GetSpatialEntitiesResponse&) override {}
  std::shared_ptr<IClientState> createClientState(const std::string&,
                                                  const kavren::ConnectPassthroughRequest&) override {
    return nullptr;
  }
};

}  // namespace

std::unique_ptr<IPassthroughGraphics> makePassthroughGraphics() {
  return std::make_unique<UnavailablePassthroughGraphics>();
}

}  // namespace ambrel
