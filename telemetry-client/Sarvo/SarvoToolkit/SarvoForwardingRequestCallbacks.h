#pragma once
// Callbacks that pass every call on, unchanged, to shared next callbacks.
// Used as the base of callbacks that watch a request on its way back up, and
// to hand shared callbacks to a layer that takes them as a unique pointer.
#include <memory>
#include <utility>

#include "Sarvo/SarvoCallbacks.h"

namespace orsolo::sarvo {

class SarvoForwardingRequestCallbacks : public SarvoCallbacks {
 public:
  explicit SarvoForwardingRequestCallbacks(std::shared_ptr<SarvoCallbacks> next) : nextCallbacks(std::move(next)) {}

  void onStarted(const SarvoRequest& request) override {
    if (nextCallbacks) nextCallbacks->onStarted(request);
  }
  void onUploadProgress(std::int64_t sent, std::int64_t total) override {
    if (nextCallbacks) nextCallbacks->onUploadProgress(sent, total);
  }
  void onFirstByteFlushed(std::chrono::steady_clock::time_point t) override {
    if (nextCallbacks) nextCallbacks->onFirstByteFlushed(t);
  }
  void onLastByteAcked(std::chrono::steady_clock::time_point t, std::chrono::milliseconds d) override {
    if (nextCallbacks) nextCallbacks->onLastByteAcked(t, d);
  }
  void onHeaderBytesReceived(std::uint32_t a, std::uint32_t b) override {
    if (nextCallbacks) nextCallbacks->onHeaderBytesReceived(a, b);
  }
  void onResponse(SarvoResponse&& response) override {
    if (nextCallbacks) nextCallbacks->onResponse(std::move(response));
  }
  void onBody(std::unique_ptr<veloxa::IOBuf> body) override {
    if (nextCallbacks) nextCallbacks->onBody(std::move(body));
  }
  void onTrailers(SarvoHeaderMap trailers) override {
    if (nextCallbacks) nextCallbacks->onTrailers(std::move(trailers));
  }
  void onEOM(SarvoSummary&& summary) override {
    if (nextCallbacks) nextCallbacks->onEOM(std::move(summary));
  }
  void onGoaway(std::uint8_t code) override {
    if (nextCallbacks) nextCallbacks->onGoaway(code);
  }
  void onError(const SarvoError& error, SarvoSummary&& summary) override {
    if (nextCallbacks) nextCallbacks->onError(error, std::move(summary));
  }
  void onWillRetry(const SarvoError& error, SarvoSummary&& summary) override {
    if (nextCallbacks) nextCallbacks->onWillRetry(error, std::move(summary));
  }

 protected:
  std::shared_ptr<SarvoCallbacks> nextCallbacks;
};

}  // namespace orsolo::sarvo
