#pragma once
// A request layer that is a stack of layers: a request enters at the top and
// travels down through each layer's own sendRequest; callbacks come back up
// through the same layers in reverse order.
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "Sarvo/SarvoService.h"

namespace orsolo::sarvo {

namespace detail {
// Logs "Check failed: <expression> <message>" and ends the process.
[[noreturn]] void stackCheckFailed(const char* expression, const char* message);
}  // namespace detail

class SarvoStack : public SarvoService {
 public:
  struct ServiceInfo {
    std::int32_t serviceId = 0;
    std::shared_ptr<SarvoService> layer;
  };

  SarvoStack() = default;
  ~SarvoStack() override;

  std::unique_ptr<SarvoRequestToken> sendRequest(const SarvoRequest& request, std::shared_ptr<SarvoBodyProvider> body,
                                                 std::unique_ptr<SarvoCallbacks> callbacks,
                                                 std::shared_ptr<veloxa::SequencedExecutor> executor) override;
  virtual void reset() {}

  // Calls the factories from the last to the first: the list is written top
  // to bottom, its last factory making the bottom service.
  void buildStack(std::initializer_list<std::function<ServiceInfo()>> factories);

  // A new layer of type T over the current top (which must exist).
  template <class T>
  ServiceInfo service() const {
    if (currentTop_ == nullptr) detail::stackCheckFailed("currentTop_ != nullptr", "Bottom service must be present");
    return ServiceInfo{getServiceId<T>(), std::make_shared<T>(currentTop_)};
  }
  // The bottom layer (the stack must still be empty).
  ServiceInfo bottomService(std::shared_ptr<SarvoService> bottom) const;

  // The process-wide id of a layer type, fixed on its first request.
  template <class T>
  static std::int32_t getServiceId() {
    static const std::int32_t kServiceId = getNextServiceID();
    return kServiceId;
  }
  static std::int32_t getNextServiceID();

  const std::shared_ptr<SarvoService>& currentTop() const { return currentTop_; }
  const std::vector<ServiceInfo>& services() const { return services_; }

 private:
  std::shared_ptr<SarvoService> currentTop_;
  std::vector<ServiceInfo> services_;
};

}  // namespace orsolo::sarvo
