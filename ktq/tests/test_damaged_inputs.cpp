// Damaged files and odd values, reader by reader: each gives a clear refusal
// or reads back exactly what was written; none reserves memory that the file
// does not back, and a repaired index reads back as it was rebuilt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <cstdio>
#include <limits>
#include <random>
#include <sstream>

#include "ktq/DataSource.h"
#include "ktq/ErrorCode.h"
#include "ktq/FileSpec.h"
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

namespace {

uint64_t bitsOf(double d) {
  uint64_t bits = 0;
  std::memcpy(&bits, &d, sizeof(bits));
  return bits;
}

}  // namespace

// Numbers of any exponent and mantissa length read as the nearest double, in a
// layout description (defaults of a value, a vector and a map) and in a file
// specification: far below the smallest denormal as a signed zero, a denormal
// exactly; a number too large for a double refuses the description.
TEST(DamagedInputs, NumbersOfAnyExponentReadAsTheNearestDouble) {
#define KTQ_NUMBER(n) {#n, n}
  struct Case {
    const char* text;
    double expected;
  } cases[] = {
      // Below half the smallest denormal: zero, with the number's sign.
      {"0.11111111111111111111e-330", 0.0},
      {"1.111111e-330", 0.0},
      {"-1.111111111111111111e-330", -0.0},
      {"1e-400", 0.0},
      {"-0.1e-2147483647", -0.0},
      KTQ_NUMBER(123456789012345678901234567890e-350),
      KTQ_NUMBER(4.9406564584124654e-324),
      KTQ_NUMBER(2.4703282292062328e-324),
      KTQ_NUMBER(2.2250738585072011e-308),
      KTQ_NUMBER(1.7976931348623157e308),
      KTQ_NUMBER(0.0000000000000000000000000000000000001e330),
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
  };
#undef KTQ_NUMBER
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string n = c.text;
    LogCapture log;
    auto layout = DataLayout::makeFromJson(R"({"data_layout":[{"name":"v","type":"DataPieceValue<double>","default":)" +
                                           n + R"(},{"name":"l","type":"DataPieceVector<double>","default":[1,)" + n +
                                           R"(]},{"name":"m","type":"DataPieceStringMap<double>","default":{"a":)" + n +
                                           "}}]}");
    ASSERT_EQ(pieceCount(*layout), 3u);
    EXPECT_FALSE(log.contains("Verify"));
    double value = 0;
    ASSERT_TRUE(dynamic_cast<DataPieceValue<double>&>(*layout->getFixedPieces()[0]).getDefault(value));
    EXPECT_EQ(bitsOf(value), bitsOf(c.expected)) << value;
    const auto& list = dynamic_cast<DataPieceVector<double>&>(*layout->getVariablePieces()[0]).getDefault();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(bitsOf(list[1]), bitsOf(c.expected)) << list[1];
    const auto& map = dynamic_cast<DataPieceStringMap<double>&>(*layout->getVariablePieces()[1]).getDefault();
    ASSERT_EQ(map.count("a"), 1u);
    EXPECT_EQ(bitsOf(map.at("a")), bitsOf(c.expected)) << map.at("a");
    // What the layout writes reads back exactly.
    EXPECT_EQ(DataLayout::makeFromJson(layout->asJson())->asJson(), layout->asJson());

    FileSpec spec;
    ASSERT_TRUE(spec.fromJson(R"({"chunks":["/a"],"n":)" + n + R"(,"chunk_sizes":[)" + n + ",7]}"));
    EXPECT_EQ(spec.chunks, std::vector<std::string>{"/a"});
  }
  for (const char* tooLarge : {"1e309", "1.8e308", "100000e305", "-17976931348623159e292"}) {
    SCOPED_TRACE(tooLarge);
    LogCapture log;
    auto layout = DataLayout::makeFromJson(R"({"data_layout":[{"name":"v","type":"DataPieceValue<double>","default":)" +
                                           std::string(tooLarge) + "}]}");
    EXPECT_EQ(pieceCount(*layout), 0u);
    EXPECT_TRUE(log.contains("Not a valid datalayout"));
    FileSpec spec;
    EXPECT_FALSE(spec.fromJson(R"({"chunks":["/a"],"n":)" + std::string(tooLarge) + "}"));
  }
}

