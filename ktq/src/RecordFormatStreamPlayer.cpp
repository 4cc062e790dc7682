/*
 * Decodes records block by block, following the RecordFormat definitions found in the file.
 * Attaching to a file fills readers_ with the formats of one stream, so it has to come before any
 * record is handled. Each header call then looks up the reader for the record's stream, type and
 * version and leaves it in currentReader_, which the following processRecord call uses to run the
 * content block readers. Records with no usable format go to the StreamPlayer base class in both
 * steps.
 */
#include "ktq/RecordFormatStreamPlayer.h"

#include "ktq/ContentBlockReader.h"
#include "ktq/RecordFileReader.h"
#include "logging/frontend/log_channel.h"

PINDLE_LOG_CHANNEL(kChannel, "RecordFormatStreamPlayer");

namespace ktq {

RecordFormatReader::RecordFormatReader() = default;

RecordFormatReader::~RecordFormatReader() {
  // Expected layouts are mapped onto the block readers' layouts: they go first.
  expectedLayouts.clear();
  contentReaders.clear();
}

RecordFormatStreamPlayer::RecordFormatStreamPlayer() = default;

RecordFormatStreamPlayer::~RecordFormatStreamPlayer() {
  // These are plain pointers to entries of readers_, so they are dropped before the entries they
  // point to.
  lastReaders_.clear();
  readers_.clear();
}

void RecordFormatStreamPlayer::onAttachedToFileReader(RecordFileReader& fileReader, StreamId streamId) {
  if (fileReader_ != nullptr && fileReader_ != &fileReader) {
    PINDLE_LOG_WARNING(kChannel,
                       "This RecordFormatStreamPlayer object was already attached to a different file, from which "
                       "it loaded RecordFormat definitions. This might have unexpected consequences.");
  }
  fileReader_ = &fileReader;
  std::map<std::pair<RecordType, uint32_t>, RecordFormat> formats;
  fileReader.getRecordFormats(streamId, formats);
  for (const auto& [key, format] : formats) {
    // The format version is part of the key, so records of one type written with different
    // versions each get their own block readers.
    readers_[ReaderKey(streamId, key.first, key.second)].recordFormat = format;
  }
}

bool RecordFormatStreamPlayer::processRecordHeader(const CurrentRecord& record, DataReference& outDataReference) {
  auto found = readers_.find(ReaderKey(record.streamId, record.recordType, record.formatVersion));
  // A format with no used blocks is treated like a missing one, as there would be nothing to
  // decode.
  if (found != readers_.end() && found->second.recordFormat.getUsedBlocksCount() > 0) {
    currentReader_ = &found->second;
    lastReaders_[{record.streamId, record.recordType}] = currentReader_;
    return true;
  }
  // An empty record has nothing to decode, so a missing format is logged only when there is data.
  if (record.recordSize != 0) {
    PINDLE_LOG_ERROR(kChannel, "RecordFormat missing for {}, Type:{}, FormatVersion:{}", record.streamId.getName(),
                     toString(record.recordType), record.formatVersion);
  }
  // Must be reset here, or processRecord would decode this record with the format of the previous
  // one.
  currentReader_ = nullptr;
  return StreamPlayer::processRecordHeader(record, outDataReference);
}

void RecordFormatStreamPlayer::processRecord(const CurrentRecord& record, uint32_t readSize) {
  if (currentReader_ == nullptr) {
    StreamPlayer::processRecord(record, readSize);
    return;
  }
  RecordFormatReader& reader = *currentReader_;
  const size_t count = reader.recordFormat.getUsedBlocksCount();
  reader.contentReaders.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // Block readers are built the first time a record gets as far as their block, then reused. If
    // the first record stops at block 1 of 3, two readers exist, and a later record that gets
    // further builds the third.
    if (reader.contentReaders.size() <= i) {
      std::unique_ptr<DataLayout> layout;
      if (reader.recordFormat.getContentBlock(i).getContentType() == ContentType::DATA_LAYOUT &&
          fileReader_ != nullptr) {
        layout = fileReader_->getDataLayout(
            record.streamId, ContentBlockId{record.streamId.getTypeId(), record.recordType, record.formatVersion, i});
        if (!layout) {
          PINDLE_LOG_ERROR(kChannel, "DataLayout missing for {}, Type:{}, FormatVersion:{}, Block #{}",
                           record.streamId.getName(), toString(record.recordType), record.formatVersion, i);
        }
      }
      // The result is stored even if null, which keeps the position in the vector equal to the
      // block index. A null entry also ends later records at this block.
      reader.contentReaders.push_back(ContentBlockReader::build(reader.recordFormat, i, std::move(layout)));
    }
    ContentBlockReader* blockReader = reader.contentReaders[i].get();
    // Blocks share one record reader and are read in sequence, so after one that stops, the
    // following ones are not tried.
    if (blockReader == nullptr || !blockReader->readBlock(record, *this)) {
      break;
    }
  }
  // Set even when the loop stopped early, so it does not prove that every block was read.
  reader.lastReadRecordTimestamp = record.timestamp;
}

// Consumes a block without interpreting it. True means the reader now stands just after the block;
// false means it was not fully skipped, so what follows can't be located.
bool RecordFormatStreamPlayer::onUnsupportedBlock(const CurrentRecord& record, size_t /*blockIndex*/,
                                                  const ContentBlock& block) {
  const size_t size = block.getBlockSize();
  if (size == ContentBlock::kSizeUnknown) {
    return false;
  }
  // A size the record cannot hold is refused before anything is allocated.
  if (size > record.reader->getUnreadBytes()) {
    return false;
  }
  // Skipped through a bounded scratch buffer: a compressed record's announced
  // size is only a claim until its data decodes.
  constexpr size_t kScratchSize = 64 * 1024;
  std::vector<uint8_t> scratch(std::min(size, kScratchSize));
  // A block of 150000 bytes is skipped in pieces of 65536, 65536 and 18928. A block of size 0
  // never enters the loop and counts as skipped.
  for (size_t done = 0; done < size;) {
    const size_t piece = std::min(size - done, scratch.size());
    DataReference reference(scratch.data(), static_cast<uint32_t>(piece));
    uint32_t readSize = 0;
    // A failed skip leaves the reader at an unknown place: the record stops there.
    if (record.reader->read(reference, readSize) != 0 || readSize != piece) {
      return false;
    }
    done += piece;
  }
  return true;
}

// Gives null until a record of this stream and type has matched a format. The result points into
// readers_, so the caller must not delete it or use it after this player is gone.
RecordFormatReader* RecordFormatStreamPlayer::getLastRecordFormatReader(StreamId streamId,
                                                                        RecordType recordType) const {
  auto found = lastReaders_.find({streamId, recordType});
  return found != lastReaders_.end() ? found->second : nullptr;
}

}  // namespace ktq
