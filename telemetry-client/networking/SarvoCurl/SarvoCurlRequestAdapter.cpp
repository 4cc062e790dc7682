#include "networking/SarvoCurl/SarvoCurlRequestAdapter.h"

#include <cstring>
#include <functional>

#include <veloxa/executors/InlineExecutor.h>

#include "networking/SarvoCurl/CABundle.h"

namespace ombrix::detail {

using orsolo::sarvo::SarvoError;
using orsolo::sarvo::SarvoErrorCode;

namespace {

size_t headerTrampoline(char* data, size_t size, size_t count, void* user) {
  return static_cast<SarvoCurlRequestAdapter*>(user)->headerCallback(data, size * count);
}
size_t writeTrampoline(char* data, size_t size, size_t count, void* user) {
  return static_cast<SarvoCurlRequestAdapter*>(user)->writeCallback(data, size * count);
}
size_t readTrampoline(char* data, size_t size, size_t count, void* user) {
  return static_cast<SarvoCurlRequestAdapter*>(user)->readCallback(data, size * count);
}
int progressTrampoline(void* user, curl_off_t, curl_off_t, curl_off_t ulTotal, curl_off_t ulNow) {
  return static_cast<SarvoCurlRequestAdapter*>(user)->transferInfoCallback(ulNow, ulTotal);
}
int debugTrampoline(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  static_cast<SarvoCurlRequestAdapter*>(user)->debugCallback(type, data, size);
  return 0;
}

std::string makeLogTag(const std::string& url, const void* body) {
  const std::uint64_t k = 0x9ddfea08eb382d69ULL;
  std::uint64_t h1 = std::hash<std::string>()(url);
  std::uint64_t h2 = reinterpret_cast<std::uintptr_t>(body);
  std::uint64_t a = (h2 ^ h1) * k;
  a ^= a >> 47;
  std::uint64_t b = (h1 ^ a) * k;
  b ^= b >> 47;
  b *= k;
  static const char* hex = "0123456789abcdef";
  std::string tag = "[";
  for (int i = 0; i < 8; ++i) {
    auto byte = std::uint8_t(b >> (8 * i));
    tag += hex[byte >> 4];
    tag += hex[byte & 15];
  }
  tag += "] ";
  return tag;
}

}  // namespace

std::string SarvoCurlError::toString() const {
  std::string s = "curl (" + std::to_string(int(code)) + "): " + curl_easy_strerror(code);
  if (text[0] != '\0') {
    s += ": ";
    s += text;
  }
  return s;
}

SarvoError SarvoCurlError::makeSarvoError(SarvoErrorCode errorCode, std::string message) const {
  std::string detail = std::move(message);
  if (!detail.empty()) detail += ": ";
  detail += curl_easy_strerror(code);
  if (text[0] != '\0') {
    detail += ": ";
    detail += text;
  }
  return SarvoError(errorCode, "CURLcode", long(code), detail);
}

const orsolo::sarvo::SarvoHeaderNameSet& mergeableHeaderNames() {
  static const auto* names =
      new orsolo::sarvo::SarvoHeaderNameSet{"Set-Cookie", "Transfer-Encoding", "Vary", "X-QV-Stats-Contexts"};
  return *names;
}

SarvoCurlRequestAdapter::SarvoCurlRequestAdapter(
    const orsolo::sarvo::SarvoRequest& request, std::shared_ptr<const std::string> authorization,
    std::shared_ptr<orsolo::sarvo::SarvoBodyProvider> body, std::unique_ptr<orsolo::sarvo::SarvoCallbacks> callbacks,
    std::shared_ptr<veloxa::SequencedExecutor> executor, std::weak_ptr<SarvoCurlService> service,
    veloxa::Logger logger, std::optional<HttpVersion> httpVersion, std::shared_ptr<const std::string> userAgent,
    std::shared_ptr<const ProxyConfiguration> proxy, std::shared_ptr<const SslConfiguration> ssl, bool statistics)
    : logger_(logger),
      request_(request),
      authorization_(std::move(authorization)),
      callbacks_(std::move(callbacks)),
      bodyProvider_(std::move(body)),
      executor_(std::move(executor)),
      service_(std::move(service)),
      httpVersion_(httpVersion),
      userAgent_(std::move(userAgent)),
      proxy_(std::move(proxy)),
      ssl_(std::move(ssl)),
      statistics_(statistics),
      onCancel_([] {}) {
  logTag_ = makeLogTag(request_.url(), bodyProvider_.get());
}

SarvoCurlRequestAdapter::~SarvoCurlRequestAdapter() {
  if (easy_) curl_easy_cleanup(easy_);
}

void SarvoCurlRequestAdapter::perform(const std::shared_ptr<CurlMultiPerformLoop>& loop) {
  if (easy_ != nullptr) {
    sendError(SarvoError(SarvoErrorCode::InvalidRequest, "", 0, "Attempting to reuse a request, aborting."));
    return;
  }
  if (request_.url().empty()) {
    sendError(SarvoError(SarvoErrorCode::InvalidRequest, "", 0, "Starting a download without a url set."));
    return;
  }
  easy_ = curl_easy_init();
  if (easy_ == nullptr) {
    VLOG_TO(logger_, ERR, logTag_, "Failed to init easy handle.");
    sendError(SarvoError(SarvoErrorCode::TransientError, "", 0, "Failed to init easy handle."));
    return;
  }
  CURL* h = easy_;
  if (logger_.getCategory()->logCheck(veloxa::LogLevel::DBG)) {
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, debugTrampoline);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    VLOG_TO(logger_, DBG, logTag_, "Starting request ", request_.url());
  }
  if (httpVersion_) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(*httpVersion_));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, curlResult_.text);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 4L);
  auto connectMs = request_.connectionTimeout().count();
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(connectMs == 0 ? 60000 : connectMs));
  if (request_.requestTimeout().count() != 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(request_.requestTimeout().count()));
  }
  if (request_.method() == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (bodyProvider_) {
      headers_.append("Transfer-Encoding: chunked");
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
    }
  } else if (request_.method() == "DELETE") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
  }
  for (const auto& [name, value] : request_.headers()) headers_.append(name + ": " + value);
  if (authorization_ && !request_.findHeader("Authorization")) headers_.append(*authorization_);
  if (userAgent_) headers_.append(*userAgent_);
  headers_.append("X-QV-Server-Cluster: True");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());
  curl_easy_setopt(h, CURLOPT_URL, request_.url().c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy_ ? proxy_->url.c_str() : "");
  curl_blob blob{};
  if (ssl_ && !ssl_->caBundle.empty()) {
    blob.data = const_cast<char*>(ssl_->caBundle.data());
    blob.len = ssl_->caBundle.size();
  } else {
    auto bundle = getCABundle();
    blob.data = const_cast<char*>(bundle.data());
    blob.len = bundle.size();
  }
  blob.flags = CURL_BLOB_NOCOPY;
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 0L);
  curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progressTrampoline);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
  if (bodyProvider_) {
    curl_easy_setopt(h, CURLOPT_READFUNCTION, readTrampoline);
    curl_easy_setopt(h, CURLOPT_READDATA, this);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 262144L);
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, headerTrampoline);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeTrampoline);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  {
    std::lock_guard<std::mutex> lock(cancelLock_);
    onCancel_ = [weakLoop = std::weak_ptr<CurlMultiPerformLoop>(loop), h] {
      if (auto l = weakLoop.lock()) l->cancel(h);
    };
  }
  auto self = shared_from_this();
  executor_->add([self] { self->callbacks_->onStarted(self->request_); });
  loop->perform(h)
      .via(veloxa::Executor::KeepAlive<>(executor_.get()))
      .thenValue([self](CURLcode code) { self->finish(code); });
}

