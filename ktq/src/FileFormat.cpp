/*
 * Fills in and interprets the file header and the record headers of the format. Writers call the
 * init methods, which set only some of the fields; others, such as the section offsets, are left
 * to the caller. Readers use looksLikeOurFiles to recognise a file before relying on its offsets.
 * Stored type ids go through readRecordableTypeId, which folds a 32-bit value into 16 bits.
 */
#include "ktq/FileFormat.h"

#include <chrono>
#include <random>

namespace ktq {

const char* recordTypeName(RecordType type) {
  switch (type) {
    case RecordType::State:
      return "State";
    case RecordType::Configuration:
      return "Configuration";
    case RecordType::Data:
      return "Data";
    case RecordType::Tags:
      return "Tags";
    // Reached when a value cast from a stored byte matches none of the cases above.
    default:
      return "Undefined";
  }
}

std::string toString(RecordType type) { return recordTypeName(type); }

namespace FileFormat {

namespace {

constexpr uint32_t kFileHeaderSize = 80;
constexpr uint32_t kRecordHeaderSize = 32;

// Combines the time in nanoseconds, with its low 30 bits cleared, and 30 random bits. The time
// part advances about every 1.07 seconds (2^30 ns): 3,000,000 microseconds become 3,000,000,000 ns
// and are cut to 2,147,483,648. Ids made within one such step differ only by the random part.
uint64_t newCreationId() {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const uint64_t time = (static_cast<uint64_t>(micros) * 1000) & ~((uint64_t{1} << 30) - 1);
  std::random_device device("/dev/urandom");
  std::mt19937_64 engine(device());
  std::uniform_int_distribution<uint64_t> draw(0, 0xFFFFFFFFull);
  return time | (draw(engine) & ((uint64_t{1} << 30) - 1));
}

}  // namespace

void FileHeader::init(uint32_t magic1, uint32_t magic2, uint32_t magic3, uint32_t formatVersion) {
  magicHeader1.set(magic1);
  magicHeader2.set(magic2);
  magicHeader3.set(magic3);
  fileHeaderSize.set(kFileHeaderSize);
  recordHeaderSize.set(kRecordHeaderSize);
  creationId.set(newCreationId());
  fileFormatVersion.set(formatVersion);
}

// Accepts headers up to 200 bytes larger than the current ones, so a file header size of 280
// passes and 281 fails. The format version is not tested here.
bool FileHeader::looksLikeOurFiles(uint32_t magic1, uint32_t magic2, uint32_t magic3) const {
  return magicHeader1.get() == magic1 && magicHeader2.get() == magic2 && magicHeader3.get() == magic3 &&
         fileHeaderSize.get() >= kFileHeaderSize && fileHeaderSize.get() <= kFileHeaderSize + 200 &&
         recordHeaderSize.get() >= kRecordHeaderSize && recordHeaderSize.get() <= kRecordHeaderSize + 200;
}

bool FileHeader::isFormatSupported() const {
  const uint32_t version = fileFormatVersion.get();
  return version == kOriginalFileFormatVersion || version == kFrontIndexFileFormatVersion ||
         version == kZstdFormatVersion;
}

// User records end where the index starts only if the index lies behind the first user record and
// inside the file. With the first record at 500, an index at 9000 and a size of 10000, the result
// is 9000. An index at 80, ahead of the records, gives 10000, as does an offset past the end.
int64_t FileHeader::getEndOfUserRecordsOffset(int64_t fileSize) const {
  if (!looksLikeAKTQFile()) {
    return fileSize;
  }
  const int64_t indexOffset = indexRecordOffset.get();
  if (firstUserRecordOffset.get() < indexOffset && indexOffset < fileSize) {
    return indexOffset;
  }
  return fileSize;
}

// The size is stored as given, whereas initIndexHeader adds the header size itself. Casting the
// type id through uint16_t keeps the stored value non-negative.
void RecordHeader::initHeader(RecordType type, StreamId streamId, double time, uint32_t version,
                              CompressionType compression, uint32_t previousSize, uint32_t size,
                              uint32_t uncompressed) {
  recordSize.set(size);
  previousRecordSize.set(previousSize);
  recordableTypeId.set(static_cast<int32_t>(static_cast<uint16_t>(streamId.getTypeId())));
  formatVersion.set(version);
  timestamp.set(time);
  instanceId.set(streamId.getInstanceId());
  recordType = static_cast<uint8_t>(type);
  compressionType = static_cast<uint8_t>(compression);
  uncompressedSize.set(uncompressed);
}

// Takes the payload size alone: a 100-byte index behind a 32-byte header is stored as 132. The
// instance id and uncompressed size keep their previous values.
void RecordHeader::initIndexHeader(uint32_t version, uint32_t indexSize, uint32_t previousSize,
                                   CompressionType compression) {
  recordType = static_cast<uint8_t>(RecordType::Data);
  recordSize.set(indexSize + static_cast<uint32_t>(sizeof(RecordHeader)));
  previousRecordSize.set(previousSize);
  recordableTypeId.set(static_cast<int32_t>(RecordableTypeId::KTQIndex));
  formatVersion.set(version);
  timestamp.set(kMaxTimestamp);
  compressionType = static_cast<uint8_t>(compression);
}

void RecordHeader::initDescriptionHeader(uint32_t version, uint32_t size, uint32_t previousSize) {
  recordType = static_cast<uint8_t>(RecordType::Data);
  recordSize.set(size);
  previousRecordSize.set(previousSize);
  recordableTypeId.set(static_cast<int32_t>(RecordableTypeId::KTQDescription));
  formatVersion.set(version);
  timestamp.set(kMaxTimestamp);
}

RecordableTypeId RecordHeader::getRecordableTypeId() const { return readRecordableTypeId(recordableTypeId); }

StreamId RecordHeader::getStreamId() const { return {getRecordableTypeId(), instanceId.get()}; }

// Values above 99999 are shifted before the low 16 bits are kept: 100000 + 31036 = 131036, which
// gives 65500. The sum is done in 64 bits so that a value near the int32_t maximum can't overflow.
RecordableTypeId readRecordableTypeId(int32_t stored) {
  int64_t value = stored;
  if (value > 99999) {
    value += 31036;
  }
  return static_cast<RecordableTypeId>(static_cast<uint16_t>(value & 0xFFFF));
}

RecordableTypeId readRecordableTypeId(const LittleEndian<int32_t>& storedTypeId) {
  return readRecordableTypeId(storedTypeId.get());
}

}  // namespace FileFormat
}  // namespace ktq
