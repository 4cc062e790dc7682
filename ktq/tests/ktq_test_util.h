// Shared pieces of the recording-library tests: temporary folders, captured
// log lines, a hand-written little-endian parser and a small recording writer.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ktq/Compressor.h"
#include "ktq/DescriptionRecord.h"
#include "ktq/DiskFile.h"
#include "ktq/FileFormat.h"
#include "ktq/IndexRecord.h"
#include "ktq/Record.h"

namespace ktq_test {

using Bytes = std::vector<uint8_t>;

// A fresh folder under the system's temporary folder, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Captures every log line while alive.
class LogCapture {
 public:
  struct Line {
    uint32_t level;
    std::string channel;
    std::string text;
  };
  LogCapture();
  ~LogCapture();
  std::vector<Line> lines() const;
  // True when a captured line contains `text`.
  bool contains(const std::string& text) const;
  size_t count(const std::string& text) const;
  void clear();

 private:
  static int32_t sink(uint32_t level, const char* channel, size_t channelLength, const char* text, size_t length,
                      void* userData);
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

Bytes readFile(const std::string& path);
void writeFile(const std::string& path, const Bytes& bytes);
bool fileExists(const std::string& path);
std::vector<std::string> listDir(const std::string& path);

// Little-endian reads, written by hand so that tests do not read files through
// the structures they check.
uint16_t le16(const Bytes& b, size_t offset);
uint32_t le32(const Bytes& b, size_t offset);
uint64_t le64(const Bytes& b, size_t offset);
double leDouble(const Bytes& b, size_t offset);
void putLe32(Bytes& b, size_t offset, uint32_t value);
void putLe64(Bytes& b, size_t offset, uint64_t value);

struct ParsedRecordHeader {
  uint32_t recordSize;
  uint32_t previousRecordSize;
  int32_t typeId;
  uint32_t formatVersion;
  double timestamp;
  uint16_t instanceId;
  uint8_t recordType;
  uint8_t compressionType;
  uint32_t uncompressedSize;
};
ParsedRecordHeader parseRecordHeader(const Bytes& b, size_t offset);

// The deterministic payload of user record `n` of a test recording: sizes from
// a few bytes to a few KiB, half of them compressible.
Bytes payloadFor(uint64_t n);
ktq::StreamId streamFor(uint64_t n);
double timestampFor(uint64_t n);

// A small recording writer built on the container parts: header, description,
// optional preallocated or split index, records with their index entries, and
// completion of the index.
class RecordingWriter {
 public:
  enum class Layout { Classic, Preallocated, Split };

  RecordingWriter(Layout layout, ktq::CompressionPreset preset) : layout_(layout) { manager_.setCompression(preset); }
  // Creates the file at `path` (split files: head at path, records in path_1...).
  int create(const std::string& path, const std::map<std::string, std::string>& options = {},
             size_t preliminaryEntries = 3);
  int writeRecord(uint64_t n);
  // Writes `n`'s record from a caller payload.
  int writeRecord(uint64_t n, const Bytes& payload);
  int close();
  // Record files hold the user records (the second chunk of a split file).
  ktq::DiskFile& recordFile() { return file_; }
  const ktq::FileFormat::FileHeader& header() const { return header_; }
  uint32_t previousRecordSize() const { return previousRecordSize_; }

 private:
  Layout layout_;
  ktq::DiskFile file_;
  ktq::FileFormat::FileHeader header_{};
  ktq::IndexRecord::Writer indexWriter_;
  ktq::RecordManager manager_;
  ktq::Compressor compressor_;
  uint32_t previousRecordSize_ = 0;
};

// The streams and tags every test recording describes.
std::map<ktq::StreamId, ktq::StreamTags> testStreamTags();
std::map<std::string, std::string> testFileTags();

// Opens a recording and reads its index (and rebuilds it when asked).
struct OpenedRecording {
  ktq::DiskFile file;
  std::unique_ptr<ktq::IndexRecord::Reader> reader;
  ktq::FileFormat::FileHeader header{};
  std::set<ktq::StreamId> streams;
  std::vector<ktq::IndexRecord::RecordInfo> index;
  int readStatus = 0;
  bool indexComplete = false;
  bool hasSplitHeadChunk = false;
};
int openRecording(const std::vector<std::string>& chunks, OpenedRecording& out);
int rebuildRecording(OpenedRecording& opened, bool writeFixedIndex);

// Runs `check` in a child whose address space may grow by at most 512 MiB, so
// that a huge allocation fails the test instead of the machine; the result is
// the child's count of failed checks (100 when it did not exit normally, 101
// when it threw). Under AddressSanitizer the address space is not bounded.
int withBoundedMemory(const std::function<int()>& check);

// Reads record `info` back through the decompressor: its payload bytes.
int readPayload(ktq::FileHandler& file, const ktq::IndexRecord::RecordInfo& info, Bytes& outPayload);

}  // namespace ktq_test