void SarvoCurlRequestAdapter::cancel() {
  std::lock_guard<std::mutex> lock(cancelLock_);
  cancelRequested_.store(true, std::memory_order_relaxed);
  onCancel_();
}

void SarvoCurlRequestAdapter::sendError(SarvoError&& error) {
  auto self = shared_from_this();
  executor_->add([self, error = std::move(error)] {
    if (self->callbacks_) self->callbacks_->onError(error, self->makeSummary(false));
    if (auto service = self->service_.lock()) service->removeRequest(self);
  });
}

orsolo::sarvo::SarvoSummary SarvoCurlRequestAdapter::makeSummary(std::optional<bool>) const {
  orsolo::sarvo::SarvoSummary summary;
  summary.transportName = "Curl";
  return summary;
}

void SarvoCurlRequestAdapter::finish(CURLcode code) {
  auto summary = makeSummary(std::nullopt);
  if (easy_) {
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
  }
  curlResult_.code = code;
  bool bodyError = bodyStream_ && bodyStream_->ended() && bodyStream_->error().errorCode != SarvoErrorCode::None;
  if (code == CURLE_ABORTED_BY_CALLBACK && !(bodyError && !cancelRequested_.load())) {
    VLOG_TO(logger_, INFO, logTag_, "Request cancelled by caller");
    callbacks_->onError(SarvoError(SarvoErrorCode::Cancel, "", 0, ""), std::move(summary));
  } else if (code != CURLE_OK && bodyError) {
    VLOG_TO(logger_, ERR, logTag_, "Request failed from body stream: ", bodyStream_->error().description());
    callbacks_->onError(bodyStream_->error(), std::move(summary));
  } else if (code != CURLE_OK) {
    VLOG_TO(logger_, ERR, logTag_, " Request failed from curl: ", curlResult_.toString());
    callbacks_->onError(curlResult_.makeSarvoError(SarvoErrorCode::TransientError, ""), std::move(summary));
  } else {
    VLOG_TO(logger_, INFO, logTag_, "Request completed successfully");
    callbacks_->onEOM(std::move(summary));
  }
  if (auto service = service_.lock()) service->removeRequest(shared_from_this());
}

