/*
 * Defines the interface through which layers can be stacked: each one accepts a request and may
 * pass it to another of the same type. The returned token acts on the request after sending, while
 * results come back through the callbacks.
 */
#pragma once
// A request layer and the handle a sender keeps on a sent request.
#include <cstdint>
#include <memory>

#include <veloxa/Executor.h>

#include "Sarvo/SarvoBuffer.h"
#include "Sarvo/SarvoCallbacks.h"
#include "Sarvo/SarvoRequest.h"

namespace orsolo::sarvo {

class HttpPriorityContext {
 public:
  virtual ~HttpPriorityContext() = default;
};

class SarvoRequestToken {
 public:
  virtual ~SarvoRequestToken() = default;
  virtual void cancel() = 0;
  virtual void changeHttpPriority(std::uint8_t priority, bool incremental) = 0;
  // Optional, unlike the two calls above: a token that has no use for the context inherits this
  // empty version.
  virtual void updateHttpPriorityContext(std::shared_ptr<HttpPriorityContext>) {}
};

// Gives senders a real object to call when there is nothing to control, sparing them a null check.
class SarvoEmptyRequestToken : public SarvoRequestToken {
 public:
  void cancel() override {}
  void changeHttpPriority(std::uint8_t, bool) override {}
  void updateHttpPriorityContext(std::shared_ptr<HttpPriorityContext>) override {}
};

class SarvoService {
 public:
  virtual ~SarvoService() = default;
  // Ownership of the callbacks passes to the layer, while the body and executor are shared with
  // it.
  virtual std::unique_ptr<SarvoRequestToken> sendRequest(const SarvoRequest& request,
                                                         std::shared_ptr<SarvoBodyProvider> body,
                                                         std::unique_ptr<SarvoCallbacks> callbacks,
                                                         std::shared_ptr<veloxa::SequencedExecutor> executor) = 0;
};

}  // namespace orsolo::sarvo
