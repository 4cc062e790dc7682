/*
 * Carries one request through its attempts. start() converts a copy of the configuration and sends
 * it with a callback object that collects the response and queues the outcome on the analytics
 * main queue. There finish() reports success, schedules another start() after a delay, or reports
 * the final error; after a report it takes the request out of the networker's table. cancel() may
 * come from another thread, so the token is guarded by a mutex and the cancelled flag is atomic.
 */
#include "network/SimpleHttpRequest.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <Logging/oqxlog.h>
#include <toolcraft/deskmetrics/async/Async.h>
#include <veloxa/hash/SpookyHashV2.h>

#include "network/SessionNetworker.h"

using orsolo::sarvo::SarvoError;
using orsolo::sarvo::SarvoErrorCode;

namespace {

oqxlog::Channel& channel() {
  static oqxlog::Channel c("SimpleHttpRequest");
  return c;
}
// Registered with the message function; nothing writes to it.
oqxlog::Channel& qvtChannel() {
  static oqxlog::Channel c("qvt");
  return c;
}
// The call during static initialisation is what creates the channel; the comma expression merely
// gives the constant its value.
[[maybe_unused]] const bool kQvtRegistered = (qvtChannel(), true);

constexpr char kServiceGone[] = "Request service is gone";
// Compared with the error's detail text in isFinal(), so it has to match the client's wording
// exactly. Otherwise a request to a closed client would be retried.
constexpr char kServiceDisabled[] = "SarvoCurlService disabled";

// Failures that another attempt cannot mend: the caller cancelled, or the
// client no longer accepts requests.
bool isFinal(const SarvoError& e) {
  if (e.errorCode == SarvoErrorCode::Cancel) return true;
  // A fatal error with another detail is not final and may still be retried.
  return e.errorCode == SarvoErrorCode::FatalError &&
         (e.analytics.detail == kServiceDisabled || e.analytics.detail == kServiceGone);
}

}  // namespace

namespace qv {
TResult _err(const char* format, ...) {
  TResult result;
  va_list args;
  va_start(args, format);
  // Formatting uses up an argument list, and two passes are needed: one on the copy to measure,
  // one on the original to write.
  va_list copy;
  va_copy(copy, args);
  int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A negative length means the format failed; the text then stays empty, but the id is still
  // made.
  if (length > 0) {
    // One byte more for the terminating NUL that vsnprintf writes; it is cut off again below.
    result.text.resize(std::size_t(length) + 1);
    std::vsnprintf(result.text.data(), result.text.size(), format, args);
    result.text.resize(std::size_t(length));
  }
  va_end(args);
  std::string_view f(format);
  veloxa::hash::SpookyHashV2 spooky;
  spooky.Init(0, 0);
  spooky.Update(f.data(), f.size());
  std::uint64_t h1 = 0, h2 = 0;
  spooky.Final(&h1, &h2);
  // At most eight digits, without leading zeros: a hash of 12345678901 gives "OQX45678901".
  result.id = "OQX" + std::to_string(h1 % 100000000ULL);
  return result;
}
}  // namespace qv

TError::TError(Error::Code code, qv::TResult result, const char* file, std::int32_t line)
    : Error(code, result.id, result.text, file, line), id(result.id), text(result.text) {}

// Collects the events of one attempt; every start() makes a new one, so body and status begin
// empty. The request is held weakly, which lets a dropped request be destroyed while its transfer
// runs. Each queued task holds it strongly, so it lives until that task is done.
class SimpleHttpRequest::Callbacks : public orsolo::sarvo::SarvoCallbacks {
 public:
  explicit Callbacks(std::weak_ptr<SimpleHttpRequest> request) : request_(std::move(request)) {}

  void onStarted(const orsolo::sarvo::SarvoRequest&) override {}

  void onUploadProgress(std::int64_t sent, std::int64_t) override {
    if (auto r = request_.lock()) {
      _dispatch_async([r, sent] { r->bytesUploaded_ = sent; }, __FILE__, __LINE__);
    } else {
      channel().log(oqxlog::Level::Warning, "Request deleted, ignoring upload progress");
    }
  }

  void onResponse(orsolo::sarvo::SarvoResponse&& response) override {
    if (overflowed_) return;
    status_ = response.statusCode();
    for (const auto& [name, value] : response.headers()) {
      // 14 is the length of "Content-Length"; the test spares other names the case-insensitive
      // comparison.
      if (name.size() != 14 || strcasecmp(name.c_str(), "Content-Length") != 0) continue;
      // Text that is not a number gives 0 and is ignored like a negative length.
      long long announced = std::atoll(value.c_str());
      if (announced <= 0) continue;
      // The announcement only pre-sizes the body; it is capped, since a peer
      // may announce anything.
      std::size_t wanted = std::min<std::size_t>(std::size_t(announced), kMaxBodyBytes);
      // An announced 1 GiB reserves 16 MiB; the real limit is enforced as the bytes arrive.
      if (body_.capacity() < wanted) body_.reserve(wanted);
    }
  }

