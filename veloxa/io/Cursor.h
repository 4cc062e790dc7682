#pragma once
// Reads through a chain of IOBufs as one byte sequence.
#include <cstddef>
#include <cstdint>
#include <limits>

#include <veloxa/io/IOBuf.h>

namespace veloxa::io {

class Cursor {
 public:
  explicit Cursor(const IOBuf* buf);
  // A cursor that reads at most len bytes.
  Cursor(const IOBuf* buf, std::size_t len);

  const std::uint8_t* data() const { return crtPos_; }
  // Bytes left in the current range.
  std::size_t length() const { return std::size_t(crtEnd_ - crtPos_); }
  const IOBuf* currentBuffer() const { return crtBuf_; }
  // Offset of the position inside the current element's range.
  std::size_t getPositionInCurrentBuffer() const { return std::size_t(crtPos_ - crtBegin_); }
  // Absolute offset from the start of the chain.
  std::size_t getCurrentPosition() const { return absolutePos_ + getPositionInCurrentBuffer(); }
  bool isBounded() const { return remainingLen_ != kUnbounded; }
  bool isAtEnd() const;

  // Skips up to len bytes; answers how many were skipped.
  std::size_t skipAtMost(std::size_t len) {
    if (len <= length()) {
      crtPos_ += len;
      if (crtPos_ == crtEnd_) tryAdvanceBuffer();
      return len;
    }
    return skipAtMostSlow(len);
  }
  // Skips exactly len bytes or throws std::out_of_range.
  void skip(std::size_t len);

  // Moves to the next element; false at the end of the chain or the bound.
  bool tryAdvanceBuffer();
  std::size_t skipAtMostSlow(std::size_t len);

 private:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  const IOBuf* crtBuf_;
  const IOBuf* buffer_;
  const std::uint8_t* crtEnd_;
  const std::uint8_t* crtPos_;
  std::size_t absolutePos_{0};
  std::size_t remainingLen_{kUnbounded};
  const std::uint8_t* crtBegin_;
};

}  // namespace veloxa::io
