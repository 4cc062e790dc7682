/*
 * Assembles the client of one context and fixes the order in which its parts start and stop.
 * Requests enter at the secretary and pass down to the curl service, which falls back to the
 * executor created here for callbacks. User agent changes and token invalidation are forwarded to
 * that service.
 */
#include "SarvoCurl/SarvoCurl.h"

#include "Sarvo/SarvoSecretary/SarvoSecretary.h"

namespace ombrix {

namespace detail {
SarvoCurlExecutor::SarvoCurlExecutor()
    : veloxa::CPUThreadPoolExecutor(1, std::make_shared<veloxa::NamedThreadFactory>("SarvoCurl"),
                                    veloxa::CPUThreadPoolExecutor::Options(
                                        veloxa::CPUThreadPoolExecutor::Options::Blocking::allow)) {}
}  // namespace detail

SarvoCurl::SarvoCurl(const std::shared_ptr<AuthenticatedContext>& context)
    : executor_(std::make_shared<detail::SarvoCurlExecutor>()),
      curlService_(std::make_shared<SarvoCurlService>(context->accessToken(),
                                                      std::static_pointer_cast<veloxa::SequencedExecutor>(executor_),
                                                      context->extraTrustFile())) {
  buildStack({
      [this] { return service<orsolo::sarvo::SarvoSecretary>(); },
      [this] { return bottomService(curlService_); },
  });
}

SarvoCurl::~SarvoCurl() {
  // Released before the executor, which the service may still need while it shuts down.
  curlService_.reset();
  executor_.reset();
}

std::shared_ptr<SarvoCurl> SarvoCurl::makeInstance(const std::shared_ptr<AuthenticatedContext>& context) {
  return std::make_shared<SarvoCurl>(context);
}

void SarvoCurl::setUserAgent(const std::string& userAgent) { curlService_->setUserAgent(userAgent); }

void SarvoCurl::tokenInvalidated() { curlService_->tokenInvalidated(); }

void SarvoCurl::teardown() {
  // Cancelled requests may still hand callbacks to the executor, so it is stopped only afterwards.
  curlService_->teardown();
  executor_->stop();
}

}  // namespace ombrix