  void onBody(std::unique_ptr<veloxa::IOBuf> chain) override {
    if (!chain || overflowed_) return;
    std::size_t length = chain->computeChainDataLength();
    if (length == 0) return;
    // Tested before the copy, so the body does not pass the limit: exactly 16777216 bytes are
    // accepted, one more ends the attempt.
    if (body_.size() + length > kMaxBodyBytes) {
      // From here on the other handlers return early. The cancel below may still bring an error
      // callback, and without the flag the attempt would be finished twice.
      overflowed_ = true;
      // Swapping frees the memory at once, whereas clear() would keep the capacity.
      std::vector<char>().swap(body_);
      auto r = request_.lock();
      if (!r) return;
      SarvoError error(SarvoErrorCode::TransientError, "SimpleHttpRequest", 0,
                       "Response body larger than " + std::to_string(kMaxBodyBytes) + " bytes");
      _dispatch_async(
          [r, error] {
            // Cancelled before finish(), which drops the token. The error counts as transient, so
            // an oversized GET is tried again.
            r->cancelAttempt();
            r->finish(std::vector<char>(), error);
          },
          __FILE__, __LINE__);
      return;
    }
    const veloxa::IOBuf* buf = chain.get();
    // The buffers form a ring, so the walk ends on coming back to the head.
    do {
      body_.insert(body_.end(), reinterpret_cast<const char*>(buf->data()),
                   reinterpret_cast<const char*>(buf->data()) + buf->length());
      buf = buf->next();
    } while (buf != chain.get());
  }

  void onEOM(orsolo::sarvo::SarvoSummary&&) override {
    if (overflowed_) return;
    auto r = request_.lock();
    if (!r) {
      channel().log(oqxlog::Level::Warning, "Request deleted, ignoring EOM");
      return;
    }
    // The page's body is discarded. The error is transient whatever the status, so a GET answered
    // with 404 is retried just like one answered with 503.
    if (status_ >= 400) {
      // An error page is not the answer the caller asked for.
      SarvoError error(SarvoErrorCode::TransientError, "HTTP", status_, "HTTP status " + std::to_string(status_));
      _dispatch_async([r, error] { r->finish(std::vector<char>(), error); }, __FILE__, __LINE__);
      return;
    }
    _dispatch_async([r, body = std::move(body_)]() mutable { r->finish(std::move(body), SarvoError()); }, __FILE__,
                    __LINE__);
  }

  void onError(const SarvoError& error, orsolo::sarvo::SarvoSummary&&) override {
    if (overflowed_) return;
    auto r = request_.lock();
    if (!r) {
      channel().log(oqxlog::Level::Warning, "Request deleted, ignoring error");
      return;
    }
    _dispatch_async([r, error] { r->finish(std::vector<char>(), error); }, __FILE__, __LINE__);
  }

  void onWillRetry(const SarvoError&, orsolo::sarvo::SarvoSummary&&) override {
    // The transport's own retry goes on with this same object, so a partial body left here would
    // run into the next one.
    body_.clear();
    status_ = 0;
  }

 private:
  std::weak_ptr<SimpleHttpRequest> request_;
  std::vector<char> body_;
  int status_ = 0;
  bool overflowed_ = false;
};

SimpleHttpRequest::SimpleHttpRequest(std::string name, std::weak_ptr<Session> session,
                                     std::unique_ptr<NetworkRequestConfig> config, std::string userAgent,
                                     SuccessCallback onSuccess, ErrorCallback onError)
    : name_(std::move(name)),
      session_(std::move(session)),
      config_(std::move(config)),
      userAgent_(std::move(userAgent)),
      onSuccess_(std::move(onSuccess)),
      onError_(std::move(onError)) {
  // The configuration must not be null.
  config_->setTag(name_);
}

SimpleHttpRequest::~SimpleHttpRequest() {
  // Dropping the last reference ends a transfer still in flight. No lock is needed, as nobody else
  // can hold the request now.
  if (token_) token_->cancel();
}

