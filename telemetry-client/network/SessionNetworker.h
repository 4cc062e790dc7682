#pragma once
// The per-session front end of the HTTP request stack: it composes the
// session's user agent, creates, tracks and starts requests on the session's
// HTTP client and takes part in the session scope's teardown.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <veloxa/futures/Future.h>
#include <veloxa/logging/LogWriter.h>

#include "SarvoCurl/SarvoCurl.h"
#include "network/NetworkRequestConfig.h"
#include "network/SimpleHttpRequest.h"
#include "toolcraft/deskmetrics/session/Session.h"

// The process-wide I/O thread pool holder that the analytics teardown clears.
// Nothing in this system creates a pool, so it stays empty.
class IOThreadPool {
 public:
  static std::shared_ptr<IOThreadPool> pool;
  static void destroySharedInstance() { pool.reset(); }
};

class SessionNetworker : public umz::session::SessionSingleton<SessionNetworker> {
 public:
  using Session = umz::session::Session;

  explicit SessionNetworker(const std::shared_ptr<Session>& session);
  ~SessionNetworker() override;

  static std::shared_ptr<SessionNetworker> makeInstance(const std::shared_ptr<Session>& session);

  std::shared_ptr<SimpleHttpRequest> newHttpRequestWithConfig(
      const std::string& name, std::unique_ptr<NetworkRequestConfig> config,
      const std::function<void(const std::shared_ptr<Session>&, const char*, unsigned long)>& onSuccess,
      const std::function<void(const std::shared_ptr<Session>&, const TError&)>& onError);
  // The response body, or an exception whose text is the error record's id.
  veloxa::Future<std::vector<char>> newFutureHttpRequestWithConfig(const std::string& name,
                                                                   std::unique_ptr<NetworkRequestConfig> config);
  void removeHttpRequest(const std::shared_ptr<SimpleHttpRequest>& request);

  // Cancels and forgets every tracked request.
  void stop();
  // Flushes the curl service (at most 3 s), then stops.
  void teardown() override;
  // Drops the session and the tracked requests without cancelling them.
  void releaseResources() override;
  void tokenInvalidated() override { stop(); }

  void refreshUserAgent();
  const std::string& userAgent() const { return userAgent_; }
  std::size_t requestCount() const;
  const std::shared_ptr<ombrix::SarvoCurl>& client() const { return client_; }

  static void shutdownSubsystems() { IOThreadPool::destroySharedInstance(); }

  // Opens the verbose network log at path (owner-only: the log carries
  // request details) and routes the curl service's verbose category to it.
  // Returns false (after an error line) when the file cannot be opened.
  static bool openVerboseLog(const std::string& path);
  static std::shared_ptr<veloxa::LogWriter> verboseLogWriter;

 private:
  std::shared_ptr<ombrix::SarvoCurl> client_;
  std::shared_ptr<Session> session_;
  std::unordered_map<std::shared_ptr<SimpleHttpRequest>, std::string> requests_;
  mutable std::mutex requestsMutex_;
  std::string userAgent_;
};
