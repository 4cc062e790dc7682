#pragma once

namespace tessaly {

// Base of every process-wide service. A service that has tool-window content
// overrides setupUI() to register its windows or sections.
class IService {
 public:
  virtual ~IService() = default;
  virtual void setupUI() {}
};

}  // namespace tessaly
