// The description record: the file's tags and every stream's user and library
// tags, the first record of each recording file.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "ktq/StreamId.h"

namespace ktq {

// Tag maps pass between memory and a recording file through functions that return an int and hand
// results back by reference. Per-stream tags are keyed by StreamId, while serial number creation
// and tag upgrading edit maps already in memory and take no file.
class FileHandler;
class WriteFileHandler;

// Two separate maps let the same tag name exist in both with different values.
struct StreamTags {
  std::map<std::string, std::string> user;
  std::map<std::string, std::string> ktq;
  // Memberwise: a=1 held in `user` does not equal a=1 held in `ktq`.
  bool operator==(const StreamTags& rhs) const = default;
};

namespace DescriptionRecord {

inline constexpr const char* kOriginalNameTagName = "KTQ_Original_Recordable_Name";
inline constexpr const char* kSerialNumberTagName = "KTQ_Serial_Number";

// The map holds plain pointers, so the caller must keep every StreamTags alive during the call.
int writeDescriptionRecord(WriteFileHandler& file, const std::map<StreamId, const StreamTags*>& streamTags,
                           const std::map<std::string, std::string>& fileTags, uint32_t& inOutPreviousRecordSize);

int readDescriptionRecord(FileHandler& file, uint32_t recordHeaderSize, uint32_t& outDescriptionRecordSize,
                          std::map<StreamId, StreamTags>& outStreamTags,
                          std::map<std::string, std::string>& outFileTags);

void createStreamSerialNumbers(const std::map<std::string, std::string>& fileTags,
                               std::map<StreamId, StreamTags>& streamTags);

void upgradeStreamTags(std::map<std::string, std::string>& ktqTags);

}  // namespace DescriptionRecord

int writeSize(WriteFileHandler& file, size_t size);
int writeString(WriteFileHandler& file, const std::string& str);
int writeMap(WriteFileHandler& file, const std::map<std::string, std::string>& m);
// `inOutDataSizeLeft` is shared by reference with readMap, so successive reads can draw on one
// byte count.
int readString(FileHandler& file, std::string& outString, uint32_t& inOutDataSizeLeft);
int readMap(FileHandler& file, std::map<std::string, std::string>& outMap, uint32_t& inOutDataSizeLeft);
void jsonToTags(const std::string& jsonTags, std::map<std::string, std::string>& outTags);
std::string stripInstanceId(const std::string& name);

}  // namespace ktq
