#pragma once
// How a request layer reports progress and the end of one request to its
// sender. Every request ends with exactly one onEOM or onError.
#include <chrono>
#include <cstdint>
#include <memory>

#include <veloxa/io/IOBuf.h>

#include "Sarvo/SarvoError.h"
#include "Sarvo/SarvoRequest.h"
#include "networking/SarvoCurl/SarvoResponse.h"

namespace orsolo::sarvo {

class SarvoCallbacks {
 public:
  virtual ~SarvoCallbacks() = default;
  virtual void onStarted(const SarvoRequest& request) = 0;
  virtual void onUploadProgress(std::int64_t sent, std::int64_t total) = 0;
  virtual void onFirstByteFlushed(std::chrono::steady_clock::time_point) {}
  virtual void onLastByteAcked(std::chrono::steady_clock::time_point, std::chrono::milliseconds) {}
  virtual void onHeaderBytesReceived(std::uint32_t, std::uint32_t) {}
  virtual void onResponse(SarvoResponse&& response) = 0;
  virtual void onBody(std::unique_ptr<veloxa::IOBuf> body) = 0;
  virtual void onTrailers(SarvoHeaderMap) {}
  virtual void onEOM(SarvoSummary&& summary) = 0;
  virtual void onGoaway(std::uint8_t) {}
  virtual void onError(const SarvoError& error, SarvoSummary&& summary) = 0;
  virtual void onWillRetry(const SarvoError& error, SarvoSummary&& summary) = 0;
};

}  // namespace orsolo::sarvo
