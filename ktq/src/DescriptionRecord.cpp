/*
 * Writes and reads the record that describes a file's streams: the tags of each stream plus the
 * tags of the file itself. Writing computes the full size first, then emits header, stream count,
 * per-stream id and two maps, and the file tags, in that order. Reading parses the header, limits
 * the payload to what the file holds and branches on the format version; the older layout keeps
 * names and tags as JSON, which is converted to the same maps. The read helpers share a count of
 * bytes left, which bounds sizes and counts before they are used. Both read paths end by filling
 * in missing serial numbers.
 */
#include "ktq/DescriptionRecord.h"

#include <rapidjson/document.h>

#include <cstring>

#include "ktq/ErrorCode.h"
#include "ktq/FileFormat.h"
#include "ktq/FileHandler.h"
#include "ktq/helpers/XXH64Digester.h"
#include "logging/frontend/log_channel.h"

PINDLE_LOG_CHANNEL(kChannel, "KTQDescriptionRecord");

namespace ktq {

namespace {

constexpr uint32_t kDescriptionFormatVersion = 2;
constexpr uint32_t kLegacyDescriptionFormatVersion = 1;
constexpr size_t kStoredStreamIdSize = 6;
// The smallest stored forms: a string is its size; a map entry two strings; a
// stream an id and two maps.
constexpr uint32_t kMinMapEntrySize = 8;
// An id of 6 bytes and two empty maps of 4 bytes each: 14 in all.
constexpr uint32_t kMinStreamSize = kStoredStreamIdSize + 8;
// Limits how much of one value enters a serial number's digest. Changing it would change the
// serials generated for tags with longer values.
constexpr size_t kMaxDigestedValueSize = 2000;

#pragma pack(push, 1)
// Stored byte for byte in the file, so its layout is part of the format: 4 bytes of type, then 2
// of instance, without padding.
struct DiskStreamId {
  FileFormat::LittleEndian<int32_t> typeId;
  FileFormat::LittleEndian<uint16_t> instanceId;
};
#pragma pack(pop)
static_assert(sizeof(DiskStreamId) == kStoredStreamIdSize);

void logCall(const char* callText, int status) {
  PINDLE_LOG_ERROR(kChannel, "{} failed: {}, {}", callText, status, errorCodeToMessage(status));
}

void logWriteError(const FileHandler& file, size_t size, int status) {
  PINDLE_LOG_ERROR(kChannel, "File write error, {} instead of {}, Error: {}, {}", file.getLastRWSize(), size, status,
                   errorCodeToMessage(status));
}

// Must match what writeMap emits: a 4-byte count, then for each entry two 4-byte lengths and the
// text. One entry "a" to "bc" takes 4 + 8 + 3 = 15 bytes. The record size in the header is built
// from this.
size_t mapSize(const std::map<std::string, std::string>& m) {
  size_t size = 4;
  for (const auto& [key, value] : m) {
    size += 8 + key.size() + value.size();
  }
  return size;
}

// Reads a u32 count; a short read without a handler error counts as 0.
int readCount(FileHandler& file, uint32_t& outCount, uint32_t& inOutDataSizeLeft, const char* callText) {
  if (inOutDataSizeLeft <= 3) {
    logCall(callText, NOT_ENOUGH_DATA);
    return NOT_ENOUGH_DATA;
  }
  FileFormat::LittleEndian<uint32_t> count;
  if (file.read(count) != SUCCESS) {
    const int error = file.getLastError();
    if (error != SUCCESS) {
      logCall(callText, error);
      return error;
    }
    outCount = 0;
    return SUCCESS;
  }
  inOutDataSizeLeft -= 4;
  outCount = count.get();
  return SUCCESS;
}

// Skips a UTF-8 byte order mark before parsing. Parsing runs on the C string, so it ends at the
// first NUL. Callers must check HasParseError before using the result.
rapidjson::Document parseJson(const std::string& text) {
  const char* start = text.c_str();
  if (text.size() >= 3 && std::memcmp(start, "\xEF\xBB\xBF", 3) == 0) {
    start += 3;
  }
  rapidjson::Document document;
  document.Parse(start);
  return document;
}

// Each key goes in with its terminating NUL and each value is followed by a zero byte, so "ab" to
// "c" and "a" to "bc" feed different bytes. Values that agree in their first 2000 bytes and differ
// later feed the same ones.
void ingestCapped(XXH64Digester& digester, const std::map<std::string, std::string>& m) {
  static constexpr char kTypeName[] = "map<string, string>";
  digester.ingest(kTypeName, sizeof(kTypeName) - 1);
  for (const auto& [key, value] : m) {
    digester.ingest(key.c_str(), key.size() + 1);
    digester.ingest(value.c_str(), std::min(value.size(), kMaxDigestedValueSize));
    digester.ingest("", 1);
  }
}

int readVersion2(FileHandler& file, uint32_t& dataSizeLeft, std::map<StreamId, StreamTags>& outStreamTags,
                 std::map<std::string, std::string>& outFileTags) {
  constexpr const char* kStreamsText = "readMap(file, outStreamTags, dataSizeLeft)";
  uint32_t count = 0;
  int status = readCount(file, count, dataSizeLeft, "readSize(file, count, sizeLeft)");
  // Checked before the loop so that a corrupt count is refused at once. With 30 bytes left at most
  // two streams fit, as 30 / 14 is 2, and a count of 3 fails.
  if (status == SUCCESS && count > dataSizeLeft / kMinStreamSize) {
    status = NOT_ENOUGH_DATA;  // more streams than the record can hold
  }
  for (uint32_t i = 0; status == SUCCESS && i < count; ++i) {
    if (dataSizeLeft < kStoredStreamIdSize) {
      status = NOT_ENOUGH_DATA;
      break;
    }
    DiskStreamId diskId;
    if (file.read(diskId) != SUCCESS) {
      status = file.getLastError();
      break;
    }
    dataSizeLeft -= kStoredStreamIdSize;
    // operator[] creates the stream's entry if needed. An id that appears twice lands in the same
    // entry, where tags of the same name take the later value.
    StreamTags& tags = outStreamTags[StreamId(FileFormat::readRecordableTypeId(diskId.typeId), diskId.instanceId.get())];
    status = readMap(file, tags.user, dataSizeLeft);
    if (status != SUCCESS) {
      logCall("readMap(file, tags.user, sizeLeft)", status);
      break;
    }
    status = readMap(file, tags.ktq, dataSizeLeft);
    if (status != SUCCESS) {
      logCall("readMap(file, tags.ktq, sizeLeft)", status);
      break;
    }
  }
  if (status != SUCCESS) {
    logCall(kStreamsText, status);
    return status;
  }
  for (auto& [id, tags] : outStreamTags) {
    DescriptionRecord::upgradeStreamTags(tags.ktq);
  }
  status = readMap(file, outFileTags, dataSizeLeft);
  if (status != SUCCESS) {
    logCall("readMap(file, outFileTags, dataSizeLeft)", status);
    return status;
  }
  // Has to come after the name upgrade and the file tags, since both feed the digest behind each
  // generated serial.
  DescriptionRecord::createStreamSerialNumbers(outFileTags, outStreamTags);
  return SUCCESS;
}

int readVersion1(FileHandler& file, uint32_t& dataSizeLeft, std::map<StreamId, StreamTags>& outStreamTags,
                 std::map<std::string, std::string>& outFileTags) {
  constexpr const char* kDescriptionsText = "readMap(file, descriptions, dataSizeLeft)";
  // The older layout stores one JSON text per stream. All of them are read before any is parsed,
  // and a repeated id keeps the last text.
  std::map<StreamId, std::string> descriptions;
  uint32_t count = 0;
  int status = readCount(file, count, dataSizeLeft, "readSize(file, count, sizeLeft)");
  // The smallest entry is a 6-byte id and an empty string of 4 bytes, so 25 bytes left allow at
  // most two.
  if (status == SUCCESS && count > dataSizeLeft / (kStoredStreamIdSize + 4)) {
    status = NOT_ENOUGH_DATA;
  }
  for (uint32_t i = 0; status == SUCCESS && i < count; ++i) {
    if (dataSizeLeft < kStoredStreamIdSize) {
      status = NOT_ENOUGH_DATA;
      break;
    }
    DiskStreamId diskId;
    if (file.read(diskId) != SUCCESS) {
      status = file.getLastError();
      break;
    }
    dataSizeLeft -= kStoredStreamIdSize;
    StreamId id(FileFormat::readRecordableTypeId(diskId.typeId), diskId.instanceId.get());
    status = readString(file, descriptions[id], dataSizeLeft);
    if (status != SUCCESS) {
      logCall("readString(file, outMap[id.getStreamId()], sizeLeft)", status);
    }
  }
  if (status != SUCCESS) {
    logCall(kDescriptionsText, status);
    return status;
  }
  // Bad JSON does not fail the read: the stream is still listed, with no user tags and an empty
  // original name. Within "tags", members that are not strings are skipped.
  for (const auto& [id, json] : descriptions) {
    StreamTags& tags = outStreamTags[id];
    rapidjson::Document document = parseJson(json);
    std::string name;
    if (!document.HasParseError() && document.IsObject()) {
      // Read through a const view: its member iterators compare without C++20's
      // reversed-operator ambiguity.
      const rapidjson::Value& root = document;
      auto nameMember = root.FindMember("name");
      if (nameMember != root.MemberEnd() && nameMember->value.IsString()) {
        name.assign(nameMember->value.GetString(), nameMember->value.GetStringLength());
      } else {
        PINDLE_LOG_WARNING(kChannel, "Verify '{}' failed: missing name in description",
                           "name != document.MemberEnd() && name->value.IsString()");
      }
      auto tagsMember = root.FindMember("tags");
      if (tagsMember != root.MemberEnd() && tagsMember->value.IsObject()) {
        for (auto tag = tagsMember->value.MemberBegin(); tag != tagsMember->value.MemberEnd(); ++tag) {
          if (tag->name.IsString() && tag->value.IsString()) {
            tags.user[std::string(tag->name.GetString(), tag->name.GetStringLength())] =
                std::string(tag->value.GetString(), tag->value.GetStringLength());
          }
        }
      }
    } else {
      PINDLE_LOG_WARNING(kChannel, "Verify '{}' failed: Improper name & tags", "document.IsObject()");
    }
    tags.ktq[DescriptionRecord::kOriginalNameTagName] = stripInstanceId(name);
  }
  std::string jsonTags;
  status = readString(file, jsonTags, dataSizeLeft);
  if (status != SUCCESS) {
    logCall("readString(file, jsonTags, dataSizeLeft)", status);
    return status;
  }
  // Leftover bytes are only logged. The tags read so far are still used.
  if (dataSizeLeft > 0) {
    PINDLE_LOG_DEBUG(kChannel, "Description record bug: {} bytes left.", dataSizeLeft);
  }
  jsonToTags(jsonTags, outFileTags);
  DescriptionRecord::createStreamSerialNumbers(outFileTags, outStreamTags);
  return SUCCESS;
}

}  // namespace

// Sizes are stored in 32 bits. Within a description record the narrowing loses nothing, because
// writeDescriptionRecord first checks that the whole record, and so each part of it, fits.
int writeSize(WriteFileHandler& file, size_t size) {
  const FileFormat::LittleEndian<uint32_t> value(static_cast<uint32_t>(size));
  const int status = file.write(value);
  if (status != SUCCESS) {
    logWriteError(file, sizeof(value), status);
  }
  return status;
}

int writeString(WriteFileHandler& file, const std::string& str) {
  int status = writeSize(file, str.size());
  if (status != SUCCESS) {
    logCall("writeSize(file, str.size())", status);
    return status;
  }
  if (!str.empty()) {
    status = file.write(str.data(), str.size());
    if (status != SUCCESS) {
      logWriteError(file, str.size(), status);
    }
  }
  return status;
}

// Entries go out in the map's key order, so equal maps give identical bytes. Errors are logged at
// each level on the way up, which leaves a trace of the nested calls.
int writeMap(WriteFileHandler& file, const std::map<std::string, std::string>& m) {
  int status = writeSize(file, m.size());
  if (status != SUCCESS) {
    logCall("writeSize(file, m.size())", status);
    return status;
  }
  for (const auto& pair : m) {
    status = writeString(file, pair.first);
    if (status != SUCCESS) {
      logCall("writeString(file, pair.first)", status);
      return status;
    }
    status = writeString(file, pair.second);
    if (status != SUCCESS) {
      logCall("writeString(file, pair.second)", status);
      return status;
    }
  }
  return SUCCESS;
}

// The length is compared with the bytes left before the string is resized, so a corrupt length
// cannot cause a huge allocation. With 10 bytes left, a length of 6 uses up 4 + 6 and leaves 0,
// while 7 is refused.
int readString(FileHandler& file, std::string& outString, uint32_t& inOutDataSizeLeft) {
  uint32_t size = 0;
  const int status = readCount(file, size, inOutDataSizeLeft, "readSize(file, charCount, dataSizeLeft)");
  if (status != SUCCESS) {
    return status;
  }
  if (size > inOutDataSizeLeft) {
    return NOT_ENOUGH_DATA;
  }
  inOutDataSizeLeft -= size;
  outString.resize(size);
  if (size > 0 && file.read(outString.data(), size) != SUCCESS) {
    return file.getLastError() != SUCCESS ? file.getLastError() : NOT_ENOUGH_DATA;
  }
  return SUCCESS;
}

// Adds to outMap without clearing it; a repeated key takes the later value. After a failure,
// entries read before it remain in the map.
int readMap(FileHandler& file, std::map<std::string, std::string>& outMap, uint32_t& inOutDataSizeLeft) {
  uint32_t count = 0;
  int status = readCount(file, count, inOutDataSizeLeft, "readSize(file, count, sizeLeft)");
  if (status != SUCCESS) {
    return status;
  }
  // Even an empty entry takes 8 bytes for its two lengths, so 20 bytes left allow at most two
  // entries.
  if (count > inOutDataSizeLeft / kMinMapEntrySize) {
    return NOT_ENOUGH_DATA;  // more entries than the record can hold
  }
  for (uint32_t i = 0; i < count; ++i) {
    std::string name, value;
    status = readString(file, name, inOutDataSizeLeft);
    if (status != SUCCESS) {
      logCall("readString(file, name, sizeLeft)", status);
      return status;
    }
    status = readString(file, value, inOutDataSizeLeft);
    if (status != SUCCESS) {
      logCall("readString(file, value, sizeLeft)", status);
      return status;
    }
    outMap[name] = std::move(value);
  }
  return SUCCESS;
}

// Replaces outTags. Text that is not a JSON object leaves it empty with just a warning, and
// members whose value is not a string are dropped.
void jsonToTags(const std::string& jsonTags, std::map<std::string, std::string>& outTags) {
  outTags.clear();
  rapidjson::Document document = parseJson(jsonTags);
  if (document.HasParseError() || !document.IsObject()) {
    PINDLE_LOG_WARNING(kChannel, "Verify '{}' failed: Improper tags: '{}'", "document.IsObject()", jsonTags);
    return;
  }
  // Read through a const view: its member iterators compare without C++20's
  // reversed-operator ambiguity.
  const rapidjson::Value& root = document;
  for (auto member = root.MemberBegin(); member != root.MemberEnd(); ++member) {
    if (member->name.IsString() && member->value.IsString()) {
      outTags[std::string(member->name.GetString(), member->name.GetStringLength())] =
          std::string(member->value.GetString(), member->value.GetStringLength());
    }
  }
}

// Cuts a trailing " #" and digits: "Camera #12" becomes "Camera", while "Camera #1a" stays whole.
// Only the last marker is looked at, so "A #1 #2" becomes "A #1". Names of up to three characters
// are returned as they are, which keeps " #1" from becoming empty.
std::string stripInstanceId(const std::string& name) {
  if (name.size() <= 3) {
    return name;
  }
  const size_t marker = name.rfind(" #");
  if (marker == std::string::npos) {
    return name;
  }
  for (size_t i = marker + 2; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') {
      return name;
    }
  }
  return name.substr(0, marker);
}

