#pragma once

// The anchor service: the runtime's one anchor registry, which also
// contributes the Mixed Reality window's sections when a session's tool UI is
// set up.

#include "sim_service.h"
#include "spatial_anchors/sim_anchor_manager.h"

namespace tessaly {

class AnchorService : public IService, public AnchorManager {
 public:
  static AnchorService* instance();
  // Registers the "SpatialEntities" and "KQZ" sections under "mixed_reality",
  // each unless one is there already.
  void setupUI() override;

 protected:
  AnchorService() = default;
};

}  // namespace tessaly
