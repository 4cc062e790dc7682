/*
 * Holds the per-request state behind the secretary's reports. A mutable record is filled in by the
 * callbacks, and observers are given copies of it, so an event doesn't change after it is
 * published. The record itself implements the widest event interface, so one copy can serve as the
 * added, started, response, success or error event. Chunk events are separate small classes,
 * because the size and limits of one chunk aren't kept in the record.
 */
#pragma once
// The secretary's callbacks of one request: they keep the request's record
// (requests, response, byte counts and a timeline), attach statistics to the
// summary when an attempt ends, pass every call on to the caller and publish
// each event to the secretary's observers.
#include <memory>
#include <mutex>
#include <string>

#include "Sarvo/SarvoSecretary/SarvoObserver.h"
#include "Sarvo/SarvoToolkit/ObservableHelper.h"
#include "Sarvo/SarvoToolkit/SarvoForwardingRequestCallbacks.h"

namespace orsolo::sarvo {

using SarvoObservers = orsolo::mobile::polyb::executor::ObservableHelper<SarvoObserver>;

class SarvoSecretaryCallbacks : public SarvoForwardingRequestCallbacks {
 public:
  // Marks a record that has seen no error. Zero can't serve, as it is also the default code of an
  // error built without details.
  static constexpr std::int64_t EMPTY_ERROR_CODE = -1;

  class SarvoRequestInfo : public SarvoRequestErrored {
   public:
    SarvoRequestInfo(std::int64_t requestId, const SarvoRequest& request, SteadyTime tsAdded, SteadyTime tsAttemptAdded,
                     std::string errorDomain, std::int64_t errorCode, std::string bodyProviderName);
    // Needed by snapshot(), which copies the whole record for each event.
    SarvoRequestInfo(const SarvoRequestInfo&) = default;

    std::int64_t requestId() const override { return requestId_; }
    const SarvoRequest& submittedSarvoRequest() const override { return submitted; }
    SteadyTime tsAdded() const override { return tsAdded_; }
    const SarvoRequest& sentSarvoRequest() const override { return sent; }
    // The retry number counts from zero: 0 gives attempt 1 and 2 gives attempt 3. Before
    // onStarted, sent is a blank request, so the answer is 1.
    std::int32_t attempts() const override { return std::int32_t(sent.retryAttemptNum()) + 1; }
    SteadyTime tsStarted() const override { return tsStarted_; }
    const SarvoResponse& sarvoResponse() const override { return response; }
    SteadyTime tsResponse() const override { return tsResponse_; }
    const SarvoSummary& sarvoSummary() const override { return summary; }
    // Shares tsFinished with tsError(), since an attempt finishes by success or by error and needs
    // one end time.
    SteadyTime tsEOM() const override { return tsFinished; }
    const SarvoError& sarvoError() const override { return error; }
    SteadyTime tsError() const override { return tsFinished; }
    SteadyTime tsWillRetry() const override { return tsWillRetry_; }

    // Stores this record's statistics in the summary, replacing earlier ones.
    void addLayerInfo(SarvoSummary& summary) const;

    std::int64_t requestId_;
    // The request as the secretary received it, with its number and added time; it stays the same
    // across retries.
    SarvoRequest submitted;
    // The request as the layer below reported it at the start, which may differ from the submitted
    // one.
    SarvoRequest sent;
    SarvoResponse response;
    SarvoSummary summary;
    SarvoError error;
    // The latest running total reported for this attempt, not a sum of chunks.
    std::int64_t bytesSent = 0;
    std::int64_t bytesReceived = 0;
    std::int32_t uploadChunkCount = 0;
    SteadyTime tsAdded_;
    SteadyTime tsAttemptAdded;
    SteadyTime tsStarted_;
    SteadyTime tsFirstUploadProgress;
    SteadyTime tsLastUploadProgress;
    SteadyTime tsResponse_;
    SteadyTime tsFirstBody;
    SteadyTime tsLastBody;
    SteadyTime tsFinished;
    SteadyTime tsWillRetry_;
    std::string errorDomain;
    // Together with errorDomain, describes the first error of the whole request and passes from
    // record to record on retries. The error field above belongs to this attempt alone.
    std::int64_t errorCode;
    std::string bodyProviderName;
  };