std::size_t SarvoCurlRequestAdapter::headerCallback(const char* data, std::size_t size) {
  if (!(size == 2 && data[0] == '\r' && data[1] == '\n')) {
    ++headerLineCount_;
    return size;
  }
  long status = 0;
  if (curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return std::size_t(0xFFFFFFFFu);
  std::vector<std::pair<std::string, std::string>> headers;
  headers.reserve(headerLineCount_ > 0 ? headerLineCount_ - 1 : 0);
  headerLineCount_ = 0;
  curl_header* prev = nullptr;
  while (curl_header* hd = curl_easy_nextheader(easy_, CURLH_HEADER, -1, prev)) {
    headers.emplace_back(hd->name, hd->value);
    prev = hd;
  }
  orsolo::sarvo::SarvoResponse response(std::uint16_t(status), headers, mergeableHeaderNames());
  auto self = shared_from_this();
  executor_->add([self, response = std::move(response)]() mutable { self->callbacks_->onResponse(std::move(response)); });
  return size;
}

std::size_t SarvoCurlRequestAdapter::writeCallback(const char* data, std::size_t size) {
  if (size == 0) return 0;
  auto buf = veloxa::IOBuf::create(size);
  std::memcpy(buf->writableData(), data, size);
  buf->append(size);
  auto self = shared_from_this();
  executor_->add([self, buf = std::move(buf)]() mutable { self->callbacks_->onBody(std::move(buf)); });
  return size;
}

std::size_t SarvoCurlRequestAdapter::readCallback(char* data, std::size_t size) {
  if (!bodyStream_) {
    bodyStream_ = std::make_shared<SarvoCurlBodyStream>();
    bodyProvider_->beginStream(bodyStream_);
  }
  auto* out = reinterpret_cast<std::uint8_t*>(data);
  if (bodyStream_->ended()) {
    if (bodyStream_->error().errorCode != SarvoErrorCode::None) {
      VLOG_TO(logger_, DBG, logTag_, "Error in read callback: ", bodyStream_->error().description());
      return CURL_READFUNC_ABORT;
    }
    if (bodyStream_->queuedBytes() == 0) {
      VLOG_TO(logger_, DBG, logTag_, "Upload finished");
      return 0;
    }
  }
  std::size_t n = bodyStream_->readBytes(out, size);
  if (n != 0) return n;
  if (bodyStream_->ended()) {
    n = bodyStream_->readBytes(out, size);
    if (n != 0) return n;
    // Ended with nothing left: finish the upload now rather than pausing.
    if (bodyStream_->error().errorCode != SarvoErrorCode::None) return CURL_READFUNC_ABORT;
    return 0;
  }
  VLOG_TO(logger_, DBG, logTag_, "Pausing transfer so body provider can generate more bytes");
  paused_ = true;
  return CURL_READFUNC_PAUSE;
}

int SarvoCurlRequestAdapter::transferInfoCallback(curl_off_t ulNow, curl_off_t ulTotal) {
  if (ulNow > 0 && std::uint64_t(ulNow) > highestUpload_) {
    highestUpload_ = std::uint64_t(ulNow);
    std::int64_t total = bodyStream_ ? std::int64_t(bodyStream_->reportedLength()) : std::int64_t(ulTotal);
    auto self = shared_from_this();
    executor_->add([self, now = std::int64_t(ulNow), total] { self->callbacks_->onUploadProgress(now, total); });
  }
  if (!bodyStream_) return 0;
  if (bodyStream_->ended() && bodyStream_->error().errorCode != SarvoErrorCode::None) {
    VLOG_TO(logger_, DBG, logTag_, "Ending transfer because body provider had an error.");
    return 1;
  }
  // A paused upload also resumes when the provider has ended the body with
  // nothing queued, so the read callback can finish it.
  if (bodyStream_->queuedBytes() == 0 && !(paused_ && bodyStream_->ended())) return 0;
  VLOG_TO(logger_, DBG, logTag_, "Resuming transfer because body provider has more bytes.");
  paused_ = false;
  curl_easy_pause(easy_, CURLPAUSE_CONT);
  return 0;
}

int SarvoCurlRequestAdapter::debugCallback(curl_infotype type, const char* data, std::size_t size) {
  if (type == CURLINFO_HEADER_OUT) {
    VLOG_TO(logger_, DBG, logTag_, "=> Send header");
  } else if (type == CURLINFO_TEXT && size > 0) {
    VLOG_TO(logger_, DBG, logTag_, "== Info: ", std::string(data, size - 1));
  }
  return 0;
}

}  // namespace ombrix::detail
