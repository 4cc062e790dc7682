// The recording-file reader on arbitrary files. A file is opened read-only and
// every record is read through its stream's record formats (layouts, images,
// audio, custom blocks). The same file is then opened with its rebuilt index
// written back: it must read exactly as the read-only open did, and a second
// such open must leave its bytes as they are.
//
// Input: the file's bytes; when they hold the marker "#CHUNK1#", the bytes
// after it are the file's second chunk (a split recording's records).
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "ktq/RecordFileReader.h"
#include "ktq/RecordFormatStreamPlayer.h"
#include "ktq_fuzz_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

using ktq_fuzz::check;
using ktq_fuzz::silenceLogs;

void writeBytes(const std::string& path, const std::uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  check(out.good(), "write failed");
}

Bytes readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes the input as a recording at `path` (and `path`_1 when it has a
// second chunk; a stale second chunk is removed).
void writeRecording(const std::string& path, const std::uint8_t* data, size_t size) {
  static const char kMarker[] = "#CHUNK1#";
  const std::uint8_t* end = data + size;
  const std::uint8_t* marker = std::search(data, end, kMarker, kMarker + 8);
  writeBytes(path, data, static_cast<size_t>(marker - data));
  if (marker != end) {
    writeBytes(path + "_1", marker + 8, static_cast<size_t>(end - marker - 8));
  } else {
    ::unlink((path + "_1").c_str());
  }
}

uint64_t fnv(uint64_t hash, const void* data, size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    hash = (hash ^ bytes[i]) * 1099511628211ull;
  }
  return hash;
}

// Writes down everything it is given: record headers, layouts with their
// values, and the bytes of image, audio and custom blocks.
class DigestPlayer : public ktq::RecordFormatStreamPlayer {
 public:
  std::string digest;

  bool processRecordHeader(const ktq::CurrentRecord& record, ktq::DataReference& reference) override {
    uint64_t bits = 0;
    std::memcpy(&bits, &record.timestamp, sizeof(bits));
    digest += "\nrecord " + record.streamId.getNumericName() + " " + std::to_string(int(record.recordType)) + " " +
              std::to_string(record.formatVersion) + " " + std::to_string(bits) + " " +
              std::to_string(record.recordSize) + ":";
    return ktq::RecordFormatStreamPlayer::processRecordHeader(record, reference);
  }
  bool onDataLayoutRead(const ktq::CurrentRecord&, size_t blockIndex, ktq::DataLayout& layout) override {
    ktq::JsonFormatProfileSpec values;
    values.writeValue = true;
    digest += " layout " + std::to_string(blockIndex) + " " + layout.asJson(values);
    return true;
  }
  bool onImageRead(const ktq::CurrentRecord& record, size_t blockIndex, const ktq::ContentBlock& block) override {
    return readBlock("image", record, blockIndex, block);
  }
  bool onAudioRead(const ktq::CurrentRecord& record, size_t blockIndex, const ktq::ContentBlock& block) override {
    return readBlock("audio", record, blockIndex, block);
  }
  bool onCustomBlockRead(const ktq::CurrentRecord& record, size_t blockIndex,
                         const ktq::ContentBlock& block) override {
    return readBlock("custom", record, blockIndex, block);
  }
  bool onUnsupportedBlock(const ktq::CurrentRecord& record, size_t blockIndex,
                          const ktq::ContentBlock& block) override {
    digest += " unsupported " + std::to_string(blockIndex) + " " + block.asString();
    return ktq::RecordFormatStreamPlayer::onUnsupportedBlock(record, blockIndex, block);
  }

 private:
  // Reads the block's bytes in bounded pieces, as a careful player would.
  bool readBlock(const char* kind, const ktq::CurrentRecord& record, size_t blockIndex,
                 const ktq::ContentBlock& block) {
    const size_t size = block.getBlockSize();
    digest += std::string(" ") + kind + " " + std::to_string(blockIndex) + " " + block.asString();
    if (size == ktq::ContentBlock::kSizeUnknown || size > record.reader->getUnreadBytes()) {
      return false;
    }
    std::vector<std::uint8_t> piece(std::min<size_t>(size, 65536));
    uint64_t hash = 14695981039346656037ull;
    for (size_t done = 0; done < size;) {
      const size_t n = std::min(size - done, piece.size());
      ktq::DataReference reference(piece.data(), static_cast<uint32_t>(n));
      uint32_t readSize = 0;
      const int status = record.reader->read(reference, readSize);
      hash = fnv(hash, piece.data(), readSize);
      if (status != 0 || readSize != n) {
        digest += " failed " + std::to_string(status);
        return false;
      }
      done += n;
    }
    digest += " " + std::to_string(hash);
    return true;
  }
};

