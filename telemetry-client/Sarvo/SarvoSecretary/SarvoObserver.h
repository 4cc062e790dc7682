/*
 * Lets outside code follow requests without touching them. The event types build on each other: a
 * started event also answers what an added event does, a response event adds the response, and the
 * success and error events add the summary. Observers override just the notifications they need,
 * as each has an empty default. Events arrive as shared pointers to const, so an observer may keep
 * one after its call returns. The statistics struct carries the same story in plain fields for
 * readers of the summary.
 */
#pragma once
// What the request secretary tells its observers about each request: events
// (read-only views of a request's record at one moment) and the observer
// interface that receives them.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "Sarvo/SarvoCallbacks.h"
#include "Sarvo/SarvoToolkit/LayeredProperty.h"

namespace orsolo::sarvo {

using SteadyTime = std::chrono::steady_clock::time_point;

class SarvoRequestAdded {
 public:
  virtual ~SarvoRequestAdded() = default;
  virtual std::int64_t requestId() const = 0;
  virtual const SarvoRequest& submittedSarvoRequest() const = 0;
  // The default is the clock's epoch, which stands for a time that the event doesn't supply.
  virtual SteadyTime tsAdded() const { return SteadyTime(); }
};

class SarvoRequestStarted : public SarvoRequestAdded {
 public:
  virtual const SarvoRequest& sentSarvoRequest() const = 0;
  virtual std::int32_t attempts() const = 0;
  virtual SteadyTime tsStarted() const { return SteadyTime(); }
};

// Chunk times and size describe the step since the previous report, not the whole upload.
class SarvoRequestUploadProgress : public SarvoRequestStarted {
 public:
  virtual SteadyTime chunkStart() const = 0;
  virtual SteadyTime chunkEnd() const = 0;
  virtual std::int64_t chunkSizeBytes() const = 0;
  virtual std::int32_t chunkSeq() const = 0;
  virtual SteadyTime tsUploadProgress() const = 0;
};

class SarvoRequestResponse : public SarvoRequestStarted {
 public:
  virtual const SarvoResponse& sarvoResponse() const = 0;
  virtual SteadyTime tsResponse() const = 0;
};

class SarvoRequestSucceeded : public SarvoRequestResponse {
 public:
  virtual const SarvoSummary& sarvoSummary() const = 0;
  virtual SteadyTime tsEOM() const = 0;
};

// Extends the success event so that a failed attempt still offers its summary and end time. The
// same type serves both a final error and an attempt that will be retried; the observer method
// called tells them apart.
class SarvoRequestErrored : public SarvoRequestSucceeded {
 public:
  virtual const SarvoError& sarvoError() const = 0;
  virtual SteadyTime tsError() const = 0;
  virtual SteadyTime tsWillRetry() const = 0;
};

// Stands outside the chain above: it has chunk data but no request or request number, so it can't
// be matched to a request from the event alone.
class SarvoRequestDownloadProgress {
 public:
  virtual ~SarvoRequestDownloadProgress() = default;
  virtual SteadyTime chunkStart() const = 0;
  virtual SteadyTime chunkEnd() const = 0;
  virtual std::int64_t chunkSizeBytes() const = 0;
  virtual SteadyTime tsBody() const = 0;
};

class SarvoObserver {
 public:
  virtual ~SarvoObserver() = default;
  virtual void onRequestAdded(std::shared_ptr<const SarvoRequestAdded>) {}
  virtual void onRequestStarted(std::shared_ptr<const SarvoRequestStarted>) {}
  virtual void onRequestUploadProgress(std::shared_ptr<const SarvoRequestUploadProgress>) {}
  virtual void onRequestResponse(std::shared_ptr<const SarvoRequestResponse>) {}
  virtual void onRequestDownloadProgress(std::shared_ptr<const SarvoRequestDownloadProgress>) {}
  virtual void onRequestSucceeded(std::shared_ptr<const SarvoRequestSucceeded>) {}
  virtual void onRequestErrored(std::shared_ptr<const SarvoRequestErrored>) {}
  // Not the end of the request: further started, progress and end events may follow for the next
  // attempt.
  virtual void onRequestWillRetry(std::shared_ptr<const SarvoRequestErrored>) {}
};

// The statistics of one attempt, attached to the summary of its end.
struct SarvoRequestStats {
  // Key under which the statistics are stored and found again; one summary holds at most one such
  // entry.
  static constexpr const char* kKey = "orsolo::sarvo::SarvoRequestStats";
  std::int64_t requestId = 0;
  SteadyTime tsAdded;
  // Differs from tsAdded after a retry: tsAdded stays at the first submission, while this moves to
  // the moment the earlier attempt failed.
  SteadyTime tsAttemptAdded;
  SteadyTime tsStarted;
  SteadyTime tsFirstUploadProgress;
  SteadyTime tsLastUploadProgress;
  SteadyTime tsResponse;
  SteadyTime tsFirstBody;
  SteadyTime tsLastBody;
  SteadyTime tsFinished;
  // Counts from one, so a request that was never retried has 1.
  std::int32_t attempts = 0;
  std::int64_t bytesSent = 0;
  std::int64_t bytesReceived = 0;
  bool requestFlag = true;
  std::string errorDomain;
  std::int64_t errorCode = 0;
  std::string bodyProviderName;
};

// The number the secretary gives each request, as a request property.
inline constexpr LayeredKey<std::int64_t> kRequestIdKey{"request_id"};

}  // namespace orsolo::sarvo
