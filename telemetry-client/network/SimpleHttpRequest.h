#pragma once
// One HTTP exchange of the analytics client from start to its single final
// report: built from its configuration, sent through a request service,
// retried after fixed delays where allowed, then exactly one of its two
// callbacks runs (the body, or an error record).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <toolcraft/deskmetrics/core/Error.h>

#include "Sarvo/SarvoService.h"
#include "network/NetworkRequestConfig.h"
#include "toolcraft/deskmetrics/session/Session.h"

namespace qv {
struct TResult {
  std::string id;
  std::string text;
};
// printf-style text (positional forms allowed) and an id "OQX<digits>" made
// from the format alone, so every record of one format shares its id.
TResult _err(const char* format, ...) __attribute__((format(printf, 1, 2)));
}  // namespace qv

// The error record handed to a request's failure callback; its
// errorMessage() is the id.
class TError : public Error {
 public:
  TError(Error::Code code, qv::TResult result, const char* file, std::int32_t line);
  std::string id;
  std::string text;
};

class SimpleHttpRequest : public std::enable_shared_from_this<SimpleHttpRequest> {
 public:
  using Session = umz::session::Session;
  using SuccessCallback = std::function<void(const std::shared_ptr<Session>&, const char*, unsigned long)>;
  using ErrorCallback = std::function<void(const std::shared_ptr<Session>&, TError)>;

  // A response body may not grow beyond this many bytes.
  static constexpr std::size_t kMaxBodyBytes = std::size_t(16) << 20;

  class Callbacks;

  SimpleHttpRequest(std::string name, std::weak_ptr<Session> session, std::unique_ptr<NetworkRequestConfig> config,
                    std::string userAgent, SuccessCallback onSuccess, ErrorCallback onError);
  virtual ~SimpleHttpRequest();

  // Sends one attempt through the service; callbacks come back on the
  // analytics main queue.
  void start(const std::shared_ptr<orsolo::sarvo::SarvoService>& service);
  // Cancels the attempt in flight and forgets the request in the networker.
  void cancel();
  // Decides the outcome of one attempt (on the analytics main queue).
  void finish(std::vector<char> body, const orsolo::sarvo::SarvoError& error);

  const std::string& name() const { return name_; }
  std::int64_t bytesUploaded() const { return bytesUploaded_; }
  std::int32_t retryCount() const { return retryCount_; }

 private:
  void cancelAttempt();
  void removeFromNetworker(const std::shared_ptr<Session>& session);

  std::string name_;
  std::weak_ptr<Session> session_;
  std::weak_ptr<orsolo::sarvo::SarvoService> service_;
  std::unique_ptr<NetworkRequestConfig> config_;
  // The token is replaced by retries on the main queue while a networker
  // stop may cancel it from another thread.
  std::mutex tokenMutex_;
  std::unique_ptr<orsolo::sarvo::SarvoRequestToken> token_;
  std::string userAgent_;
  std::int64_t bytesUploaded_ = 0;
  std::int32_t retryCount_ = 0;
  // Set by cancel(): a retry that is still waiting will not be sent.
  std::atomic<bool> cancelled_{false};
  SuccessCallback onSuccess_;
  ErrorCallback onError_;
};
