/*
 * Packs image rows tightly into a record's buffer, dropping stride padding and leaving `buffer`
 * past the last byte written.
 */
#include "ktq_session_capture_record.h"

#include <cstring>

namespace ktq::session_capture {

void ColorStreamChunk::fillAndAdvanceBuffer(uint8_t*& buffer) const {
  const uint8_t* row = source_;
  for (uint64_t i = 0; i < rowCount_; ++i) {
    std::memcpy(buffer, row, rowBytes_);
    buffer += rowBytes_;
    row += rowStride_;
  }
}

}  // namespace ktq::session_capture