// What an open shows: its status, streams with their tags, the index with
// offsets counted from the first record, and every record read.
struct View {
  int status = 0;
  std::string streams;
  std::vector<std::tuple<uint64_t, uint32_t, int, int64_t>> entries;
  std::string records;
  bool operator==(const View& rhs) const = default;
};

View openAndRead(const std::string& path, bool autoWriteFixedIndex) {
  View view;
  ktq::RecordFileReader reader;
  view.status = reader.openFile(path, autoWriteFixedIndex);
  if (view.status != 0) {
    return view;
  }
  DigestPlayer player;
  for (ktq::StreamId id : reader.getStreams()) {
    const ktq::StreamTags& tags = reader.getTags(id);
    view.streams += id.getNumericName() + " " + reader.getFlavor(id) + " " +
                    std::to_string(tags.user.size()) + " " + std::to_string(tags.ktq.size()) + " " +
                    std::to_string(reader.getRecordCount(id)) + ";";
    reader.setStreamPlayer(id, &player);
    if (reader.getLastRecord(id, ktq::RecordType::Data) != nullptr) {
      reader.getRecord(id, ktq::RecordType::Data, 0);
    }
  }
  const auto& index = reader.getIndex();
  int64_t first = std::numeric_limits<int64_t>::max();
  for (const auto& entry : index) first = std::min(first, entry.fileOffset);
  for (const auto& entry : index) {
    uint64_t bits = 0;
    std::memcpy(&bits, &entry.timestamp, sizeof(bits));
    view.entries.emplace_back(bits, (static_cast<uint32_t>(entry.streamId.getTypeId()) << 16) | entry.streamId.getInstanceId(),
                              int(entry.recordType), entry.fileOffset - first);
  }
  for (const auto& entry : index) {
    player.digest += " status " + std::to_string(reader.readRecord(entry));
  }
  view.records = std::move(player.digest);
  return view;
}

// Says how two views differ, before the target stops.
void checkSame(const View& expected, const View& actual, const char* what) {
  if (expected == actual) {
    return;
  }
  std::fprintf(stderr, "status %d / %d\nstreams %s\n        %s\nentries %zu / %zu\n", expected.status, actual.status,
               expected.streams.c_str(), actual.streams.c_str(), expected.entries.size(), actual.entries.size());
  for (size_t i = 0; i < std::min(expected.entries.size(), actual.entries.size()); ++i) {
    if (expected.entries[i] != actual.entries[i]) {
      std::fprintf(stderr, "entry %zu: offset %lld / %lld\n", i, (long long)std::get<3>(expected.entries[i]),
                   (long long)std::get<3>(actual.entries[i]));
      break;
    }
  }
  std::fprintf(stderr, "records\n%s\n----\n%s\n", expected.records.c_str(), actual.records.c_str());
  check(false, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string folder = [] {
    if (std::getenv("KTQ_FUZZ_LOGS") == nullptr) {
      silenceLogs();  // KTQ_FUZZ_LOGS=1 shows them, to explain a finding
    }
    return ktq_fuzz::scratchFolder("ktq_reader_fuzz");
  }();
  const std::string readOnly = folder + "/readonly.ktq";
  const std::string patched = folder + "/patched.ktq";
  writeRecording(readOnly, data, size);
  writeRecording(patched, data, size);

  const View expected = openAndRead(readOnly, false);
  checkSame(expected, openAndRead(patched, true), "the file with its index written back reads differently");
  const Bytes head = readBytes(patched);
  const Bytes records = readBytes(patched + "_1");
  checkSame(expected, openAndRead(patched, true), "a second open of the repaired file reads differently");
  check(readBytes(patched) == head && readBytes(patched + "_1") == records,
        "a second open of the repaired file wrote it again");
  checkSame(expected, openAndRead(patched, false), "the repaired file reads differently");
  return 0;
}