void SimpleHttpRequest::start(const std::shared_ptr<orsolo::sarvo::SarvoService>& service) {
  service_ = service;
  // A POST that is never retried makes exactly one attempt: its body moves
  // into that attempt's copy instead of being copied. Any other request
  // keeps its body for the attempts that may follow.
  bool onlyAttempt = config_->isPost && !config_->retryPost;
  std::vector<char> body;
  if (onlyAttempt) body.swap(config_->postData);
  // The conversion consumes what it gets, so it works on a copy and config_ remains for later
  // attempts.
  auto copy = std::make_unique<NetworkRequestConfig>(*config_);
  if (onlyAttempt) copy->postData = std::move(body);
  // A User-Agent set by the caller wins over the networker's.
  if (!copy->request.findHeader("User-Agent")) copy->addHeader("User-Agent", userAgent_);
  std::shared_ptr<SimpleHttpRequest> self = shared_from_this();
  std::optional<NetworkRequestConfig::SarvoRequestData> data;
  try {
    data.emplace(NetworkRequestConfig::convertToSarvoRequest(std::move(copy)));
  } catch (const std::invalid_argument& e) {
    // A rejected multipart name reaches the caller through the error callback instead of as an
    // exception from start().
    SarvoError error(SarvoErrorCode::InvalidRequest, "", 0, e.what());
    _dispatch_async([self, error] { self->finish(std::vector<char>(), error); }, __FILE__, __LINE__);
    return;
  }
  auto callbacks = std::make_unique<Callbacks>(self);
  std::shared_ptr<veloxa::SequencedExecutor> executor = dispatch_get_main_queue();
  auto token = service->sendRequest(data->request, data->body, std::move(callbacks), std::move(executor));
  std::lock_guard<std::mutex> lock(tokenMutex_);
  token_ = std::move(token);
}

void SimpleHttpRequest::cancelAttempt() {
  std::lock_guard<std::mutex> lock(tokenMutex_);
  // There is no token before the first send or between attempts, and then nothing happens.
  if (token_) token_->cancel();
}

void SimpleHttpRequest::removeFromNetworker(const std::shared_ptr<Session>& session) {
  try {
    session->get<SessionNetworker>().removeHttpRequest(shared_from_this());
  } catch (const ombrix::ScopeTornDown&) {
    // The session was torn down since it was found valid: its networker has
    // released every request it tracked, this one included.
  }
}

void SimpleHttpRequest::cancel() {
  // Set before anything else: a request waiting between attempts has no token, so this flag is
  // what stops its next send. Such a request ends without either callback; one in flight is
  // reported when the service returns the cancel error.
  cancelled_.store(true);
  cancelAttempt();
  auto session = session_.lock();
  if (session && session->isValid()) removeFromNetworker(session);
}

void SimpleHttpRequest::finish(std::vector<char> body, const SarvoError& error) {
  {
    // The attempt has ended: its token has nothing left to cancel, and a
    // late cancel must not reach a transfer that has since taken its place.
    std::lock_guard<std::mutex> lock(tokenMutex_);
    token_.reset();
  }
  std::shared_ptr<Session> session = session_.lock();
  // With the session gone neither callback runs.
  if (!session || !session->isValid()) {
    channel().log(oqxlog::Level::Warning, "Session is invalid, ignoring request finish: ", name_);
    return;
  }
  if (error.errorCode == SarvoErrorCode::None) {
    // The pointer is valid during the call only; a callback that keeps the bytes has to copy them.
    onSuccess_(session, body.data(), body.size());
  } else {
    std::string description = error.description();
    std::string text = "Request " + name_ + " errored: " + description;
    std::int32_t previous = retryCount_;
    retryCount_ = previous + 1;
    // previous is the number of earlier failures: 0 leads to a pause of 1 s, 1 to a pause of 5 s,
    // and 2 ends the request, which makes three attempts at most. A POST needs retryPost to be
    // repeated at all.
    bool allowed = !isFinal(error) && (!config_->isPost || config_->retryPost) && previous < 2;
    if (allowed) {
      channel().log(oqxlog::Level::Warning, text);
      std::int64_t delay = 0;
      if (retryCount_ == 1) {
        channel().log(oqxlog::Level::Info, "First retry, trying again in 1 second.");
        delay = 1000000;
      } else {
        channel().log(oqxlog::Level::Info, "Second retry, trying again in 5 seconds.");
        delay = 5000000;
      }
      auto self = shared_from_this();
      _dispatch_after(
          delay,
          [self, session] {
            if (!session->isValid() || self->cancelled_.load()) return;
            if (auto service = self->service_.lock()) {
              self->start(service);
            } else {
              // Nothing left to send through: end the request instead of
              // waiting for ever.
              self->retryCount_ = 2;
              self->finish(std::vector<char>(), SarvoError(SarvoErrorCode::FatalError, "", 0, kServiceGone));
            }
          },
          __FILE__, __LINE__);
      return;
    }
    // The id is hashed from this format, so rewording it changes the id of every request error.
    TError record(Error::HttpRequest, qv::_err("Request %1$s errored: %2$s", name_.c_str(), description.c_str()),
                  __FILE__, __LINE__);
    onError_(session, std::move(record));
  }
  // A scheduled retry has returned above, so the request stays tracked between attempts.
  removeFromNetworker(session);
}
