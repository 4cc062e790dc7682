// The stream player of streams whose records are described by record formats:
// it cuts each record into content blocks and hands each block to a callback.
#pragma once

#include <limits>
#include <map>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "ktq/DataLayout.h"
#include "ktq/RecordFormat.h"
#include "ktq/StreamPlayer.h"

namespace ktq {

class ContentBlockReader;
class RecordFileReader;

struct RecordFormatReader {
  RecordFormatReader();
  ~RecordFormatReader();
  double lastReadRecordTimestamp = std::numeric_limits<double>::max();
  RecordFormat recordFormat;
  std::vector<std::unique_ptr<ContentBlockReader>> contentReaders;
  std::vector<std::unique_ptr<DataLayout>> expectedLayouts;
};

class RecordFormatStreamPlayer : public StreamPlayer {
 public:
  RecordFormatStreamPlayer();
  ~RecordFormatStreamPlayer() override;

  void onAttachedToFileReader(RecordFileReader& fileReader, StreamId streamId) override;
  bool processRecordHeader(const CurrentRecord& record, DataReference& outDataReference) override;
  void processRecord(const CurrentRecord& record, uint32_t readSize) override;

  // Block callbacks: true reads the record's next block, false ends the record.
  virtual bool onDataLayoutRead(const CurrentRecord& /*record*/, size_t /*blockIndex*/, DataLayout& /*layout*/) {
    return true;
  }
  virtual bool onImageRead(const CurrentRecord& record, size_t blockIndex, const ContentBlock& block) {
    return onUnsupportedBlock(record, blockIndex, block);
  }
  virtual bool onAudioRead(const CurrentRecord& record, size_t blockIndex, const ContentBlock& block) {
    return onUnsupportedBlock(record, blockIndex, block);
  }
  virtual bool onCustomBlockRead(const CurrentRecord& record, size_t blockIndex, const ContentBlock& block) {
    return onUnsupportedBlock(record, blockIndex, block);
  }
  // Skips a block of known size; ends the record otherwise.
  virtual bool onUnsupportedBlock(const CurrentRecord& record, size_t blockIndex, const ContentBlock& block);

  RecordFormatReader* getLastRecordFormatReader(StreamId streamId, RecordType recordType) const;
  RecordFormatReader* getCurrentRecordFormatReader() const { return currentReader_; }

 protected:
  // The caller's layout T for block `blockIndex`, mapped once onto the block's file layout.
  template <class T>
  T& getCachedLayout(std::vector<std::unique_ptr<DataLayout>>& layoutCache, DataLayout& layout,
                     size_t blockIndex) {
    if (layoutCache.size() <= blockIndex) {
      layoutCache.resize(blockIndex + 1);
    }
    if (!layoutCache[blockIndex]) {
      auto expected = std::make_unique<T>();
      expected->mapLayout(layout);
      layoutCache[blockIndex] = std::move(expected);
    }
    return static_cast<T&>(*layoutCache[blockIndex]);
  }

  using ReaderKey = std::tuple<StreamId, RecordType, uint32_t>;
  RecordFileReader* fileReader_ = nullptr;
  std::map<ReaderKey, RecordFormatReader> readers_;
  std::map<std::pair<StreamId, RecordType>, RecordFormatReader*> lastReaders_;
  RecordFormatReader* currentReader_ = nullptr;
};

}  // namespace ktq
