#pragma once

// The anchor service. So far it only contributes the Mixed Reality window's
// sections when a session's tool UI is set up.

#include "sim_service.h"

namespace tessaly {

class AnchorService : public IService {
 public:
  static AnchorService* instance();
  // Registers the "KQZ" section under "mixed_reality" unless one is there already.
  void setupUI() override;

 protected:
  AnchorService() = default;
};

}  // namespace tessaly
