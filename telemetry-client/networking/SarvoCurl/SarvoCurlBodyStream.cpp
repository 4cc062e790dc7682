/*
 * Queues the provider's buffers and copies them out piecewise into the memory curl offers. Writers
 * add a buffer and then its size; the reader goes by the byte count first and only then touches
 * the queue. The end, with or without an error, is a flag beside the queue, so bytes queued before
 * it can still be read.
 */
#include "networking/SarvoCurl/SarvoCurlBodyStream.h"

#include <algorithm>
#include <cstring>

namespace ombrix::detail {

using orsolo::sarvo::SarvoBuffer;

std::int32_t SarvoCurlBodyStream::writeBytes(const std::shared_ptr<const SarvoBuffer>& buffer) {
  // Empty buffers are not queued. The result is 1 once the stream has ended and 0 before.
  if (!buffer || buffer->size == 0) return ended() ? 1 : 0;
  if (ended()) return 1;
  queue_.enqueue(buffer);
  // Counted only after it is queued, because the reader takes a nonzero count as the sign to
  // dequeue.
  queued_.fetch_add(buffer->size, std::memory_order_acq_rel);
  return 0;
}

std::int32_t SarvoCurlBodyStream::transferBytes(std::unique_ptr<const SarvoBuffer> buffer) {
  return writeBytes(std::shared_ptr<const SarvoBuffer>(std::move(buffer)));
}

void SarvoCurlBodyStream::writeEOM() { ended_.store(true, std::memory_order_release); }

void SarvoCurlBodyStream::reportError(const orsolo::sarvo::SarvoError& error) {
  if (ended()) return;  // the first end stands; the error record is read once ended
  error_ = error;
  // Set after the record is stored: the release pairs with the acquire in ended(), so whoever sees
  // the end also sees the error.
  ended_.store(true, std::memory_order_release);
}

// One read may span buffers or stop inside one. With 6 and 8 bytes queued and room for 10, it
// copies 6 and 4 and leaves 4 for the next call.
std::size_t SarvoCurlBodyStream::readBytes(std::uint8_t* out, std::size_t size) {
  std::size_t total = 0;
  while (total < size) {
    if (queued_.load(std::memory_order_acquire) == 0) break;
    if (readPos_ == endPos_) {
      if (queue_.empty()) break;
      current_ = queue_.dequeue();
      readPos_ = current_->data;
      endPos_ = current_->data + current_->size;
    }
    std::size_t n = std::min<std::size_t>(std::size_t(endPos_ - readPos_), size - total);
    std::memcpy(out + total, readPos_, n);
    readPos_ += n;
    queued_.fetch_sub(n, std::memory_order_acq_rel);
    total += n;
  }
  // Lets go of a used-up buffer now instead of holding it until the next read.
  if (current_ && readPos_ == endPos_) {
    current_.reset();
    readPos_ = endPos_ = nullptr;
  }
  return total;
}

}  // namespace ombrix::detail
