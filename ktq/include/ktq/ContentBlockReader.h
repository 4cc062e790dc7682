// Readers of the content blocks of a record: each tells what the next bytes
// of the record are (completing sizes and descriptions from data layout
// conventions where the format leaves them open) and hands the block on.
#pragma once

#include <memory>

#include "ktq/DataLayout.h"
#include "ktq/DataLayoutConventions.h"
#include "ktq/RecordFormat.h"
#include "ktq/StreamPlayer.h"

namespace ktq {

class RecordFormatStreamPlayer;
struct RecordFormatReader;

class ContentBlockReader {
 public:
  virtual ~ContentBlockReader();
  // A reader for block `blockIndex` of `recordFormat`, or null for an unknown
  // content type. Only a data layout reader takes `blockLayout`.
  static std::unique_ptr<ContentBlockReader> build(const RecordFormat& recordFormat, size_t blockIndex,
                                                   std::unique_ptr<DataLayout>&& blockLayout);
  // True to read the record's next block.
  virtual bool readBlock(const CurrentRecord& record, RecordFormatStreamPlayer& player) = 0;

  ContentBlockReader(const RecordFormat& recordFormat, size_t blockIndex)
      : recordFormat_(recordFormat), blockIndex_(blockIndex) {}

 protected:
  bool findNextContentBlockSpec(const CurrentRecord& record, RecordFormatStreamPlayer& player);
  size_t findAudioSampleCount(const CurrentRecord& record, RecordFormatStreamPlayer& player);
  // The block's size from the layout before it, or from the record's format.
  size_t findContentBlockSize(const CurrentRecord& record, RecordFormatStreamPlayer& player);

  const RecordFormat& recordFormat_;
  size_t blockIndex_;
  std::unique_ptr<datalayout_conventions::NextContentBlockSpec> contentBlockSpec_;
};

class CustomBlockReader : public ContentBlockReader {
 public:
  using ContentBlockReader::ContentBlockReader;
  bool readBlock(const CurrentRecord& record, RecordFormatStreamPlayer& player) override;
};

class EmptyBlockReader : public ContentBlockReader {
 public:
  using ContentBlockReader::ContentBlockReader;
  bool readBlock(const CurrentRecord& record, RecordFormatStreamPlayer& player) override;
};

class UnsupportedBlockReader : public ContentBlockReader {
 public:
  using ContentBlockReader::ContentBlockReader;
  bool readBlock(const CurrentRecord& record, RecordFormatStreamPlayer& player) override;
};

class DataLayoutBlockReader : public ContentBlockReader {
 public:
  DataLayoutBlockReader(const RecordFormat& recordFormat, size_t blockIndex, std::unique_ptr<DataLayout>&& layout)
      : ContentBlockReader(recordFormat, blockIndex), blockLayout_(std::move(layout)) {}
  bool readBlock(const CurrentRecord& record, RecordFormatStreamPlayer& player) override;
  DataLayout* getLayout() const { return blockLayout_.get(); }

 private:
  std::unique_ptr<DataLayout> blockLayout_;
};

class ImageBlockReader : public ContentBlockReader {
 public:
  using ContentBlockReader::ContentBlockReader;
  bool readBlock(const CurrentRecord& record, RecordFormatStreamPlayer& player) override;

 private:
  bool onImageFound(const CurrentRecord& record, RecordFormatStreamPlayer& player, const ContentBlock& block);
  // Searches data layout blocks of `reader` from `fromIndex` down to 0.
  bool searchImageSpec(const CurrentRecord& record, RecordFormatStreamPlayer& player, RecordFormatReader& reader,
                       size_t endIndex, const ContentBlock& formatBlock, size_t blockSize, bool& outResult);

  datalayout_conventions::ImageSpec imageSpec_;
  std::unique_ptr<datalayout_conventions::VideoFrameSpec> videoFrameSpec_;
};

class AudioBlockReader : public ContentBlockReader {
 public:
  using ContentBlockReader::ContentBlockReader;
  bool readBlock(const CurrentRecord& record, RecordFormatStreamPlayer& player) override;

 private:
  bool readAudioContentBlock(const CurrentRecord& record, RecordFormatStreamPlayer& player,
                             const ContentBlock& block);
  bool audioContentFromAudioSpec(const CurrentRecord& record, RecordFormatStreamPlayer& player,
                                 ContentBlock& outBlock);
  bool findAudioSpec(const CurrentRecord& record, RecordFormatStreamPlayer& player, RecordFormatReader& reader,
                     size_t endIndex, size_t startIndex, bool& outResult);

  datalayout_conventions::AudioSpec audioSpec_;
};

}  // namespace ktq
