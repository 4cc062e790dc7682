// On-disk layouts of recording files: the 80-byte file header and the 32-byte
// record header, packed and little-endian.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "ktq/StreamId.h"

namespace ktq {

// The values are stored as one byte in RecordHeader::compressionType, so renumbering them would
// change the meaning of existing files.
enum class CompressionType : uint8_t {
  None = 0,
  Lz4 = 1,
  Zstd = 2,
};


// Record types carried by record headers.
enum class RecordType : uint8_t {
  // Zero matches the default of RecordHeader::recordType, so a header not yet initialised reads as
  // Undefined.
  Undefined = 0,
  State = 1,
  Configuration = 2,
  Data = 3,
  Tags = 4,
};

std::string toString(RecordType type);
const char* recordTypeName(RecordType type);

// The largest finite double: timestamp of index and description records.
inline constexpr double kMaxTimestamp = 1.7976931348623157e308;

namespace FileFormat {

// get() and set() copy bytes without swapping them, which gives little-endian storage only on a
// little-endian host.
static_assert(std::endian::native == std::endian::little, "stored fields are copied as host values");

// A field holding the stored little-endian bytes of a T.
template <typename T>
class LittleEndian {
 public:
  LittleEndian() = default;
  explicit LittleEndian(T value) { set(value); }
  T get() const {
    T value;
    // Copying through memcpy lets a field sit at any offset of a packed struct, where reading
    // through a T pointer could be misaligned.
    std::memcpy(&value, bytes_, sizeof(T));
    return value;
  }
  void set(T value) { std::memcpy(bytes_, &value, sizeof(T)); }

 private:
  uint8_t bytes_[sizeof(T)] = {};
};

// Four characters in file order, read as a little-endian u32.
constexpr uint32_t fourCharCode(char a, char b, char c, char d) {
  // The cast to uint8_t stops a negative char from sign-extending over the other bytes, and
  // widening before the shift keeps the top byte out of a signed int's sign bit. For example, 'K',
  // 'T', 'Q', '1' gives 0x3151544B, stored as 4B 54 51 31.
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

inline constexpr uint32_t kMagicHeader1 = fourCharCode('T', 'a', 'r', 'v');
inline constexpr uint32_t kMagicHeader2 = fourCharCode('o', 'J', 'o', 'u');
inline constexpr uint32_t kMagicHeader3 = fourCharCode('r', 'n', 'a', 'l');
inline constexpr uint32_t kOriginalFileFormatVersion = fourCharCode('K', 'T', 'Q', '1');
inline constexpr uint32_t kFrontIndexFileFormatVersion = fourCharCode('K', 'T', 'Q', '2');
inline constexpr uint32_t kZstdFormatVersion = fourCharCode('K', 'T', 'Q', '3');

#pragma pack(push, 1)

struct FileHeader {
  LittleEndian<uint32_t> magicHeader1;
  LittleEndian<uint32_t> magicHeader2;
  LittleEndian<uint64_t> creationId;
  LittleEndian<uint32_t> fileHeaderSize;
  // Index records may be written with headers longer than 32 bytes, so the distance from a
  // record's start to its body comes from this field, not from sizeof(RecordHeader).
  LittleEndian<uint32_t> recordHeaderSize;
  LittleEndian<int64_t> indexRecordOffset;
  LittleEndian<int64_t> descriptionRecordOffset;
  LittleEndian<int64_t> firstUserRecordOffset;
  // Fills bytes 48 to 71, which puts magicHeader3 at 72 and the version at 76. A new field has to
  // take its space from here to keep those offsets.
  uint8_t reserved[24] = {};
  LittleEndian<uint32_t> magicHeader3;
  LittleEndian<uint32_t> fileFormatVersion;

  void init(uint32_t magic1, uint32_t magic2, uint32_t magic3, uint32_t formatVersion);
  void init() { init(kMagicHeader1, kMagicHeader2, kMagicHeader3, kOriginalFileFormatVersion); }
  bool looksLikeAKTQFile() const { return looksLikeOurFiles(kMagicHeader1, kMagicHeader2, kMagicHeader3); }
  bool looksLikeOurFiles(uint32_t magic1, uint32_t magic2, uint32_t magic3) const;
  bool isFormatSupported() const;
  // Changes only the version in memory; the header must still be written to the file. As init()
  // passes the KTQ1 version, call this after it.
  void enableFrontIndexRecordSupport() { fileFormatVersion.set(kFrontIndexFileFormatVersion); }
  int64_t getEndOfUserRecordsOffset(int64_t fileSize) const;
};

struct RecordHeader {
  LittleEndian<uint32_t> recordSize;
  LittleEndian<uint32_t> previousRecordSize;
  LittleEndian<int32_t> recordableTypeId;
  LittleEndian<uint32_t> formatVersion;
  LittleEndian<double> timestamp;
  LittleEndian<uint16_t> instanceId;
  uint8_t recordType = 0;
  uint8_t compressionType = 0;
  LittleEndian<uint32_t> uncompressedSize;

  RecordHeader() = default;

  // Here the previous record's size comes before this record's size, while the index and
  // description variants below take them the other way round. All are uint32_t, so the compiler
  // won't catch a swap.
  void initHeader(RecordType type, StreamId streamId, double time, uint32_t version, CompressionType compression,
                  uint32_t previousSize, uint32_t size, uint32_t uncompressed);
  void initIndexHeader(uint32_t version, uint32_t indexSize, uint32_t previousSize, CompressionType compression);
  void initDescriptionHeader(uint32_t version, uint32_t size, uint32_t previousSize);
  RecordableTypeId getRecordableTypeId() const;
  StreamId getStreamId() const;
  // The cast does not check the range: a stored byte of 9 yields a RecordType matching no
  // enumerator, so a switch on it needs a default path.
  RecordType getRecordType() const { return static_cast<RecordType>(recordType); }
  CompressionType getCompressionType() const { return static_cast<CompressionType>(compressionType); }
};

#pragma pack(pop)

static_assert(sizeof(FileHeader) == 80);
static_assert(sizeof(RecordHeader) == 32);

// Stored type ids above 99999 map to the top of the 16-bit range.
RecordableTypeId readRecordableTypeId(const LittleEndian<int32_t>& storedTypeId);
RecordableTypeId readRecordableTypeId(int32_t storedTypeId);

}  // namespace FileFormat
}  // namespace ktq
