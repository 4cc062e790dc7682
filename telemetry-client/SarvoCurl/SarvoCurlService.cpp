/*
 * Turns requests into adapters that run on a shared transfer loop, and keeps the set of live ones.
 * sendRequest gathers the current settings, registers the adapter and starts it, or reports an
 * error if the service no longer accepts work. Each setting has its own lock, while stateLock_
 * guards the accepting flag together with the adapter set. Teardown closes the gate, cancels the
 * registered adapters and then stops the loop.
 */
#include "SarvoCurl/SarvoCurlService.h"

#include <curl/curl.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include <veloxa/logging/Logger.h>
#include <veloxa/logging/LoggerDB.h>

#include "networking/SarvoCurl/CABundle.h"
#include "networking/SarvoCurl/SarvoCurlRequestAdapter.h"

namespace ombrix {

using orsolo::sarvo::SarvoError;
using orsolo::sarvo::SarvoErrorCode;

namespace {
// Shared by all instances, so curl's global setup runs once per process however many services are
// created.
std::once_flag globalInitOnce;

// Returns null when no extra file is named. Otherwise the result holds the built-in bundle
// followed by the file's content; an unreadable or empty file adds nothing and is logged.
std::shared_ptr<const SslConfiguration> trustFor(const std::string& extraTrustFile) {
  if (extraTrustFile.empty()) return nullptr;
  std::ifstream in(extraTrustFile, std::ios::binary);
  std::string extra((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) extra.clear();
  auto config = std::make_shared<SslConfiguration>();
  config->caBundle = std::string(detail::getCABundle());
  if (!extra.empty()) {
    // Keeps the first line of the extra file from running into the last line of the bundle.
    config->caBundle += "\n";
    config->caBundle += extra;
  } else {
    VLOG_TO(veloxa::Logger(SarvoCurlService::getLogCategory()), ERR, "Can't read the extra trust file ",
            extraTrustFile, "; only the built-in roots are trusted");
  }
  return config;
}
}  // namespace

veloxa::LogCategory* SarvoCurlService::getLogCategory() {
  // Looked up and set to WARN on the first call only; later calls return the same pointer, so a
  // level changed afterwards stays.
  static veloxa::LogCategory* category = [] {
    auto* c = veloxa::LoggerDB::get().getCategory("ombrix.sarvocurlservice.verbose");
    if (c) c->setLevel(veloxa::LogLevel::WARN, false);
    return c;
  }();
  return category;
}

SarvoCurlService::SarvoCurlService(std::string_view accessToken,
                                   std::shared_ptr<veloxa::SequencedExecutor> defaultExecutor,
                                   const std::string& extraTrustFile)
    : defaultExecutor_(std::move(defaultExecutor)) {
  // The full header line is built once here. With an empty token the pointer stays null.
  if (!accessToken.empty()) {
    authorization_ = std::make_shared<const std::string>("Authorization: OAuth " + std::string(accessToken));
  }
  std::call_once(globalInitOnce, [] {
    auto* c = getLogCategory();
    if (c == nullptr) {
      VLOG_TO(veloxa::Logger(veloxa::LoggerDB::get().getCategory("")), FATAL,
              "Check failed: logCategory != nullptr");
    }
    curl_global_init(CURL_GLOBAL_ALL);
  });
  // Created after the global setup above, because its constructor already calls into curl.
  loop_ = std::make_shared<detail::CurlMultiPerformLoop>();
  ssl_ = trustFor(extraTrustFile);
  if (defaultExecutor_ == nullptr) {
    VLOG_TO(veloxa::Logger(getLogCategory()), FATAL, "Check failed: defaultExecutor_ != nullptr");
  }
}

SarvoCurlService::~SarvoCurlService() { teardown(); }

void SarvoCurlService::setUserAgent(const std::string& userAgent) {
  std::unique_lock<std::shared_mutex> lock(userAgentLock_);
  if (userAgent.empty()) {
    userAgent_.reset();
  } else {
    // The string is replaced, never edited, so anyone holding the earlier pointer still reads a
    // complete old value.
    userAgent_ = std::make_shared<const std::string>("User-Agent: " + userAgent);
  }
}

std::unique_ptr<orsolo::sarvo::SarvoRequestToken> SarvoCurlService::sendRequest(
    const orsolo::sarvo::SarvoRequest& request, std::shared_ptr<orsolo::sarvo::SarvoBodyProvider> body,
    std::unique_ptr<orsolo::sarvo::SarvoCallbacks> callbacks, std::shared_ptr<veloxa::SequencedExecutor> executor) {
  if (!executor) executor = defaultExecutor_;
  std::shared_ptr<detail::SarvoCurlRequestAdapter> adapter;
  {
    // All setting locks are held together while the adapter is built, so no setter can change a
    // value halfway through. The adapter gets only a weak reference to the service, whose set
    // holds the adapters strongly; a strong one would form a cycle.
    std::shared_lock<std::shared_mutex> a(authorizationLock_);
    std::shared_lock<std::shared_mutex> v(httpVersionLock_);
    std::shared_lock<std::shared_mutex> u(userAgentLock_);
    std::shared_lock<std::shared_mutex> p(proxyLock_);
    std::shared_lock<std::shared_mutex> s(sslLock_);
    adapter = std::make_shared<detail::SarvoCurlRequestAdapter>(
        request, authorization_, std::move(body), std::move(callbacks), executor, weak_from_this(),
        veloxa::Logger(getLogCategory()), httpVersion_, userAgent_, proxy_, ssl_, verbose_.load());
  }
  bool accepted;
  {
    // The flag is tested and the adapter inserted under one lock. Teardown changes both under the
    // same lock, so a request is either refused or registered before teardown takes the set.
    std::lock_guard<std::mutex> lock(stateLock_);
    accepted = state_.accepting;
    if (accepted) state_.adapters.insert(adapter);
  }
  if (accepted) {
    adapter->perform(loop_);
    return std::make_unique<detail::SarvoCurlRequestToken>(adapter);
  }
  auto refused = adapter->takeCallbacks();
  SarvoError disabled(SarvoErrorCode::FatalError, "", 0, "SarvoCurlService disabled");
  // With the default executor the error is delivered on the calling thread, before sendRequest
  // returns. Any other executor receives it as a task.
  if (executor == defaultExecutor_) {
    refused->onError(disabled, orsolo::sarvo::SarvoSummary());
  } else {
    executor->add([cb = std::move(refused), disabled]() mutable { cb->onError(disabled, orsolo::sarvo::SarvoSummary()); });
  }
  return std::make_unique<orsolo::sarvo::SarvoEmptyRequestToken>();
}

void SarvoCurlService::removeRequest(const std::shared_ptr<detail::SarvoCurlRequestAdapter>& adapter) {
  std::lock_guard<std::mutex> lock(stateLock_);
  // Erasing an adapter that is no longer in the set does nothing, as happens once teardown has
  // taken the set.
  state_.adapters.erase(adapter);
}

std::size_t SarvoCurlService::liveRequestCount() const {
  std::lock_guard<std::mutex> lock(stateLock_);
  return state_.adapters.size();
}

veloxa::SemiFuture<veloxa::Unit> SarvoCurlService::flush() const { return loop_->flush(); }

void SarvoCurlService::teardown() {
  std::unordered_set<std::shared_ptr<detail::SarvoCurlRequestAdapter>> adapters;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    state_.accepting = false;
    // Moved out so that cancel runs without stateLock_. If a cancellation led back to
    // removeRequest, holding that non-recursive mutex here would deadlock.
    adapters.swap(state_.adapters);
  }
  for (const auto& a : adapters) a->cancel();
  adapters.clear();
  // Runs after the cancellations; whatever the loop has not handled by then is failed by its own
  // teardown.
  loop_->teardown();
}

void SarvoCurlService::tokenInvalidated() {
  // New requests are refused before the header is dropped, so none can be started without it in
  // between. teardown also returns before authorizationLock_ is taken, so the two are not held
  // together.
  teardown();
  std::unique_lock<std::shared_mutex> lock(authorizationLock_);
  authorization_.reset();
}

}  // namespace ombrix
