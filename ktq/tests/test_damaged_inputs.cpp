// Damaged files and odd values, reader by reader: each gives a clear refusal
// or reads back exactly what was written; none reserves memory that the file
// does not back, and a repaired index reads back as it was rebuilt.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <sstream>

#include "ktq/DataSource.h"
#include "ktq/ErrorCode.h"
#include "ktq/RecordFileReader.h"
#include "ktq/RecordFileWriter.h"
#include "ktq/RecordFormatStreamPlayer.h"
#include "ktq_test_util.h"
#include "layout_test_util.h"
#include "stream_test_util.h"

using namespace ktq;
using namespace ktq_test;

namespace {

size_t pieceCount(const DataLayout& layout) {
  return layout.getFixedPieces().size() + layout.getVariablePieces().size();
}

// Doubles whose shortest decimal form needs all 17 digits.
std::string preciseDoubles() {
  std::mt19937_64 random(7);
  std::string text;
  for (int i = 0; i < 200; ++i) {
    const double d = std::ldexp(static_cast<double>(random() >> 11) / 9007199254740992.0, int(random() % 600) - 300);
    char number[40];
    std::snprintf(number, sizeof(number), "%.17g", d);
    text += (i ? "," : "") + std::string(number);
  }
  return text;
}

}  // namespace

// A description written by asJson, made into a layout again, describes the
// same fields with the same defaults (the text holds the shortest form that
// reads back exactly): non-finite numbers and every digit of a double included.
TEST(DamagedInputs, LayoutDescriptionsReadBackAsWritten) {
  struct Case {
    const char* name;
    std::string field;
  } cases[] = {
      {"NaN default", R"({"name":"d","type":"DataPieceValue<double>","default":NaN})"},
      {"infinite defaults",
       R"({"name":"f","type":"DataPieceValue<float>","default":Infinity,"properties":{"low":-Infinity}})"},
      {"non-finite vector", R"({"name":"v","type":"DataPieceVector<double>","default":[1,NaN,-Infinity,2.5]})"},
      {"full precision", R"({"name":"p","type":"DataPieceVector<double>","default":[)" + preciseDoubles() + "]}"},
      {"NaN in a map", R"({"name":"m","type":"DataPieceStringMap<float>","default":{"a":NaN,"b":0.1}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestLayout written(R"({"data_layout":[{"name":"x","type":"DataPieceValue<int32_t>"},)" + c.field + "]}");
    const std::string description = written.asJson();
    LogCapture log;
    auto read = DataLayout::makeFromJson(description);
    EXPECT_EQ(pieceCount(*read), 2u);
    EXPECT_EQ(read->asJson(), description);
    EXPECT_FALSE(log.contains("Verify"));
  }
}

// Values written into a record and read back through a layout made from the
// description are the values written.
TEST(DamagedInputs, ValuesReadBackAsWritten) {
  // A string written empty, the record's only variable data.
  {
    TestLayout written(R"({"data_layout":[{"name":"n","type":"DataPieceValue<uint8_t>"},
                                           {"name":"s","type":"DataPieceString","default":"dflt"}]})");
    written.as<DataPieceString>(1).stage("");
    auto read = DataLayout::makeFromJson(written.asJson());
    readPayload(*read, writePayload(written));
    auto& s = dynamic_cast<DataPieceString&>(*read->getVariablePieces()[0]);
    std::string value = "stale";
    EXPECT_TRUE(s.get(value));
    EXPECT_EQ(value, "");
    EXPECT_TRUE(s.isAvailable());
  }
  // Bool bytes other than 0 and 1 in a record: true, kept byte for byte.
  {
    TestLayout layout(R"({"data_layout":[{"name":"b","type":"DataPieceValue<Bool>"},
                                          {"name":"v","type":"DataPieceVector<Bool>"}]})");
    Bytes payload = writePayload(layout);
    payload[0] = 2;
    const uint32_t varSize = 3;
    std::memcpy(payload.data() + 1 + 4, &varSize, 4);
    payload.insert(payload.end(), {0, 7, 255});
    readPayload(layout, payload);
    auto& b = layout.as<DataPieceValue<Bool>>(0);
    EXPECT_TRUE(b.get());
    std::ostringstream text;
    b.printCompact(text);
    EXPECT_EQ(text.str(), "b: 1\n");
    std::vector<Bool> values;
    EXPECT_TRUE(layout.as<DataPieceVector<Bool>>(1).get(values));
    ASSERT_EQ(values.size(), 3u);
    EXPECT_FALSE(values[0]);
    EXPECT_TRUE(values[1] && values[2]);
    EXPECT_FALSE(values[1] == Bool(true));  // compared by the byte
    JsonFormatProfileSpec withValues;
    withValues.writeValue = true;
    const std::string json = layout.asJson(withValues);
    EXPECT_NE(json.find(R"("value":true)"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("value":[false,true,true])"), std::string::npos) << json;
    layout.as<DataPieceVector<Bool>>(1).stageCurrentValue();
    const Bytes again = writePayload(layout);
    EXPECT_EQ(Bytes(again.end() - 3, again.end()), (Bytes{0, 7, 255}));
  }
}

