/*
 * Declares the object that stands between a request's callbacks and libcurl, with helpers for curl
 * errors, header lists and cancellation. perform is handed a multi loop, finish takes a CURLcode,
 * and the methods named after curl's hooks take the bytes or progress counts in between. The
 * adapter is shared, while the token given out for cancelling refers to it only weakly.
 */
#pragma once
// Carries one request over one curl easy handle: request to curl options,
// curl's callbacks to the request's callbacks (always on the request's
// executor), and the transfer's end to onEOM or onError.
#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <veloxa/Function.h>
#include <veloxa/logging/Logger.h>

#include "Sarvo/SarvoService.h"
#include "SarvoCurl/CurlMultiPerformLoop.h"
#include "SarvoCurl/SarvoCurlService.h"
#include "networking/SarvoCurl/SarvoCurlBodyStream.h"

namespace ombrix::detail {

struct SarvoCurlError {
  CURLcode code = CURLE_OK;
  // Sized by CURL_ERROR_SIZE, the space libcurl requires of an error buffer; zero-filled, so it
  // reads as an empty string until something is written.
  char text[CURL_ERROR_SIZE] = {};
  std::string toString() const;
  orsolo::sarvo::SarvoError makeSarvoError(orsolo::sarvo::SarvoErrorCode code, std::string message) const;
};

// Sole owner of a curl_slist. Copying is deleted because two owners would free the same list
// twice.
class SarvoCurlHeaders {
 public:
  SarvoCurlHeaders() = default;
  ~SarvoCurlHeaders() { if (list_) curl_slist_free_all(list_); }
  SarvoCurlHeaders(const SarvoCurlHeaders&) = delete;
  SarvoCurlHeaders& operator=(const SarvoCurlHeaders&) = delete;
  // curl_slist_append copies the text, so line may be a temporary. The head is stored again
  // because the first append to a null list creates it.
  void append(const std::string& line) { list_ = curl_slist_append(list_, line.c_str()); }
  void reset() {
    if (list_) curl_slist_free_all(list_);
    // Nulling the pointer keeps the destructor from freeing the list again and lets append start a
    // new one.
    list_ = nullptr;
  }
  // Lends the list without giving up ownership; the pointer dangles after reset or destruction.
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

const orsolo::sarvo::SarvoHeaderNameSet& mergeableHeaderNames();

// Must be owned by a shared_ptr before shared_from_this or weak_from_this can yield a usable
// pointer.
class SarvoCurlRequestAdapter : public std::enable_shared_from_this<SarvoCurlRequestAdapter> {
 public:
  SarvoCurlRequestAdapter(const orsolo::sarvo::SarvoRequest& request, std::shared_ptr<const std::string> authorization,
                          std::shared_ptr<orsolo::sarvo::SarvoBodyProvider> body,
                          std::unique_ptr<orsolo::sarvo::SarvoCallbacks> callbacks,
                          std::shared_ptr<veloxa::SequencedExecutor> executor, std::weak_ptr<SarvoCurlService> service,
                          veloxa::Logger logger, std::optional<HttpVersion> httpVersion,
                          std::shared_ptr<const std::string> userAgent,
                          std::shared_ptr<const ProxyConfiguration> proxy, std::shared_ptr<const SslConfiguration> ssl,
                          bool statistics);
  ~SarvoCurlRequestAdapter();

  void perform(const std::shared_ptr<CurlMultiPerformLoop>& loop);
  void cancel();
  void sendError(orsolo::sarvo::SarvoError&& error);
  void finish(CURLcode code);
  orsolo::sarvo::SarvoSummary makeSummary(std::optional<bool> withStats) const;
  // Moves ownership out, leaving callbacks_ null, so a second call returns null.
  std::unique_ptr<orsolo::sarvo::SarvoCallbacks> takeCallbacks() { return std::move(callbacks_); }
  const std::string& logTag() const { return logTag_; }

  std::size_t headerCallback(const char* data, std::size_t size);
  // curl takes a return value other than the size offered as a failed write and ends the transfer,
  // barring its special pause code.
  std::size_t writeCallback(const char* data, std::size_t size);
  std::size_t readCallback(char* data, std::size_t size);
  int transferInfoCallback(curl_off_t ulNow, curl_off_t ulTotal);
  int debugCallback(curl_infotype type, const char* data, std::size_t size);

 private:
  bool buildMimeBody(const orsolo::sarvo::SarvoMultipartBodyProvider& body);
  // The proxy and TLS settings; false when the request was refused (its
  // error is sent).
  bool applyProxy();
  bool applyTls();
  void addStatistics(orsolo::sarvo::SarvoSummary& summary) const;

  veloxa::Logger logger_;
  orsolo::sarvo::SarvoRequest request_;
  std::shared_ptr<const std::string> authorization_;
  std::string logTag_;
  std::unique_ptr<orsolo::sarvo::SarvoCallbacks> callbacks_;
  std::shared_ptr<orsolo::sarvo::SarvoBodyProvider> bodyProvider_;
  std::shared_ptr<SarvoCurlBodyStream> bodyStream_;
  std::shared_ptr<veloxa::SequencedExecutor> executor_;
  // Weak, so a pending request doesn't keep the service alive; lock it and check the result before
  // use.
  std::weak_ptr<SarvoCurlService> service_;
  std::optional<HttpVersion> httpVersion_;
  std::shared_ptr<const std::string> userAgent_;
  std::shared_ptr<const ProxyConfiguration> proxy_;
  std::shared_ptr<const SslConfiguration> ssl_;
  bool statistics_;
  veloxa::Function<void()> onCancel_;
  std::mutex cancelLock_;
  std::size_t headerLineCount_ = 0;
  std::uint64_t highestUpload_ = 0;
  // Raw curl handles: destroying these members releases nothing, so they need explicit cleanup.
  CURL* easy_ = nullptr;
  curl_mime* mime_ = nullptr;
  bool paused_ = false;
  std::atomic<bool> cancelRequested_{false};
  // Destroyed only after the adapter's destructor body has run, so the list is still valid there.
  SarvoCurlHeaders headers_;
  SarvoCurlError curlResult_;
};

class SarvoCurlRequestToken : public orsolo::sarvo::SarvoRequestToken {
 public:
  explicit SarvoCurlRequestToken(std::weak_ptr<SarvoCurlRequestAdapter> adapter) : adapter_(std::move(adapter)) {}
  void cancel() override {
    // lock() keeps the adapter alive for the length of the call; once it is gone, cancelling does
    // nothing.
    if (auto a = adapter_.lock()) a->cancel();
  }
  // Priority changes are accepted and ignored.
  void changeHttpPriority(std::uint8_t, bool) override {}

 private:
  std::weak_ptr<SarvoCurlRequestAdapter> adapter_;
};

}  // namespace ombrix::detail