  // Joins a snapshot of the record with the limits of one chunk, and answers questions about the
  // request from that snapshot.
  class UploadProgress : public SarvoRequestUploadProgress {
   public:
    // The sequence number is read from the member info_, because the parameter of similar name has
    // been moved from by then. This relies on info_ being declared before seq_, as members are
    // initialised in declaration order.
    UploadProgress(std::shared_ptr<const SarvoRequestInfo> info, SteadyTime start, SteadyTime end, std::int64_t size)
        : info_(std::move(info)), start_(start), end_(end), size_(size), seq_(info_->uploadChunkCount) {}
    std::int64_t requestId() const override { return info_->requestId(); }
    const SarvoRequest& submittedSarvoRequest() const override { return info_->submittedSarvoRequest(); }
    const SarvoRequest& sentSarvoRequest() const override { return info_->sentSarvoRequest(); }
    std::int32_t attempts() const override { return info_->attempts(); }
    SteadyTime chunkStart() const override { return start_; }
    SteadyTime chunkEnd() const override { return end_; }
    std::int64_t chunkSizeBytes() const override { return size_; }
    std::int32_t chunkSeq() const override { return seq_; }
    SteadyTime tsUploadProgress() const override { return end_; }

   private:
    std::shared_ptr<const SarvoRequestInfo> info_;
    SteadyTime start_;
    SteadyTime end_;
    std::int64_t size_;
    std::int32_t seq_;
  };

  // Carries its three values alone and keeps no link to the record, so making one needs no
  // snapshot.
  class DownloadProgress : public SarvoRequestDownloadProgress {
   public:
    DownloadProgress(SteadyTime start, SteadyTime end, std::int64_t size) : start_(start), end_(end), size_(size) {}
    SteadyTime chunkStart() const override { return start_; }
    SteadyTime chunkEnd() const override { return end_; }
    std::int64_t chunkSizeBytes() const override { return size_; }
    SteadyTime tsBody() const override { return end_; }

   private:
    SteadyTime start_;
    SteadyTime end_;
    std::int64_t size_;
  };

  // Takes over the caller's callbacks and publishes the added event before returning, so observers
  // hear of a request before it is passed to the next service.
  SarvoSecretaryCallbacks(std::int64_t requestId, const SarvoRequest& request, std::unique_ptr<SarvoCallbacks> callbacks,
                          std::shared_ptr<SarvoObservers> observers, std::string bodyProviderName);

  void onStarted(const SarvoRequest& request) override;
  void onUploadProgress(std::int64_t sent, std::int64_t total) override;
  void onResponse(SarvoResponse&& response) override;
  void onBody(std::unique_ptr<veloxa::IOBuf> body) override;
  void onEOM(SarvoSummary&& summary) override;
  void onError(const SarvoError& error, SarvoSummary&& summary) override;
  void onWillRetry(const SarvoError& error, SarvoSummary&& summary) override;

  // The record of the current attempt (for inspection).
  std::shared_ptr<const SarvoRequestInfo> requestInfo() const { return requestInfo_; }

 private:
  // Copies the record so that later callbacks can go on writing to the original while observers
  // hold the event.
  std::shared_ptr<const SarvoRequestInfo> snapshot() const {
    return std::make_shared<const SarvoRequestInfo>(*requestInfo_);
  }
  // Also false when no registry was given, so callers may use observers_ without a null check once
  // this is true.
  bool observed() const { return observers_ && observers_->hasObservers(); }

  std::shared_ptr<SarvoObservers> observers_;
  // The only writable reference to the current attempt's record; onWillRetry replaces the pointer,
  // so don't keep a reference to the record across that call.
  std::shared_ptr<SarvoRequestInfo> requestInfo_;
  // Held while an attempt's end is written down and its statistics are built.
  std::mutex infoMutex_;
};

}  // namespace orsolo::sarvo
