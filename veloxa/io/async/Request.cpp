/*
 * Switches the calling thread's request context and hands back the previous one, keeping the
 * holder's root id in step.
 */
#include <veloxa/io/async/Request.h>

#include <veloxa/SingletonThreadLocal.h>

namespace veloxa {

RequestContext::StaticContext& RequestContext::getStaticContext() {
  return SingletonThreadLocal<StaticContext, RequestContext>::get();
}

std::shared_ptr<RequestContext> RequestContext::setContext(std::shared_ptr<RequestContext>&& ctx) {
  auto& holder = getStaticContext();
  if (ctx == holder.requestContext) return std::move(ctx);
  auto prev = std::move(holder.requestContext);
  // Read before the move below empties ctx; no context gives 0.
  holder.rootId = ctx ? ctx->getRootId() : 0;
  holder.requestContext = std::move(ctx);
  return prev;
}

}  // namespace veloxa
