#pragma once
// The request-tracking layer: numbers every request that passes it, stamps
// the time it was added and puts its own callbacks between the layer below
// and the caller's, so each request's life is recorded, summed up in the
// summary's statistics and published to the secretary's observers.
#include <atomic>
#include <memory>

#include "Sarvo/SarvoSecretary/SarvoSecretaryCallbacks.h"
#include "Sarvo/SarvoService.h"

namespace orsolo::sarvo {

class SarvoSecretary : public SarvoService {
 public:
  explicit SarvoSecretary(std::shared_ptr<SarvoService> next);

  std::unique_ptr<SarvoRequestToken> sendRequest(const SarvoRequest& request, std::shared_ptr<SarvoBodyProvider> body,
                                                 std::unique_ptr<SarvoCallbacks> callbacks,
                                                 std::shared_ptr<veloxa::SequencedExecutor> executor) override;

  // The registry every request of this secretary publishes to.
  const std::shared_ptr<SarvoObservers>& observers() const { return observers_; }
  const std::shared_ptr<SarvoService>& nextService() const { return nextService_; }

 private:
  std::shared_ptr<SarvoService> nextService_;
  std::shared_ptr<std::atomic<std::int64_t>> nextRequestId_;
  std::shared_ptr<SarvoObservers> observers_;
};

}  // namespace orsolo::sarvo
