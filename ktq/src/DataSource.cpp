#include "ktq/DataSource.h"

namespace ktq {

const DataSourceChunk DataSource::kEmptyDataSourceChunk;

void DataLayoutChunk::fillAndAdvanceBuffer(uint8_t*& buffer) const {
  if (dataLayout_ == nullptr) {
    return;
  }
  // The variable data goes first: collecting it updates the index that lives
  // in the fixed area, which is copied afterwards.
  dataLayout_->collectVariableDataAndUpdateIndex(buffer + fixedSize_);
  if (fixedSize_ > 0) {
    std::memcpy(buffer, dataLayout_->getFixedData().data(), fixedSize_);
  }
  buffer += fixedSize_ + varSize_;
}

void DataSource::copyTo(uint8_t* buffer) const {
  dataLayout1_.fillAndAdvanceBuffer(buffer);
  dataLayout2_.fillAndAdvanceBuffer(buffer);
  if (chunk1_.size() != 0) chunk1_.fillAndAdvanceBuffer(buffer);
  if (chunk2_.size() != 0) chunk2_.fillAndAdvanceBuffer(buffer);
  if (chunk3_.size() != 0) chunk3_.fillAndAdvanceBuffer(buffer);
}

}  // namespace ktq
