#pragma once
// The bottom request layer: one curl request adapter per request, every
// transfer on the service's own multi-perform loop thread.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>

#include <veloxa/logging/LogCategory.h>

#include "Sarvo/SarvoService.h"
#include "SarvoCurl/CurlMultiPerformLoop.h"

namespace ombrix {

namespace detail {
class SarvoCurlRequestAdapter;
}

enum class HttpVersion : long {};

// A proxy for the transfers. An "https://" proxy's certificate is verified
// against the trust file (or the platform's own store); settings that switch
// proxy verification off are deliberately absent, so an "http://" proxy is
// refused.
struct ProxyConfiguration {
  std::string url;
  // PEM file of the authorities trusted for an "https://" proxy; it must exist
  // unless the platform's own store is used.
  std::filesystem::path caBundlePath;
  bool useNativeCa = false;
};

// The trust anchors and the client certificate of the transfers. Settings
// that switch peer verification off are deliberately absent.
struct SslConfiguration {
  // PEM text; empty: the built-in roots.
  std::string caBundle;
  // None, PEM text (the certificate followed by its private key, which must
  // not be encrypted), or the path of such a PEM file. Not used with the
  // platform's own store.
  std::variant<std::monostate, std::string, std::filesystem::path> clientCertificate;
  // The platform's own trust store for the server's certificate, in place of
  // the built-in roots (a bundle above is still trusted beside it). On Linux:
  // the distribution's store, as libcurl finds it by default.
  bool useNativeCa = false;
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
