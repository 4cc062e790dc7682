#pragma once
// Carries upload bytes from a body provider (any thread) to curl's read
// callback (the transfer thread). Neither side blocks: an empty stream makes
// the transfer pause until the provider has written more.
#include <atomic>
#include <memory>

#include <veloxa/concurrency/UnboundedQueue.h>

#include "Sarvo/SarvoBuffer.h"

namespace ombrix::detail {

class alignas(128) SarvoCurlBodyStream : public orsolo::sarvo::SarvoBodyStream {
 public:
  std::int32_t writeBytes(const std::shared_ptr<const orsolo::sarvo::SarvoBuffer>& buffer) override;
  std::int32_t transferBytes(std::unique_ptr<const orsolo::sarvo::SarvoBuffer> buffer) override;
  void writeEOM() override;
  void reportError(const orsolo::sarvo::SarvoError& error) override;
  void reportBodyLength(std::uint64_t length) override { reportedLength_.store(length, std::memory_order_release); }

  // Consumer side: copies queued bytes into out, returns the count.
  std::size_t readBytes(std::uint8_t* out, std::size_t size);
  bool ended() const { return ended_.load(std::memory_order_acquire); }
  // Valid once ended() is true.
  const orsolo::sarvo::SarvoError& error() const { return error_; }
  std::uint64_t queuedBytes() const { return queued_.load(std::memory_order_acquire); }
  std::uint64_t reportedLength() const { return reportedLength_.load(std::memory_order_acquire); }

 private:
  veloxa::UnboundedQueue<std::shared_ptr<const orsolo::sarvo::SarvoBuffer>, true, true, true, 8, 7> queue_;
  std::atomic<std::uint64_t> queued_{0};
  std::atomic<bool> ended_{false};
  std::atomic<std::uint64_t> reportedLength_{0};
  orsolo::sarvo::SarvoError error_;
  std::shared_ptr<const orsolo::sarvo::SarvoBuffer> current_;
  const std::uint8_t* readPos_ = nullptr;
  const std::uint8_t* endPos_ = nullptr;
};

}  // namespace ombrix::detail
