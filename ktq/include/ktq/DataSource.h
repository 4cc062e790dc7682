// A record's payload as handed over by a stream: up to two data layouts and up
// to three raw blocks, copied in that order into the record's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ktq/DataLayout.h"

namespace ktq {

class DataSourceChunk {
 public:
  DataSourceChunk() = default;
  DataSourceChunk(const void* data, size_t size) : data_(data), size_(size) {}
  virtual ~DataSourceChunk() = default;

  // Copies `size_` bytes to `buffer` and advances it; an override must write
  // exactly `size_` bytes.
  virtual void fillAndAdvanceBuffer(uint8_t*& buffer) const {
    if (size_ != 0) {
      std::memcpy(buffer, data_, size_);
      buffer += size_;
    }
  }
  size_t size() const { return size_; }

 protected:
  const void* data_ = nullptr;
  size_t size_ = 0;
};

class DataLayoutChunk {
 public:
  DataLayoutChunk() = default;
  // The layout's fixed buffer is grown to its fixed area when shorter (a
  // layout read from a description that holds no record yet): the record
  // copies the whole fixed area.
  explicit DataLayoutChunk(DataLayout& layout)
      : dataLayout_(&layout), fixedSize_(layout.getFixedDataSizeNeeded()), varSize_(layout.getVarDataSizeNeeded()) {
    if (layout.getFixedData().size() < fixedSize_) {
      layout.getFixedData().resize(fixedSize_, 0);
    }
  }

  void fillAndAdvanceBuffer(uint8_t*& buffer) const;
  size_t size() const { return fixedSize_ + varSize_; }

 private:
  DataLayout* dataLayout_ = nullptr;
  size_t fixedSize_ = 0;
  size_t varSize_ = 0;
};

class DataSource {
 public:
  static const DataSourceChunk kEmptyDataSourceChunk;

  explicit DataSource(const DataSourceChunk& chunk1 = kEmptyDataSourceChunk,
                      const DataSourceChunk& chunk2 = kEmptyDataSourceChunk,
                      const DataSourceChunk& chunk3 = kEmptyDataSourceChunk)
      : chunk1_(chunk1), chunk2_(chunk2), chunk3_(chunk3), size_(getChunksSize()) {}
  explicit DataSource(DataLayout& layout, const DataSourceChunk& chunk1 = kEmptyDataSourceChunk,
                      const DataSourceChunk& chunk2 = kEmptyDataSourceChunk,
                      const DataSourceChunk& chunk3 = kEmptyDataSourceChunk)
      : dataLayout1_(layout), chunk1_(chunk1), chunk2_(chunk2), chunk3_(chunk3), size_(getChunksSize()) {}
  DataSource(DataLayout& layout1, DataLayout& layout2, const DataSourceChunk& chunk1 = kEmptyDataSourceChunk,
             const DataSourceChunk& chunk2 = kEmptyDataSourceChunk,
             const DataSourceChunk& chunk3 = kEmptyDataSourceChunk)
      : dataLayout1_(layout1),
        dataLayout2_(layout2),
        chunk1_(chunk1),
        chunk2_(chunk2),
        chunk3_(chunk3),
        size_(getChunksSize()) {}
  virtual ~DataSource() = default;

  size_t getDataSize() const { return size_; }
  // Writes the payload; `buffer` must hold getDataSize() bytes.
  virtual void copyTo(uint8_t* buffer) const;

 private:
  size_t getChunksSize() const {
    return dataLayout1_.size() + dataLayout2_.size() + chunk1_.size() + chunk2_.size() + chunk3_.size();
  }

  const DataLayoutChunk dataLayout1_;
  const DataLayoutChunk dataLayout2_;
  const DataSourceChunk& chunk1_;
  const DataSourceChunk& chunk2_;
  const DataSourceChunk& chunk3_;
  const size_t size_;
};

}  // namespace ktq