// Array sizes a record cannot hold are refused; sizes it can hold reserve no
// memory until a record is read into the layout.
TEST(DamagedInputs, LayoutSizesAreBoundedByARecord) {
  struct Case {
    const char* name;
    const char* json;
    size_t pieces;
    const char* warning;
  } cases[] = {
      {"double array of 2^32 - 1", R"({"data_layout":[{"name":"a","type":"DataPieceArray<double>","size":4294967295}]})",
       0, "does not fit in a record"},
      {"two arrays past a record",
       R"({"data_layout":[{"name":"a","type":"DataPieceArray<uint8_t>","size":4000000000},
                          {"name":"b","type":"DataPieceArray<uint8_t>","size":300000000}]})",
       1, "does not fit in a record"},
      {"3 GiB of bytes", R"({"data_layout":[{"name":"a","type":"DataPieceArray<uint8_t>","size":3221225472}]})", 1,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int failures = withBoundedMemory([&] {
      LogCapture log;
      auto layout = DataLayout::makeFromJson(c.json);
      int failed = pieceCount(*layout) != c.pieces;
      failed += layout->getFixedData().capacity() != 0;
      std::vector<uint8_t> values;
      if (c.pieces == 1) {
        failed += dynamic_cast<DataPieceArray<uint8_t>&>(*layout->getFixedPieces()[0]).get(values);
      }
      failed += c.warning != nullptr && !log.contains(c.warning);
      return failed;
    });
    EXPECT_EQ(failures, 0);
  }
}

namespace {

// A recording of an image stream (configuration then frames) and an audio
// stream, compressed; returns its path.
std::string writeCompressedStreams(const TempDir& dir) {
  const std::string path = dir.file("streams.ktq");
  ImageStream image;
  AudioStream audio;
  image.setCompression(CompressionPreset::ZstdFast);
  audio.setCompression(CompressionPreset::ZstdFast);
  RecordFileWriter writer;
  writer.addRecordable(&image);
  writer.addRecordable(&audio);
  EXPECT_EQ(writer.createFileAsync(path), 0);
  for (int i = 0; i < 3; ++i) {
    image.createData(1 + i, i);
    audio.createData(1.5 + i, i);
  }
  EXPECT_EQ(writer.waitForFileClosed(), 0);
  return path;
}

}  // namespace

