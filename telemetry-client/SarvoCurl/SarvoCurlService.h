#pragma once
// The bottom request layer: one curl request adapter per request, every
// transfer on the service's own multi-perform loop thread.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include <veloxa/logging/LogCategory.h>

#include "Sarvo/SarvoService.h"
#include "SarvoCurl/CurlMultiPerformLoop.h"

namespace ombrix {

namespace detail {
class SarvoCurlRequestAdapter;
}

enum class HttpVersion : long {};

// Only the proxy address is offered: settings that switch peer verification
// off are deliberately absent.
struct ProxyConfiguration {
  std::string url;
};

// The trust anchors handed to curl (PEM text). Settings that switch peer
// verification off are deliberately absent.
struct SslConfiguration {
  std::string caBundle;
};

class SarvoCurlService : public orsolo::sarvo::SarvoService, public std::enable_shared_from_this<SarvoCurlService> {
 public:
  // extraTrustFile: optional PEM file of a deployment's own certificate
  // authority, trusted in addition to the built-in roots.
  SarvoCurlService(std::string_view accessToken, std::shared_ptr<veloxa::SequencedExecutor> defaultExecutor,
                   const std::string& extraTrustFile = std::string());
  ~SarvoCurlService() override;

  static veloxa::LogCategory* getLogCategory();

  void setUserAgent(const std::string& userAgent);
  // Requests sent after this call attach transfer statistics to the summary
  // of a finished transfer.
  void setVerbose(bool verbose) { verbose_.store(verbose); }
  std::unique_ptr<orsolo::sarvo::SarvoRequestToken> sendRequest(
      const orsolo::sarvo::SarvoRequest& request, std::shared_ptr<orsolo::sarvo::SarvoBodyProvider> body,
      std::unique_ptr<orsolo::sarvo::SarvoCallbacks> callbacks,
      std::shared_ptr<veloxa::SequencedExecutor> executor) override;
  void removeRequest(const std::shared_ptr<detail::SarvoCurlRequestAdapter>& adapter);
  veloxa::SemiFuture<veloxa::Unit> flush() const;
  void teardown();
  void tokenInvalidated();

  std::size_t liveRequestCount() const;
  const std::shared_ptr<detail::CurlMultiPerformLoop>& loop() const { return loop_; }


 private:
  struct State {
    bool accepting = true;
    std::unordered_set<std::shared_ptr<detail::SarvoCurlRequestAdapter>> adapters;
  };

  std::shared_ptr<const std::string> authorization_;
  mutable std::shared_mutex authorizationLock_;
  std::shared_ptr<detail::CurlMultiPerformLoop> loop_;
  std::shared_ptr<veloxa::SequencedExecutor> defaultExecutor_;
  std::optional<HttpVersion> httpVersion_;
  mutable std::shared_mutex httpVersionLock_;
  std::shared_ptr<const std::string> userAgent_;
  mutable std::shared_mutex userAgentLock_;
  std::shared_ptr<const ProxyConfiguration> proxy_;
  mutable std::shared_mutex proxyLock_;
  std::shared_ptr<const SslConfiguration> ssl_;
  mutable std::shared_mutex sslLock_;
  std::atomic<bool> verbose_{false};
  mutable std::mutex stateLock_;
  State state_;
};

}  // namespace ombrix
