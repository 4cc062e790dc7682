#pragma once
// The request context current on a thread: captured where work is queued,
// installed while the work runs, restored after.
#include <cstdint>
#include <memory>

namespace veloxa {

class RequestContext {
 public:
  explicit RequestContext(std::intptr_t rootId = 0) : rootId_(rootId) {}
  virtual ~RequestContext() = default;

  std::intptr_t getRootId() const { return rootId_; }

  // The per-thread holder.
  struct StaticContext {
    std::shared_ptr<RequestContext> requestContext;
    std::intptr_t rootId{0};
  };
  static StaticContext& getStaticContext();

  // The calling thread's current context (a copy of the pointer).
  static std::shared_ptr<RequestContext> saveContext() {
    return getStaticContext().requestContext;
  }

  // Installs ctx on the calling thread and answers the previous context.
  static std::shared_ptr<RequestContext> setContext(std::shared_ptr<RequestContext>&& ctx);
  static std::shared_ptr<RequestContext> setContext(const std::shared_ptr<RequestContext>& ctx) {
    return setContext(std::shared_ptr<RequestContext>(ctx));
  }

 private:
  std::intptr_t rootId_;
};

// Restores, when it goes, the context that was current when it was made
// (or, made around a switch, the context that switch replaced).
class RequestContextSaverScopeGuard {
 public:
  RequestContextSaverScopeGuard() : prev_(RequestContext::saveContext()) {}
  explicit RequestContextSaverScopeGuard(std::shared_ptr<RequestContext>&& ctx)
      : prev_(RequestContext::setContext(std::move(ctx))) {}
  explicit RequestContextSaverScopeGuard(const std::shared_ptr<RequestContext>& ctx)
      : prev_(RequestContext::setContext(ctx)) {}
  ~RequestContextSaverScopeGuard() { (void)RequestContext::setContext(std::move(prev_)); }
  RequestContextSaverScopeGuard(const RequestContextSaverScopeGuard&) = delete;
  RequestContextSaverScopeGuard& operator=(const RequestContextSaverScopeGuard&) = delete;

 private:
  std::shared_ptr<RequestContext> prev_;
};

}  // namespace veloxa
