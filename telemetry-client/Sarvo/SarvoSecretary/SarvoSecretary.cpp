/*
 * Wraps each outgoing request so that its callbacks pass through the secretary before reaching the
 * caller. Control goes down through the next service and comes back through the wrapper.
 */
#include "Sarvo/SarvoSecretary/SarvoSecretary.h"

#include <chrono>

namespace orsolo::sarvo {

SarvoSecretary::SarvoSecretary(std::shared_ptr<SarvoService> next)
    : nextService_(std::move(next)),
      nextRequestId_(std::make_shared<std::atomic<std::int64_t>>(1)),
      observers_(std::make_shared<SarvoObservers>()) {}

std::unique_ptr<SarvoRequestToken> SarvoSecretary::sendRequest(const SarvoRequest& request,
                                                               std::shared_ptr<SarvoBodyProvider> body,
                                                               std::unique_ptr<SarvoCallbacks> callbacks,
                                                               std::shared_ptr<veloxa::SequencedExecutor> executor) {
  // fetch_add returns the old value, so the first request gets 1 and concurrent senders get
  // different numbers.
  std::int64_t requestId = nextRequestId_->fetch_add(1);
  // The caller's request is const, so the number and time go on a copy. Set both before building
  // the callbacks, whose record copies the request.
  SarvoRequest copy(request);
  setProperty(copy, kRequestIdKey, requestId);
  copy.setAddedTime(std::chrono::steady_clock::now());
  std::string bodyName = body ? body->getName() : std::string();
  auto secretaryCallbacks =
      std::make_shared<SarvoSecretaryCallbacks>(requestId, copy, std::move(callbacks), observers_, std::move(bodyName));
  std::unique_ptr<SarvoCallbacks> wrapper = std::make_unique<SarvoForwardingRequestCallbacks>(std::move(secretaryCallbacks));
  return nextService_->sendRequest(copy, body, std::move(wrapper), executor);
}

}  // namespace orsolo::sarvo