namespace DescriptionRecord {

// The tag pointers in streamTags are dereferenced without a check, so they must not be null.
// inOutPreviousRecordSize goes into the header as the size of the record before this one and takes
// this record's size only after everything is written. On failure it keeps its old value, though
// part of the record may already be in the file.
int writeDescriptionRecord(WriteFileHandler& file, const std::map<StreamId, const StreamTags*>& streamTags,
                           const std::map<std::string, std::string>& fileTags, uint32_t& inOutPreviousRecordSize) {
  // Header, the 4-byte stream count and the file tags; the loop adds each stream. This sum must
  // follow any change to what is written below, since readers take the payload length from it.
  size_t recordSize = sizeof(FileFormat::RecordHeader) + 4 + mapSize(fileTags);
  for (const auto& [id, tags] : streamTags) {
    recordSize += kStoredStreamIdSize + mapSize(tags->user) + mapSize(tags->ktq);
  }
  if (recordSize > UINT32_MAX) {
    PINDLE_LOG_ERROR(kChannel, "Description record of {} bytes is too large", recordSize);
    return TOO_MUCH_DATA;
  }
  FileFormat::RecordHeader header;
  header.initDescriptionHeader(kDescriptionFormatVersion, static_cast<uint32_t>(recordSize), inOutPreviousRecordSize);
  int status = file.write(header);
  if (status != SUCCESS) {
    logWriteError(file, sizeof(header), status);
    return status;
  }
  status = writeSize(file, streamTags.size());
  if (status != SUCCESS) {
    logCall("writeSize(file, map.size())", status);
    return status;
  }
  for (const auto& pair : streamTags) {
    DiskStreamId diskId;
    // Passing through uint16_t prevents sign extension, so the stored value lies between 0 and
    // 65535.
    diskId.typeId.set(static_cast<int32_t>(static_cast<uint16_t>(pair.first.getTypeId())));
    diskId.instanceId.set(pair.first.getInstanceId());
    status = file.write(diskId);
    if (status != SUCCESS) {
      logWriteError(file, sizeof(diskId), status);
    } else if ((status = writeMap(file, pair.second->user)) != SUCCESS) {
      logCall("writeMap(file, pair.second->user)", status);
    } else if ((status = writeMap(file, pair.second->ktq)) != SUCCESS) {
      logCall("writeMap(file, pair.second->ktq)", status);
    }
    if (status != SUCCESS) {
      logCall("writeMap(file, streamTags)", status);
      return status;
    }
  }
  status = writeMap(file, fileTags);
  if (status != SUCCESS) {
    logCall("writeMap(file, fileTags)", status);
    return status;
  }
  inOutPreviousRecordSize = static_cast<uint32_t>(recordSize);
  return SUCCESS;
}

// Expects the file to be positioned at the record's header. Both output maps are cleared first, so
// nothing from an earlier read survives, but a failure midway can leave them partly filled.
int readDescriptionRecord(FileHandler& file, uint32_t recordHeaderSize, uint32_t& outDescriptionRecordSize,
                          std::map<StreamId, StreamTags>& outStreamTags,
                          std::map<std::string, std::string>& outFileTags) {
  outStreamTags.clear();
  outFileTags.clear();
  // A larger size is accepted: the known header is copied from the front, and the extra bytes are
  // consumed so that the payload starts at the right place.
  recordHeaderSize = std::max<uint32_t>(recordHeaderSize, sizeof(FileFormat::RecordHeader));
  std::string headerBytes(recordHeaderSize, '\0');
  if (file.read(headerBytes.data(), recordHeaderSize) != SUCCESS) {
    PINDLE_LOG_DEBUG(kChannel, "Can't read description header. Read {} bytes, expected {} bytes.",
                     file.getLastRWSize(), recordHeaderSize);
    return file.getLastError();
  }
  FileFormat::RecordHeader header;
  std::memcpy(&header, headerBytes.data(), sizeof(header));
  outDescriptionRecordSize = header.recordSize.get();
  // The payload needs at least a 4-byte count. The sum is made in 64 bits so that it cannot wrap,
  // and passing this test keeps the subtraction below from underflowing.
  if (outDescriptionRecordSize < uint64_t{recordHeaderSize} + 4) {
    PINDLE_LOG_DEBUG(kChannel, "Record size too small. Corrupt?");
    outDescriptionRecordSize = 0;
    return NOT_ENOUGH_DATA;
  }
  uint32_t dataSizeLeft = outDescriptionRecordSize - recordHeaderSize;
  // A record claiming more bytes than the file holds can only be read up to the file's end.
  const int64_t bytesInFile = file.getTotalSize() - file.getPos();
  if (bytesInFile >= 0 && dataSizeLeft > bytesInFile) {
    dataSizeLeft = static_cast<uint32_t>(bytesInFile);
  }
  switch (header.formatVersion.get()) {
    case kDescriptionFormatVersion:
      return readVersion2(file, dataSizeLeft, outStreamTags, outFileTags);
    case kLegacyDescriptionFormatVersion:
      return readVersion1(file, dataSizeLeft, outStreamTags, outFileTags);
    default:
      PINDLE_LOG_DEBUG(kChannel, "Unsupported description record format.");
      return UNSUPPORTED_DESCRIPTION_FORMAT_VERSION;
  }
}

// Fills in a serial for streams that have none and keeps existing ones. The serial is a digest of
// the file tags, the stream's tags, its type and its rank among streams of that type, so reading
// the same tags again gives the same serial.
void createStreamSerialNumbers(const std::map<std::string, std::string>& fileTags,
                               std::map<StreamId, StreamTags>& streamTags) {
  std::string fileTagsDigest;
  std::map<RecordableTypeId, uint16_t> typeCounters;
  for (auto& [id, tags] : streamTags) {
    // Counted even for streams that already have a serial, so a stream's rank does not depend on
    // which others have one. Two streams of one type with equal tags get ranks 1 and 2 and so
    // digest different input.
    uint16_t& counter = typeCounters[id.getTypeId()];
    counter++;
    // operator[] inserts an empty entry when there is no serial, so that entry is part of tags.ktq
    // when the map is digested below.
    std::string& serial = tags.ktq[kSerialNumberTagName];
    if (!serial.empty()) {
      continue;
    }
    // Computed at the first stream that needs it and reused for the others, so a file whose
    // streams all have serials skips this work.
    if (fileTagsDigest.empty()) {
      XXH64Digester digester;
      ingestCapped(digester, fileTags);
      fileTagsDigest = digester.digestToString();
    }
    XXH64Digester digester;
    digester.ingest(fileTagsDigest.c_str(), fileTagsDigest.size() + 1);
    ingestCapped(digester, tags.user);
    digester.ingest(tags.ktq);
    const uint16_t typeAndCount[2] = {static_cast<uint16_t>(id.getTypeId()), counter};
    digester.ingest(typeAndCount, sizeof(typeAndCount));
    serial = digester.digestToString();
  }
}

// Does nothing when there is no original name. Each call strips one more " #" and digits suffix,
// if the name has one.
void upgradeStreamTags(std::map<std::string, std::string>& ktqTags) {
  auto found = ktqTags.find(kOriginalNameTagName);
  if (found != ktqTags.end()) {
    found->second = stripInstanceId(found->second);
  }
}

}  // namespace DescriptionRecord
}  // namespace ktq