// Compressed records whose headers claim sizes the file does not hold.
TEST(DamagedInputs, CompressedRecordsClaimingHugeSizes) {
  TempDir dir;
  const std::string path = writeCompressedStreams(dir);
  std::vector<IndexRecord::RecordInfo> index;
  {
    RecordFileReader reader;
    ASSERT_EQ(reader.openFile(path), 0);
    index = reader.getIndex();
  }
  auto dataOf = [&](RecordableTypeId type) {
    for (const auto& entry : index) {
      if (entry.streamId.getTypeId() == type && entry.recordType == RecordType::Data) return entry.fileOffset;
    }
    return int64_t{0};
  };
  const int64_t image = dataOf(RecordableTypeId::DeviceIndependentRgbImages);
  const int64_t audio = dataOf(RecordableTypeId::AnnotationRecordableClass);
  const Bytes good = readFile(path);
  ASSERT_EQ(parseRecordHeader(good, image).compressionType, 2);
  ASSERT_EQ(parseRecordHeader(good, audio).compressionType, 2);
  struct Case {
    const char* name;
    int64_t record;
    size_t field;  // offset in the record header
    uint32_t value;
    const char* line;  // expected in the log
  } cases[] = {
      {"image record size", image, 0, 0x7FFFFFF0, "Record size too large"},
      {"audio record size", audio, 0, 0xFFFFFFF0, "Record size too large"},
      {"image uncompressed size", image, 28, 0xFFFFFFF0, nullptr},
      {"audio uncompressed size", audio, 28, 0xFFFFFFF0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = good;
    putLe32(bad, c.record + c.field, c.value);
    writeFile(path, bad);
    const int failures = withBoundedMemory([&] {
      LogCapture log;
      RecordFileReader reader;
      if (reader.openFile(path) != 0) return 50;
      RecordFormatStreamPlayer player;  // skips images and audio
      for (StreamId id : reader.getStreams()) reader.setStreamPlayer(id, &player);
      int failed = 0;
      for (const auto& entry : reader.getIndex()) {
        const int status = reader.readRecord(entry);
        failed += entry.fileOffset == c.record ? (c.line != nullptr && status != INVALID_DATA) : status != 0;
      }
      return failed + (c.line != nullptr && !log.contains(c.line));
    });
    EXPECT_EQ(failures, 0);
  }
}

namespace {

// What a reader shows of a recording: its streams and its index, offsets
// counted from the first record.
struct View {
  int status = 0;
  std::set<StreamId> streams;
  std::vector<std::tuple<uint64_t, StreamId, RecordType, int64_t>> entries;
  bool operator==(const View& rhs) const = default;
};

View openView(const std::string& path, bool autoWriteFixedIndex) {
  RecordFileReader reader;
  View view;
  view.status = reader.openFile(path, autoWriteFixedIndex);
  view.streams = reader.getStreams();
  int64_t first = std::numeric_limits<int64_t>::max();
  for (const auto& entry : reader.getIndex()) first = std::min(first, entry.fileOffset);
  for (const auto& entry : reader.getIndex()) {
    uint64_t bits = 0;
    std::memcpy(&bits, &entry.timestamp, sizeof(bits));
    view.entries.emplace_back(bits, entry.streamId, entry.recordType, entry.fileOffset - first);
  }
  return view;
}

std::string writeRecording(const TempDir& dir, RecordingWriter::Layout layout, size_t count) {
  const std::string path = dir.file("original.ktq");
  RecordingWriter writer(layout, CompressionPreset::Lz4Fast);
  EXPECT_EQ(writer.create(path), SUCCESS);
  for (uint64_t n = 0; n < count; ++n) {
    // Records of at least 52 bytes: whole records even for 48-byte headers.
    Bytes payload = payloadFor(n);
    payload.resize(std::max<size_t>(payload.size(), 20), 'x');
    EXPECT_EQ(writer.writeRecord(n, payload), SUCCESS);
  }
  EXPECT_EQ(writer.close(), SUCCESS);
  return path;
}

}  // namespace

// A file opened with its index written back reads as the same file opened
// read-only, and is not written again by the next open.
TEST(DamagedInputs, PatchedIndexReadsBackAsRebuilt) {
  struct Case {
    const char* name;
    RecordingWriter::Layout layout;
    std::function<void(Bytes&)> damage;
    const char* line;  // expected in the log of the patching open
  } cases[] = {
      {"description type id", RecordingWriter::Layout::Classic,
       [](Bytes& b) {
         b.resize(le64(b, 24));
         putLe64(b, 24, 0);
         putLe32(b, 80 + 8, 7);
       },
       "the first record found is where the description record should be"},
      {"description record's previous size", RecordingWriter::Layout::Classic,
       [](Bytes& b) {
         b.resize(le64(b, 24));
         putLe64(b, 24, 0);
         putLe32(b, 80 + 4, 7);
       },
       "the description record lies where the index would be written"},
      {"first user record offset", RecordingWriter::Layout::Classic,
       [](Bytes& b) {
         b.resize(le64(b, 24));
         putLe64(b, 24, 0);
         putLe64(b, 40, 12345);
       },
       "Successfully created an index for 6 records."},
      {"48-byte record headers", RecordingWriter::Layout::Classic, [](Bytes& b) { putLe32(b, 20, 48); },
       "Successfully created an index for 6 records."},
      {"garbage after the records", RecordingWriter::Layout::Preallocated,
       [](Bytes& b) {
         putLe64(b, 24, 0);
         b.insert(b.end(), 40, 0xAB);
       },
       "Successfully created an index for 5 records."},
      {"damaged split index", RecordingWriter::Layout::Split,
       [](Bytes& b) { putLe32(b, le64(b, 24) + 28, 19 * 6 + 5); }, "Successfully updated the split index with 6 records."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string original = writeRecording(dir, c.layout, 6);
    const bool split = c.layout == RecordingWriter::Layout::Split;
    Bytes head = readFile(original);
    c.damage(head);
    for (const char* name : {"readonly.ktq", "patched.ktq"}) {
      writeFile(dir.file(name), head);
      if (split) writeFile(dir.file(name) + "_1", readFile(original + "_1"));
    }
    const View readOnly = openView(dir.file("readonly.ktq"), false);
    ASSERT_EQ(readOnly.status, 0);
    ASSERT_FALSE(readOnly.streams.empty());
    {
      LogCapture log;
      EXPECT_EQ(openView(dir.file("patched.ktq"), true), readOnly);
      EXPECT_TRUE(log.contains(c.line));
    }
    const Bytes patched = readFile(dir.file("patched.ktq"));
    EXPECT_EQ(openView(dir.file("patched.ktq"), true), readOnly);
    EXPECT_EQ(readFile(dir.file("patched.ktq")), patched);
    EXPECT_EQ(openView(dir.file("patched.ktq"), false), readOnly);
  }
}