namespace {

// Data records of one double through a layout made from a description whose
// default is -1.2345678901234567e-300 (its shortest form is as long as a double's can be).
class DoubleStream : public TestStream {
 public:
  DoubleStream()
      : TestStream(RecordableTypeId::InputDataRecordableClass, "test/double"),
        layout_(R"({"data_layout":[{"name":"x","type":"DataPieceValue<double>","default":-1.2345678901234567e-300}]})") {
    addRecordFormat(RecordType::Data, 1, layout_.getContentBlock(), {&layout_});
    layout_.getFixedData().resize(layout_.getFixedDataSizeNeeded());  // made from JSON: no buffer yet
  }
  const Record* createConfigurationRecord() override { return nullptr; }
  std::string description() const { return layout_.asJson(); }
  void createData(double timestamp, double x) {
    dynamic_cast<DataPieceValue<double>&>(*layout_.getFixedPieces()[0]).set(x);
    create(timestamp, RecordType::Data, DataSource(layout_));
  }

 private:
  ManualDataLayout layout_;
};

// What a record-format player reads of each data record: the value and the default.
class DoublePlayer : public RecordFormatStreamPlayer {
 public:
  bool onDataLayoutRead(const CurrentRecord&, size_t, DataLayout& layout) override {
    auto* piece = dynamic_cast<DataPieceValue<double>*>(layout.getFixedPieces().at(0));
    double d = 0;
    if (piece != nullptr && piece->getDefault(d)) {
      defaults.push_back(d);
      values.push_back(piece->get());
    }
    return true;
  }
  std::vector<double> values;
  std::vector<double> defaults;
};

}  // namespace

// A recording whose stream's layout description holds a number with a long
// mantissa and an exponent far below the smallest denormal (here put in place
// of the default the writer wrote, at the same length): its records read back
// exactly, and the default reads as a negative zero, not as some other number.
TEST(DamagedInputs, RecordingWithATinyNumberInItsLayoutReads) {
  TempDir dir;
  const std::string path = dir.file("tiny.ktq");
  {
    RecordFileWriter writer;
    DoubleStream stream;
    writer.addRecordable(&stream);
    ASSERT_EQ(writer.createFileAsync(path), SUCCESS);
    stream.createData(1, 0.1);
    stream.createData(2, -2.5e-310);
    ASSERT_EQ(writer.writeRecordsAsync(10), SUCCESS);
    ASSERT_EQ(writer.waitForFileClosed(), SUCCESS);
  }
  Bytes bytes = readFile(path);
  // The default as the writer wrote it, and a number just as long.
  const std::string description = DoubleStream().description();
  const size_t from = description.find(R"("default":)") + 10;
  const std::string written = description.substr(from, description.find_first_of(",}", from) - from);
  ASSERT_GE(written.size(), 9u) << description;
  const std::string tiny = "-1." + std::string(written.size() - 8, '1') + "e-330";
  auto at = std::search(bytes.begin(), bytes.end(), written.begin(), written.end());
  ASSERT_NE(at, bytes.end()) << "the description is not in the file as written";
  std::copy(tiny.begin(), tiny.end(), at);
  ASSERT_EQ(std::search(bytes.begin(), bytes.end(), written.begin(), written.end()), bytes.end());
  writeFile(path, bytes);

  RecordFileReader reader;
  ASSERT_EQ(reader.openFile(path), SUCCESS);
  ASSERT_EQ(reader.getStreams().size(), 1u);
  DoublePlayer player;
  reader.setStreamPlayer(*reader.getStreams().begin(), &player);
  EXPECT_EQ(reader.readAllRecords(), SUCCESS);
  ASSERT_EQ(player.values.size(), 2u);
  EXPECT_EQ(bitsOf(player.values[0]), bitsOf(0.1));
  EXPECT_EQ(bitsOf(player.values[1]), bitsOf(-2.5e-310));
  EXPECT_EQ(bitsOf(player.defaults[0]), bitsOf(-0.0));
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
// read-only, and is not written again by the next open (its bytes and its
// modification time stay).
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
    // The repaired file is not written again, not even with the same bytes:
    // its modification time, set back an hour, stays.
    const Bytes patched = readFile(dir.file("patched.ktq"));
    std::vector<std::string> chunks{dir.file("patched.ktq")};
    if (split) chunks.push_back(dir.file("patched.ktq") + "_1");
    std::vector<std::filesystem::file_time_type> times;
    for (const auto& chunk : chunks) {
      times.push_back(std::filesystem::last_write_time(chunk) - std::chrono::hours(1));
      std::filesystem::last_write_time(chunk, times.back());
    }
    EXPECT_EQ(openView(dir.file("patched.ktq"), true), readOnly);
    EXPECT_EQ(readFile(dir.file("patched.ktq")), patched);
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(std::filesystem::last_write_time(chunks[i]), times[i]) << chunks[i] << " was written again";
    }
    EXPECT_EQ(openView(dir.file("patched.ktq"), false), readOnly);
  }
}
