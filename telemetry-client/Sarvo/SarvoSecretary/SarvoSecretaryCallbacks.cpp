/*
 * Follows a request from submission to its end, writing each step into the current attempt's
 * record. Each callback updates that record, hands the call on to the caller and, if there are
 * observers, publishes an immutable copy of the record or a small chunk event. The caller is
 * always told before the observers. When an attempt ends, statistics go into the summary before
 * anyone receives it. A retry closes the current record and puts a new one in its place, which
 * keeps the request's identity and first error.
 */
#include "Sarvo/SarvoSecretary/SarvoSecretaryCallbacks.h"

#include <algorithm>

namespace orsolo::sarvo {

namespace {
using Clock = std::chrono::steady_clock;

// A function-local static, so the reference given to each response stays valid for as long as
// requests run.
const SarvoHeaderNameSet& noMergeableHeaders() {
  static const SarvoHeaderNameSet empty;
  return empty;
}
}  // namespace

// Timeline points start at tsAdded, so a stage that never happens reads as zero time after
// submission and not as the clock's epoch. The sent request and the response begin blank until
// their callbacks arrive.
SarvoSecretaryCallbacks::SarvoRequestInfo::SarvoRequestInfo(std::int64_t requestId, const SarvoRequest& request,
                                                            SteadyTime tsAdded, SteadyTime tsAttemptAdded,
                                                            std::string errorDomain, std::int64_t errorCode,
                                                            std::string bodyProviderName)
    : requestId_(requestId),
      submitted(request),
      sent("", ""),
      response(0, {}, noMergeableHeaders()),
      tsAdded_(tsAdded),
      tsAttemptAdded(tsAttemptAdded),
      tsStarted_(tsAdded),
      tsFirstUploadProgress(tsAdded),
      tsLastUploadProgress(tsAdded),
      tsResponse_(tsAdded),
      tsFirstBody(tsAdded),
      tsLastBody(tsAdded),
      tsFinished(tsAdded),
      tsWillRetry_(),
      errorDomain(std::move(errorDomain)),
      errorCode(errorCode),
      bodyProviderName(std::move(bodyProviderName)) {}

// Copies the fields as they stand, so callers must update the record first; later changes don't
// reach the stored statistics.
void SarvoSecretaryCallbacks::SarvoRequestInfo::addLayerInfo(SarvoSummary& target) const {
  SarvoRequestStats stats;
  stats.requestId = requestId();
  stats.tsAdded = tsAdded_;
  stats.tsAttemptAdded = tsAttemptAdded;
  stats.tsStarted = tsStarted_;
  stats.tsFirstUploadProgress = tsFirstUploadProgress;
  stats.tsLastUploadProgress = tsLastUploadProgress;
  stats.tsResponse = tsResponse_;
  stats.tsFirstBody = tsFirstBody;
  stats.tsLastBody = tsLastBody;
  stats.tsFinished = tsFinished;
  stats.attempts = attempts();
  stats.bytesSent = bytesSent;
  stats.bytesReceived = bytesReceived;
  // The request's first boolean option: always set in this system.
  stats.requestFlag = true;
  stats.errorDomain = errorDomain;
  stats.errorCode = errorCode;
  stats.bodyProviderName = bodyProviderName;
  target.layeredInfo.addLayeredInfo(std::move(stats));
}

SarvoSecretaryCallbacks::SarvoSecretaryCallbacks(std::int64_t requestId, const SarvoRequest& request,
                                                 std::unique_ptr<SarvoCallbacks> callbacks,
                                                 std::shared_ptr<SarvoObservers> observers,
                                                 std::string bodyProviderName)
    : SarvoForwardingRequestCallbacks(std::shared_ptr<SarvoCallbacks>(std::move(callbacks))),
      observers_(std::move(observers)) {
  // One clock reading serves both times, so the first attempt shows no gap between being added and
  // being attempted.
  SteadyTime now = Clock::now();
  requestInfo_ = std::make_shared<SarvoRequestInfo>(requestId, request, now, now, "", EMPTY_ERROR_CODE,
                                                    std::move(bodyProviderName));
  // The snapshot copies the whole record, so it is made only when someone listens.
  if (observed()) {
    std::shared_ptr<const SarvoRequestAdded> event = snapshot();
    // The lambda captures the shared pointer by value, which keeps the event alive for as long as
    // the publisher or an observer holds it.
    observers_->publish([event](SarvoObserver& o) { o.onRequestAdded(event); });
  }
}

void SarvoSecretaryCallbacks::onStarted(const SarvoRequest& request) {
  SarvoForwardingRequestCallbacks::onStarted(request);
  // Replaces the blank request; from here on the attempt number comes from the request really
  // sent.
  requestInfo_->sent = request;
  requestInfo_->tsStarted_ = Clock::now();
  if (observed()) {
    std::shared_ptr<const SarvoRequestStarted> event = snapshot();
    observers_->publish([event](SarvoObserver& o) { o.onRequestStarted(event); });
  }
}

void SarvoSecretaryCallbacks::onUploadProgress(std::int64_t sent, std::int64_t total) {
  SarvoForwardingRequestCallbacks::onUploadProgress(sent, total);
  SteadyTime now = Clock::now();
  SarvoRequestInfo& info = *requestInfo_;
  // A chunk runs from the previous report, or from the start for the first one. Started at 10 with
  // reports at 14 and 20, the chunks are 10 to 14 and 14 to 20. Read this before
  // tsLastUploadProgress is overwritten below.
  SteadyTime chunkStart = std::max(info.tsStarted_, info.tsLastUploadProgress);
  // The sent argument is a running total: reports of 1000 and then 2500 give chunks of 1000 and
  // 1500.
  std::int64_t chunkSize = sent - info.bytesSent;
  info.uploadChunkCount += 1;
  info.tsLastUploadProgress = now;
  // Has to come before bytesSent is updated, since a zero there marks the first report.
  if (info.bytesSent == 0) info.tsFirstUploadProgress = now;
  info.bytesSent = sent;
  if (observed()) {
    // The snapshot is taken after the count went up, so the first chunk has sequence number 1.
    std::shared_ptr<const SarvoRequestUploadProgress> event =
        std::make_shared<const UploadProgress>(snapshot(), chunkStart, now, chunkSize);
    observers_->publish([event](SarvoObserver& o) { o.onRequestUploadProgress(event); });
  }
}

void SarvoSecretaryCallbacks::onResponse(SarvoResponse&& response) {
  // Copied before the move below hands the response to the caller.
  requestInfo_->response = response;
  SarvoForwardingRequestCallbacks::onResponse(std::move(response));
  // Taken after the caller's callback returns, so the caller's own handling time counts as part of
  // the wait for the response.
  requestInfo_->tsResponse_ = Clock::now();
  if (observed()) {
    std::shared_ptr<const SarvoRequestResponse> event = snapshot();
    observers_->publish([event](SarvoObserver& o) { o.onRequestResponse(event); });
  }
}

void SarvoSecretaryCallbacks::onBody(std::unique_ptr<veloxa::IOBuf> body) {
  SteadyTime now = Clock::now();
  SarvoRequestInfo& info = *requestInfo_;
  SteadyTime chunkStart = std::max(info.tsResponse_, info.tsLastBody);
  // Measure the whole buffer chain now, as the body is moved to the caller below. A null body
  // counts as zero bytes.
  std::int64_t size = body ? std::int64_t(body->computeChainDataLength()) : 0;
  info.tsLastBody = now;
  // Unlike the upload total, bytesReceived is summed here from chunk sizes; while it is zero, no
  // data has been counted yet.
  if (info.bytesReceived == 0) info.tsFirstBody = now;
  info.bytesReceived += size;
  SarvoForwardingRequestCallbacks::onBody(std::move(body));
  if (observed()) {
    std::shared_ptr<const SarvoRequestDownloadProgress> event = std::make_shared<const DownloadProgress>(chunkStart, now, size);
    observers_->publish([event](SarvoObserver& o) { o.onRequestDownloadProgress(event); });
  }
}

void SarvoSecretaryCallbacks::onEOM(SarvoSummary&& summary) {
  SteadyTime now = Clock::now();
  {
    // The lock covers just the record and statistics. It ends before the caller and observers run,
    // so their code never executes under this mutex.
    std::lock_guard<std::mutex> lock(infoMutex_);
    requestInfo_->tsFinished = now;
    requestInfo_->addLayerInfo(summary);
  }
  // Copy after the statistics were added and before the move, so that the record and the caller
  // both see them.
  requestInfo_->summary = summary;
  SarvoForwardingRequestCallbacks::onEOM(std::move(summary));
  if (observed()) {
    std::shared_ptr<const SarvoRequestSucceeded> event = snapshot();
    observers_->publish([event](SarvoObserver& o) { o.onRequestSucceeded(event); });
  }
}

void SarvoSecretaryCallbacks::onError(const SarvoError& error, SarvoSummary&& summary) {
  SteadyTime now = Clock::now();
  {
    std::lock_guard<std::mutex> lock(infoMutex_);
    requestInfo_->tsFinished = now;
    // The first error wins in the statistics. If a retry was caused by code 7 and the final error
    // has code 9, they report 7, while sarvoError() gives the final error with 9.
    if (requestInfo_->errorCode == EMPTY_ERROR_CODE) {
      requestInfo_->errorDomain = error.analytics.domain;
      requestInfo_->errorCode = error.analytics.code;
    }
    requestInfo_->addLayerInfo(summary);
  }
  requestInfo_->error = error;
  requestInfo_->summary = summary;
  SarvoForwardingRequestCallbacks::onError(error, std::move(summary));
  if (observed()) {
    std::shared_ptr<const SarvoRequestErrored> event = snapshot();
    observers_->publish([event](SarvoObserver& o) { o.onRequestErrored(event); });
  }
}

// Ends one attempt but not the request: the summary gets this attempt's statistics, and a new
// record is prepared for the next one.
void SarvoSecretaryCallbacks::onWillRetry(const SarvoError& error, SarvoSummary&& summary) {
  SteadyTime now = Clock::now();
  std::shared_ptr<SarvoRequestInfo> fresh;
  {
    std::lock_guard<std::mutex> lock(infoMutex_);
    SarvoRequestInfo& info = *requestInfo_;
    if (info.errorCode == EMPTY_ERROR_CODE) {
      info.errorDomain = error.analytics.domain;
      info.errorCode = error.analytics.code;
      info.tsWillRetry_ = now;
    }
    info.addLayerInfo(summary);
    // Carries over the number, submitted request, first submission time, first error and body
    // name. Byte and chunk counts start again at zero, and now becomes the time the new attempt
    // was added.
    fresh = std::make_shared<SarvoRequestInfo>(info.requestId_, info.submitted, info.tsAdded_, now, info.errorDomain,
                                               info.errorCode, info.bodyProviderName);
  }
  requestInfo_->error = error;
  requestInfo_->summary = summary;
  SarvoForwardingRequestCallbacks::onWillRetry(error, std::move(summary));
  if (observed()) {
    std::shared_ptr<const SarvoRequestErrored> event = snapshot();
    observers_->publish([event](SarvoObserver& o) { o.onRequestWillRetry(event); });
  }
  // Swapped last, because the summary, error and snapshot above belong to the failed attempt.
  // Callbacks of the next attempt that came before this line would be written to the old record.
  requestInfo_ = std::move(fresh);
}

}  // namespace orsolo::sarvo
