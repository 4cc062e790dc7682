/*
 * Builds the layer chain from the bottom up and passes each request to its top. buildStack updates
 * currentTop_ between factory calls because the next factory, through service(), wraps whatever
 * layer is on top at that moment.
 */
#include "Sarvo/SarvoStack/SarvoStack.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace orsolo::sarvo {

namespace {
// Starts at 1 because buildStack reads id 0 as a layer not to list in services_.
std::atomic<std::int32_t> prevServiceId{1};
}

namespace detail {
void stackCheckFailed(const char* expression, const char* message) {
  std::fprintf(stderr, "Check failed: %s %s\n", expression, message);
  std::fflush(stderr);
  std::abort();
}
}  // namespace detail

SarvoStack::~SarvoStack() {
  while (!services_.empty()) services_.pop_back();
  currentTop_.reset();
}

std::int32_t SarvoStack::getNextServiceID() { return prevServiceId.fetch_add(1); }

SarvoStack::ServiceInfo SarvoStack::bottomService(std::shared_ptr<SarvoService> bottom) const {
  if (currentTop_ != nullptr) detail::stackCheckFailed("currentTop_ == nullptr", "Bottom service must be at bottom");
  return ServiceInfo{0, std::move(bottom)};
}

void SarvoStack::buildStack(std::initializer_list<std::function<ServiceInfo()>> factories) {
  for (auto it = std::rbegin(factories); it != std::rend(factories); ++it) {
    ServiceInfo info = (*it)();
    // A result with no layer and id 0 leaves the stack as it was; the bottom layer, also id 0,
    // becomes the top but is not listed.
    if (info.layer || info.serviceId != 0) currentTop_ = info.layer;
    if (info.serviceId != 0) services_.push_back(std::move(info));
  }
}

std::unique_ptr<SarvoRequestToken> SarvoStack::sendRequest(const SarvoRequest& request,
                                                           std::shared_ptr<SarvoBodyProvider> body,
                                                           std::unique_ptr<SarvoCallbacks> callbacks,
                                                           std::shared_ptr<veloxa::SequencedExecutor> executor) {
  // buildStack must have set a top layer before this call.
  return currentTop_->sendRequest(request, std::move(body), std::move(callbacks), std::move(executor));
}

}  // namespace orsolo::sarvo
