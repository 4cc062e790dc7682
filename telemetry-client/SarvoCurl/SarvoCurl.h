#pragma once
// The HTTP client of one authenticated context: a two-layer request stack
// (the request secretary over the curl service) with the one-thread executor
// that runs the callbacks of requests sent without an executor of their own.
#include <memory>
#include <string>

#include <veloxa/executors/CPUThreadPoolExecutor.h>

#include "Sarvo/SarvoStack/SarvoStack.h"
#include "SarvoCurl/SarvoCurlService.h"
#include "scoped_object/ObjectScope.h"

namespace ombrix {

namespace detail {
// One worker thread ("SarvoCurl0", started with the first task) that runs
// tasks in submission order.
class SarvoCurlExecutor : public veloxa::CPUThreadPoolExecutor, public veloxa::SequencedExecutor {
 public:
  SarvoCurlExecutor();
};
}  // namespace detail

class SarvoCurl : public orsolo::sarvo::SarvoStack, public AuthRequiredSingleton<SarvoCurl, AuthenticatedContext> {
 public:
  explicit SarvoCurl(const std::shared_ptr<AuthenticatedContext>& context);
  ~SarvoCurl() override;

  static std::shared_ptr<SarvoCurl> makeInstance(const std::shared_ptr<AuthenticatedContext>& context);

  const std::shared_ptr<SarvoCurlService>& curlService() const { return curlService_; }
  const std::shared_ptr<detail::SarvoCurlExecutor>& curlExecutor() const { return executor_; }
  void setUserAgent(const std::string& userAgent);

  // Disables the curl service for good; later requests fail at once.
  void tokenInvalidated() override;
  // Cancels every live request, stops the transfer loop, then the executor.
  void teardown() override;
  void releaseResources() override {}
  void reset() override {}

 private:
  std::shared_ptr<detail::SarvoCurlExecutor> executor_;
  std::shared_ptr<SarvoCurlService> curlService_;
};

}  // namespace ombrix
