/*
 * Walks a read position over a circular buffer chain and treats its elements as one run of bytes.
 * Skips that fit stay in the current range; longer ones go through skipAtMostSlow, which hops from
 * range to range with tryAdvanceBuffer. That step also carries the absolute offset forward and
 * spends the bound, if there is one.
 */
#include <veloxa/io/Cursor.h>

#include <algorithm>
#include <stdexcept>

namespace veloxa::io {

Cursor::Cursor(const IOBuf* buf)
    : crtBuf_(buf),
      buffer_(buf),
      crtEnd_(buf->data() + buf->length()),
      crtPos_(buf->data()),
      crtBegin_(buf->data()) {}

Cursor::Cursor(const IOBuf* buf, std::size_t len) : Cursor(buf) {
  std::size_t first = std::min(len, buf->length());
  crtEnd_ = crtBegin_ + first;
  // With len 10 and a first element of 4 bytes, the range ends after 4 and 6 remain for later
  // elements.
  remainingLen_ = len - first;
}

bool Cursor::isAtEnd() const {
  if (crtPos_ != crtEnd_) return false;
  if (remainingLen_ == 0) return true;
  for (const IOBuf* p = crtBuf_->next(); p != buffer_; p = p->next()) {
    if (p->length() > 0) return false;
  }
  return true;
}

bool Cursor::tryAdvanceBuffer() {
  const IOBuf* next = crtBuf_->next();
  if (next == buffer_ || remainingLen_ == 0) {
    crtPos_ = crtEnd_;
    return false;
  }
  absolutePos_ += std::size_t(crtEnd_ - crtBegin_);
  crtBuf_ = next;
  crtPos_ = crtBegin_ = next->data();
  crtEnd_ = next->data() + next->length();
  if (isBounded()) {
    if (crtBegin_ + remainingLen_ < crtEnd_) crtEnd_ = crtBegin_ + remainingLen_;
    remainingLen_ -= std::size_t(crtEnd_ - crtBegin_);
  }
  return true;
}

std::size_t Cursor::skipAtMostSlow(std::size_t len) {
  std::size_t skipped = 0;
  for (std::size_t available; (available = length()) < len - skipped;) {
    skipped += available;
    crtPos_ = crtEnd_;
    if (!tryAdvanceBuffer()) return skipped;
  }
  std::size_t rest = len - skipped;
  crtPos_ += rest;
  if (crtPos_ == crtEnd_) tryAdvanceBuffer();
  return len;
}

void Cursor::skip(std::size_t len) {
  if (skipAtMost(len) != len) throw std::out_of_range("underflow");
}

}  // namespace veloxa::io
