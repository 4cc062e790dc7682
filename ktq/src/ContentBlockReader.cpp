/*
 * Each reader here handles one block of a record: it works out the block's exact format and size
 * and hands it to a callback of the RecordFormatStreamPlayer. Only data layout blocks are read
 * here, into the layout's own buffers; for custom, image and audio blocks the callback gets a
 * description while the bytes are still unread in record.reader. Values the record format lacks
 * are taken from data layouts read earlier, in the same record or in the stream's last
 * configuration record, so blocks must be read in order. What stays undetermined goes to
 * onUnsupportedBlock().
 */
#include "ktq/ContentBlockReader.h"

#include "ktq/ErrorCode.h"
#include "ktq/RecordFormatStreamPlayer.h"
#include "ktq/helpers/Throttler.h"
#include "logging/frontend/log_channel.h"

PINDLE_LOG_CHANNEL(kChannel, "ContentBlockReader");

namespace ktq {

using datalayout_conventions::NextContentBlockSpec;
using datalayout_conventions::VideoFrameSpec;

namespace {

// Shared by the functions below. Entries are told apart by source line and file reader, so a noisy
// file does not use up the reports of another.
utils::Throttler& throttler() {
  static utils::Throttler sThrottler(20, 10);
  return sThrottler;
}

constexpr size_t kSizeUnknown = ContentBlock::kSizeUnknown;

// First piece of a read into a buffer; later pieces double it.
constexpr size_t kFirstReadPiece = 64 * 1024;

// Reads `size` bytes of the record into `buffer`; the buffer ends up holding
// what was delivered. A size the record cannot hold is refused before the
// buffer grows, and the buffer grows with the bytes that arrive, never ahead
// of them by more than their count: a compressed record's announced size is
// only a claim until its data decodes.
int readIntoBuffer(const CurrentRecord& record, std::vector<int8_t>& buffer, size_t size) {
  // For a size of 0 the loop below never runs: the buffer ends up empty, the reader is not called
  // and the result is 0.
  buffer.clear();
  if (size > record.reader->getUnreadBytes()) {
    // The reader refuses this with its own message, before writing anything.
    DataReference refused(nullptr, static_cast<uint32_t>(std::min<size_t>(size, UINT32_MAX)));
    uint32_t readSize = 0;
    const int status = record.reader->read(refused, readSize);
    return status != 0 ? status : NOT_ENOUGH_DATA;
  }
  size_t done = 0;
  while (done < size) {
    // The first two pieces are 64 KiB, then each matches what has already arrived: 1 MiB is read
    // as 64, 64, 128, 256 and 512 KiB. The last piece is cut to what is left, so 200 KiB is read
    // as 64, 64 and 72.
    const size_t piece = std::min(size - done, std::max(kFirstReadPiece, done));
    buffer.resize(done + piece);
    // The pointer is taken anew for each piece because resize() may move the storage. The cast
    // loses nothing, since size was checked against a 32-bit count of unread bytes.
    DataReference reference(buffer.data() + done, static_cast<uint32_t>(piece));
    uint32_t readSize = 0;
    const int status = record.reader->read(reference, readSize);
    // Counted before the status is examined, so that after an error the buffer is cut to the bytes
    // that did arrive.
    done += readSize;
    if (status != 0) {
      buffer.resize(done);
      return status;
    }
    // A read may report success and still deliver too little; the caller must not take that for a
    // complete block.
    if (readSize < piece) {
      buffer.resize(done);
      return NOT_ENOUGH_DATA;
    }
  }
  return 0;
}

// Gives the layout held by the reader of block `index`, or nullptr when the index is out of range,
// the block is no data layout, or its reader is absent or has no layout. The pointer is borrowed
// from that reader, and the values are those of its latest read.
DataLayout* layoutOfBlock(RecordFormatReader& reader, size_t index) {
  if (index >= reader.contentReaders.size() ||
      reader.recordFormat.getContentBlock(index).getContentType() != ContentType::DATA_LAYOUT) {
    return nullptr;
  }
  auto* layoutReader = dynamic_cast<DataLayoutBlockReader*>(reader.contentReaders[index].get());
  return layoutReader != nullptr ? layoutReader->getLayout() : nullptr;
}

// A configuration applies only to records of its own time or later: one read at 5.0 serves a
// record at 5.0 or 6.0, but not one at 4.0, as can happen when records are not read in time order.
// A true result also guarantees that `reader` is not null, which the callers rely on before
// dereferencing it.
bool mayUsePastConfigurationReader(const CurrentRecord& record, const RecordFormatReader* reader,
                                   ContentType type) {
  if (reader != nullptr && reader->lastReadRecordTimestamp <= record.timestamp) {
    return true;
  }
  if (throttler().report(__LINE__, record.fileReader)) {
    const char* kind = type == ContentType::IMAGE ? "image" : "audio";
    const char* reason = reader == nullptr
                             ? "no configuration record was read prior to reading this"
                             : "the most recent configuration record read for this stream has a newer timestamp "
                               "than this";
    PINDLE_LOG_WARNING(kChannel,
                       "Can't define the {} block format for {} to read this {} block with DataLayout. This might "
                       "be happening, because the {} format is defined in a configuration record using datalayout "
                       "conventions, but {} {} record.",
                       kind, record.streamId.getName(), kind, kind, reason, toString(record.recordType));
  }
  return false;
}

// A copy of `block` (content type and description kept) with `size` set.
ContentBlock withSize(const ContentBlock& block, size_t size) {
  switch (block.getContentType()) {
    case ContentType::IMAGE:
      return ContentBlock(block.image(), size);
    case ContentType::AUDIO:
      return ContentBlock(block.audio(), size);
    default:
      return ContentBlock(block.getContentType(), size);
  }
}

}  // namespace

ContentBlockReader::~ContentBlockReader() = default;

// Only a data layout block takes over blockLayout; for the other types the caller's pointer is not
// moved from.
std::unique_ptr<ContentBlockReader> ContentBlockReader::build(const RecordFormat& recordFormat, size_t blockIndex,
                                                              std::unique_ptr<DataLayout>&& blockLayout) {
  switch (recordFormat.getContentBlock(blockIndex).getContentType()) {
    case ContentType::CUSTOM:
      return std::make_unique<CustomBlockReader>(recordFormat, blockIndex);
    case ContentType::EMPTY:
      return std::make_unique<EmptyBlockReader>(recordFormat, blockIndex);
    case ContentType::DATA_LAYOUT:
      return std::make_unique<DataLayoutBlockReader>(recordFormat, blockIndex, std::move(blockLayout));
    case ContentType::IMAGE:
      return std::make_unique<ImageBlockReader>(recordFormat, blockIndex);
    case ContentType::AUDIO:
      return std::make_unique<AudioBlockReader>(recordFormat, blockIndex);
    case ContentType::COUNT:
      return std::make_unique<UnsupportedBlockReader>(recordFormat, blockIndex);
  }
  // Reached only when the content type holds a value that is not an enumerator.
  return nullptr;
}

// The search is made once per reader. The spec is created before looking, so a failed search is
// remembered as a spec without a mapped layout, and later calls answer from that. Only the block
// directly before this one is considered.
bool ContentBlockReader::findNextContentBlockSpec(const CurrentRecord& record, RecordFormatStreamPlayer& player) {
  if (contentBlockSpec_) {
    return contentBlockSpec_->getMappedLayout() != nullptr;
  }
  contentBlockSpec_ = std::make_unique<NextContentBlockSpec>();
  RecordFormatReader* reader = player.getCurrentRecordFormatReader();
  if (reader == nullptr || blockIndex_ == 0) {
    return false;
  }
  DataLayout* layout = layoutOfBlock(*reader, blockIndex_ - 1);
  if (layout == nullptr) {
    return false;
  }
  contentBlockSpec_->mapLayout(*layout);
  return true;
}

// A result of 0 means that no count is known, not that the block is empty.
size_t ContentBlockReader::findAudioSampleCount(const CurrentRecord& record, RecordFormatStreamPlayer& player) {
  if (blockIndex_ == 0 || !findNextContentBlockSpec(record, player)) {
    return 0;
  }
  return contentBlockSpec_->nextAudioContentBlockSampleCount.get();
}

// A size announced by the layout just before the block wins over the one derived from the record
// format. The fallback depends on the bytes still unread, so call this before any of the block's
// data is consumed. The result may be kSizeUnknown.
size_t ContentBlockReader::findContentBlockSize(const CurrentRecord& record, RecordFormatStreamPlayer& player) {
  if (blockIndex_ > 0 && findNextContentBlockSpec(record, player) &&
      contentBlockSpec_->nextContentBlockSize.isAvailable()) {
    return contentBlockSpec_->nextContentBlockSize.get();
  }
  return recordFormat_.getBlockSize(blockIndex_, record.reader->getUnreadBytes());
}

bool EmptyBlockReader::readBlock(const CurrentRecord&, RecordFormatStreamPlayer&) { return true; }

bool UnsupportedBlockReader::readBlock(const CurrentRecord& record, RecordFormatStreamPlayer& player) {
  return player.onUnsupportedBlock(record, blockIndex_, recordFormat_.getContentBlock(blockIndex_));
}

// A block with a size in the record format is passed on unchanged; otherwise the player receives a
// new block carrying the size that was found.
bool CustomBlockReader::readBlock(const CurrentRecord& record, RecordFormatStreamPlayer& player) {
  const ContentBlock& block = recordFormat_.getContentBlock(blockIndex_);
  if (block.getBlockSize() != kSizeUnknown) {
    return player.onCustomBlockRead(record, blockIndex_, block);
  }
  const size_t size = findContentBlockSize(record, player);
  if (size == kSizeUnknown) {
    return player.onUnsupportedBlock(record, blockIndex_, block);
  }
  return player.onCustomBlockRead(record, blockIndex_, ContentBlock(ContentType::CUSTOM, size));
}

bool DataLayoutBlockReader::readBlock(const CurrentRecord& record, RecordFormatStreamPlayer& player) {
  // Without a layout there is no way to tell how many bytes belong to the block, so nothing is
  // read.
  if (!blockLayout_) {
    return false;
  }
  // The fixed part must come first, because the size of the variable part is computed from the
  // index it brings. On failure the variable data is cleared, so values of an earlier record are
  // not left beside the new fixed part.
  int status = readIntoBuffer(record, blockLayout_->getFixedData(), blockLayout_->getFixedDataSizeNeeded());
  if (status != 0) {
    blockLayout_->getVarData().clear();
    PINDLE_LOG_ERROR(kChannel, "{} failed: {}, {}", "readBlockStatus", status, errorCodeToMessage(status));
    return false;
  }
  const size_t varSize = blockLayout_->getVarDataSizeFromIndex();
  // The index comes from the file: it cannot announce more than the record still holds.
  if (varSize > record.reader->getUnreadBytes()) {
    blockLayout_->getVarData().clear();
    status = NOT_ENOUGH_DATA;
    PINDLE_LOG_ERROR(kChannel, "{} failed: {}, {}", "readBlockStatus", status, errorCodeToMessage(status));
    return false;
  }
  // The buffers live on from record to record, so an empty variable part has to clear the earlier
  // one explicitly.
  if (varSize == 0) {
    blockLayout_->getVarData().clear();
  } else {
    status = readIntoBuffer(record, blockLayout_->getVarData(), varSize);
    if (status != 0) {
      PINDLE_LOG_ERROR(kChannel, "{} failed: {}, {}", "readBlockStatus", status, errorCodeToMessage(status));
      return false;
    }
  }
  return player.onDataLayoutRead(record, blockIndex_, *blockLayout_);
}

// Tries the layouts before endIndex, nearest first, until one describes an image. True means that
// an image was found and already delivered; the player's answer is then in outResult, which is
// otherwise untouched.
bool ImageBlockReader::searchImageSpec(const CurrentRecord& record, RecordFormatStreamPlayer& player,
                                       RecordFormatReader& reader, size_t endIndex, const ContentBlock& formatBlock,
                                       size_t blockSize, bool& outResult) {
  // Decrementing inside the condition keeps the unsigned index from wrapping: endIndex 3 visits 2,
  // 1 and 0, and endIndex 0 visits nothing.
  for (size_t i = endIndex; i-- > 0;) {
    DataLayout* layout = layoutOfBlock(reader, i);
    if (layout == nullptr) {
      continue;
    }
    // The mapping stays in place after the call, so readBlock() tries this layout first for the
    // next record.
    imageSpec_.mapLayout(*layout);
    ContentBlock found = imageSpec_.getImageContentBlock(formatBlock.image(), blockSize);
    if (found.getContentType() == ContentType::IMAGE) {
      outResult = onImageFound(record, player, found);
      return true;
    }
  }
  return false;
}

// Goes from the cheapest source to the most distant: the record format itself, the layout mapped
// for an earlier record, the layouts before this block, then the last configuration record.
bool ImageBlockReader::readBlock(const CurrentRecord& record, RecordFormatStreamPlayer& player) {
  const ContentBlock& block = recordFormat_.getContentBlock(blockIndex_);
  const ImageFormat format = block.image().getImageFormat();
  size_t blockSize = kSizeUnknown;
  // A raw image with a known size is fully described. Otherwise blockSize stays unknown, and the
  // description has to come from a layout.
  if (format == ImageFormat::RAW) {
    if (block.getBlockSize() != kSizeUnknown) {
      return onImageFound(record, player, block);
    }
  } else {
    blockSize = findContentBlockSize(record, player);
  }
  if (imageSpec_.getMappedLayout() != nullptr) {
    ContentBlock found = imageSpec_.getImageContentBlock(block.image(), blockSize);
    if (found.getContentType() == ContentType::IMAGE) {
      return onImageFound(record, player, found);
    }
  }
  // Raw and video images cannot be delivered from a size alone, so a layout must describe them.
  // Other formats skip the search and need only their size.
  if (format == ImageFormat::RAW || format == ImageFormat::VIDEO) {
    bool result = true;
    RecordFormatReader* current = player.getCurrentRecordFormatReader();
    if (current != nullptr && searchImageSpec(record, player, *current, blockIndex_, block, blockSize, result)) {
      return result;
    }
    // A configuration record does not look back at an earlier configuration. For other records,
    // the used block count as end index opens all blocks of that configuration to the search, not
    // just those before blockIndex_.
    if (record.recordType != RecordType::Configuration) {
      RecordFormatReader* config = player.getLastRecordFormatReader(record.streamId, RecordType::Configuration);
      if (mayUsePastConfigurationReader(record, config, ContentType::IMAGE) &&
          searchImageSpec(record, player, *config, config->recordFormat.getUsedBlocksCount(), block, blockSize,
                          result)) {
        return result;
      }
    }
    return player.onUnsupportedBlock(record, blockIndex_, block);
  }
  if (blockSize == kSizeUnknown) {
    return player.onUnsupportedBlock(record, blockIndex_, block);
  }
  return onImageFound(record, player, withSize(block, blockSize));
}

bool ImageBlockReader::onImageFound(const CurrentRecord& record, RecordFormatStreamPlayer& player,
                                    const ContentBlock& block) {
  if (block.image().getImageFormat() == ImageFormat::VIDEO) {
    // Looked up once, in the block directly before this one. The spec is kept even when no layout
    // is found, so the lookup is not repeated for each frame.
    if (!videoFrameSpec_) {
      videoFrameSpec_ = std::make_unique<VideoFrameSpec>();
      RecordFormatReader* current = player.getCurrentRecordFormatReader();
      if (blockIndex_ > 0 && current != nullptr) {
        if (DataLayout* layout = layoutOfBlock(*current, blockIndex_ - 1)) {
          videoFrameSpec_->mapLayout(*layout);
        }
      }
    }
    // The key frame's timestamp and index are useful only together; if either is missing, the
    // block goes out without key frame details.
    if (videoFrameSpec_->getMappedLayout() != nullptr && videoFrameSpec_->keyFrameTimestamp.isAvailable() &&
        videoFrameSpec_->keyFrameIndex.isAvailable()) {
      return player.onImageRead(
          record, blockIndex_,
          ContentBlock(block, videoFrameSpec_->keyFrameTimestamp.get(), videoFrameSpec_->keyFrameIndex.get()));
    }
  }
  return player.onImageRead(record, blockIndex_, block);
}

bool AudioBlockReader::readBlock(const CurrentRecord& record, RecordFormatStreamPlayer& player) {
  const ContentBlock& block = recordFormat_.getContentBlock(blockIndex_);
  const AudioContentBlockSpec& audio = block.audio();
  // For PCM, sample format and channel count are enough to go on. Other formats, and PCM lacking
  // either, need an audio spec from a layout.
  if (audio.getAudioFormat() == AudioFormat::PCM && audio.getSampleFormat() != AudioSampleFormat::UNDEFINED &&
      audio.getChannelCount() != 0) {
    return readAudioContentBlock(record, player, block);
  }
  bool result = true;
  ContentBlock fromSpec;
  // Uses the layout that findAudioSpec() mapped for an earlier record, if there was one.
  if (audioContentFromAudioSpec(record, player, fromSpec)) {
    return readAudioContentBlock(record, player, fromSpec);
  }
  RecordFormatReader* current = player.getCurrentRecordFormatReader();
  // Only the block directly before is searched: for blockIndex_ 2 the range is 1 up to but not
  // including 2. The test for 0 keeps blockIndex_ - 1 from wrapping.
  if (blockIndex_ > 0 && current != nullptr &&
      findAudioSpec(record, player, *current, blockIndex_, blockIndex_ - 1, result)) {
    return result;
  }
  if (record.recordType != RecordType::Configuration) {
    RecordFormatReader* config = player.getLastRecordFormatReader(record.streamId, RecordType::Configuration);
    // Here the range covers all used blocks of the configuration record, starting from the last.
    if (mayUsePastConfigurationReader(record, config, ContentType::AUDIO) &&
        findAudioSpec(record, player, *config, config->recordFormat.getUsedBlocksCount(), 0, result)) {
      return result;
    }
  }
  return player.onUnsupportedBlock(record, blockIndex_, block);
}

// Goes backwards from endIndex - 1 to startIndex, skipping blocks that have no layout. Unlike the
// image search, it stops at the first layout it meets, whether or not that one describes audio. As
// there, true means the block was already handed on, with the answer in outResult.
bool AudioBlockReader::findAudioSpec(const CurrentRecord& record, RecordFormatStreamPlayer& player,
                                     RecordFormatReader& reader, size_t endIndex, size_t startIndex,
                                     bool& outResult) {
  if (endIndex <= startIndex) {
    return false;
  }
  for (size_t i = endIndex; i-- > startIndex;) {
    DataLayout* layout = layoutOfBlock(reader, i);
    if (layout == nullptr) {
      continue;
    }
    audioSpec_.mapLayout(*layout);
    ContentBlock block;
    const bool ok = audioContentFromAudioSpec(record, player, block);
    if (ok) {
      outResult = readAudioContentBlock(record, player, block);
    }
    return ok;
  }
  return false;
}

// Builds an audio block from the mapped spec, checking each value because it was read from a
// record. Sample type, channel count and sample rate are required; outBlock is written only on
// success.
bool AudioBlockReader::audioContentFromAudioSpec(const CurrentRecord& record, RecordFormatStreamPlayer& player,
                                                 ContentBlock& outBlock) {
  // A layout without a format field is taken to describe PCM.
  AudioFormat format = AudioFormat::PCM;
  if (audioSpec_.audioFormat.isAvailable()) {
    format = audioSpec_.audioFormat.get();
    if (format != AudioFormat::PCM && format != AudioFormat::OPUS) {
      return false;
    }
  }
  if (!audioSpec_.sampleType.isAvailable()) {
    return false;
  }
  const AudioSampleFormat sampleFormat = audioSpec_.sampleType.get();
  const auto sampleFormatValue = static_cast<uint8_t>(sampleFormat);
  // The stored number may lie outside the enum, so its range is checked before it is used to
  // compute sizes.
  if (sampleFormatValue < 1 || sampleFormatValue > 20) {
    return false;
  }
  if (!audioSpec_.channelCount.isAvailable() || audioSpec_.channelCount.get() == 0) {
    return false;
  }
  const uint8_t channels = audioSpec_.channelCount.get();
  if (!audioSpec_.sampleRate.isAvailable() || audioSpec_.sampleRate.get() == 0) {
    return false;
  }
  uint8_t stride = 0;
  if (audioSpec_.sampleFrameStride.isAvailable()) {
    stride = audioSpec_.sampleFrameStride.get();
    const uint32_t bps = AudioContentBlockSpec::getBytesPerSample(sampleFormat);
    // A stride of 0 passes as unspecified. Otherwise a frame must hold one sample per channel,
    // with at most three extra bytes for each: 2-byte samples in 2 channels allow strides from 4
    // to 10.
    if (stride != 0 && (stride < bps * channels || stride > (bps + 3) * channels)) {
      return false;
    }
  }
  uint32_t sampleCount = 0;
  // A missing or zero count falls back on the one announced by the layout just before this block,
  // which may itself be 0.
  if (audioSpec_.sampleCount.isAvailable() && audioSpec_.sampleCount.get() != 0) {
    sampleCount = audioSpec_.sampleCount.get();
  } else {
    sampleCount = static_cast<uint32_t>(findAudioSampleCount(record, player));
  }
  outBlock = ContentBlock(format, sampleFormat, channels, stride, audioSpec_.sampleRate.get(), sampleCount,
                          audioSpec_.stereoPairCount.get());
  return true;
}

// Settles the size and sample count against each other before the player sees the block; a
// contradiction makes the block unsupported.
bool AudioBlockReader::readAudioContentBlock(const CurrentRecord& record, RecordFormatStreamPlayer& player,
                                             const ContentBlock& block) {
  const size_t blockSize = findContentBlockSize(record, player);
  const AudioContentBlockSpec& audio = block.audio();
  if (audio.getAudioFormat() == AudioFormat::PCM) {
    if (audio.getSampleCount() != 0) {
      const size_t pcmSize = audio.getPcmBlockSize();
      // The size computed from the samples must equal the block size, unless the latter is
      // unknown; then the computed size is used.
      if (pcmSize != kSizeUnknown && (blockSize == pcmSize || blockSize == kSizeUnknown)) {
        return player.onAudioRead(record, blockIndex_, ContentBlock(audio, pcmSize));
      }
    } else {
      const uint8_t stride = audio.getSampleFrameStride();
      // With no sample count, it is derived from the size: 1920 bytes at stride 4 make 480
      // samples, while 1922 bytes leave a partial frame and are refused. Testing the stride for 0
      // first avoids a division by zero.
      if (blockSize != kSizeUnknown && stride != 0 && blockSize % stride == 0) {
        return player.onAudioRead(
            record, blockIndex_,
            ContentBlock(AudioFormat::PCM, audio.getSampleFormat(), audio.getChannelCount(), stride,
                         audio.getSampleRate(), static_cast<uint32_t>(blockSize / stride), 0));
      }
    }
  } else if (blockSize != kSizeUnknown) {
    // The size of compressed audio cannot be computed from its samples, so a known block size is
    // required.
    return player.onAudioRead(record, blockIndex_, ContentBlock(audio, blockSize));
  }
  // Only the warning is throttled; the player is told of the unsupported block each time.
  if (throttler().report(__LINE__, record.fileReader)) {
    PINDLE_LOG_WARNING(kChannel, "Can't figure out audio content block {} while we have {} bytes.",
                       audio.asString(), blockSize == kSizeUnknown ? std::string("???") : std::to_string(blockSize));
  }
  return player.onUnsupportedBlock(record, blockIndex_, block);
}

}  // namespace ktq
