#pragma once

// Keeps at most one passthrough per session and the passthrough layers made
// for it; drops them when the session is destroyed.

#include <openxr/openxr.h>

#include <memory>
#include <unordered_map>
#include <vector>

#include "passthrough/sim_passthrough_data.h"
#include "sim_ordered_weak_ptr.h"
#include "sim_service.h"
#include "sim_session_data.h"

namespace tessaly {

class PassthroughManager : public IDestroyObserver<XrSessionData> {
 public:
  ~PassthroughManager() override = default;

  void onDestroyHandle(const std::shared_ptr<XrSessionData>& session) override;

  virtual std::shared_ptr<XrPassthroughQVData> getPassthrough(const std::shared_ptr<XrSessionData>& session) const;
  // XR_ERROR_LIMIT_REACHED when the session already has a passthrough.
  virtual XrResult createPassthrough(const std::shared_ptr<XrSessionData>& session, XrPassthroughQV* passthrough);
  virtual XrResult createLayer(const std::shared_ptr<XrSessionData>& session,
                               const XrPassthroughLayerCreateInfoQV* createInfo, XrPassthroughLayerQV* layer);

 private:
  std::unordered_map<OrderedWeakPtr<XrSessionData>, std::shared_ptr<XrPassthroughQVData>> passthroughs_;
  std::unordered_map<OrderedWeakPtr<XrSessionData>, std::vector<XrPassthroughLayerQV>> layers_;
};

class PassthroughService : public PassthroughManager, public IService {
 public:
  static PassthroughManager* instance();
};

}  // namespace tessaly
