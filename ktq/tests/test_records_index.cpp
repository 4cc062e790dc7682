// Records and data sources, the description record, the classic and split
// index written by the writer and read back by the reader, and progress.
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "ktq/DataLayout.h"
#include "ktq/DataPieces.h"
#include "ktq/DescriptionRecord.h"
#include "ktq/ErrorCode.h"
#include "ktq/IndexRecord.h"
#include "ktq/ProgressLogger.h"
#include "ktq_test_util.h"

using namespace ktq;
using namespace ktq_test;

namespace {

// Offsets of the records that follow `start`, found by hand through the
// record sizes, checking the previous-size chain on the way.
std::vector<size_t> walkRecords(const Bytes& b, size_t start, uint32_t firstPrevious) {
  std::vector<size_t> offsets;
  uint32_t previous = firstPrevious;
  // The loop ends when less than a 32-byte record header is left, so a shorter tail is ignored. A
  // broken chain is reported with its offset, but the walk goes on. Record sizes must not be 0, or
  // the offset would stand still.
  for (size_t offset = start; offset + 32 <= b.size();) {
    const ParsedRecordHeader h = parseRecordHeader(b, offset);
    EXPECT_EQ(h.previousRecordSize, previous) << offset;
    offsets.push_back(offset);
    previous = h.recordSize;
    offset += h.recordSize;
  }
  return offsets;
}

// Counts how often a chunk is asked for its bytes, while the base class still does the copying and
// moves the buffer on.
class CountingChunk : public DataSourceChunk {
 public:
  CountingChunk(const void* data, size_t size) : DataSourceChunk(data, size) {}
  void fillAndAdvanceBuffer(uint8_t*& buffer) const override {
    calls++;
    DataSourceChunk::fillAndAdvanceBuffer(buffer);
  }
  // The counter is mutable because the overridden method is const.
  mutable int calls = 0;
};

class RecordingLogger : public ProgressLogger {
 public:
  // With a negative `stopAfter` the logger never cancels. Otherwise it agrees that many times and
  // then refuses: with 3, calls one to three return true and the fourth returns false.
  RecordingLogger(bool detailed, double delay, int stopAfter = -1)
      : ProgressLogger(detailed, delay), stopAfter_(stopAfter) {}
  std::vector<std::string> messages;
  int updates = 0;

 protected:
  void logMessage(const std::string& message) override { messages.push_back(message); }
  // Errors go into the same list as messages, so a test can check the order of both; the prefix
  // tells them apart.
  void logError(const std::string& message) override { messages.push_back("E:" + message); }
  void updateStep(size_t, size_t) override { updates++; }
  bool shouldKeepGoing() override { return stopAfter_ < 0 || calls_++ < stopAfter_; }

 private:
  int stopAfter_;
  int calls_ = 0;
};

}  // namespace

TEST(Records, DataSourcesAndThePreviousSizeChain) {
  struct Layout : AutoDataLayout {
    DataPieceArray<uint8_t> fixed{"fixed", 12};
    DataPieceVector<uint8_t> variable{"variable"};
    AutoDataLayoutEnd end;
  } layout;
  std::memset(layout.getFixedData().data(), 0xAA, 12);
  layout.variable.stage({1, 2, 3, 4, 5, 6});
  const uint8_t raw[10] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  CountingChunk chunk(raw, sizeof(raw));
  CountingChunk empty(nullptr, 0);
  DataSource source(layout, chunk, empty);
  // 12 fixed bytes, 8 for the variable field's offset and size, 6 staged bytes and 10 from the
  // chunk: 12 + 8 + 6 + 10 = 36. The empty chunk adds nothing.
  EXPECT_EQ(source.getDataSize(), 36u);
  RecordManager manager;
  Record* record = manager.createRecord(3.0, RecordType::State, 1, source);
  // The bytes are gathered once, while the record is created. An empty chunk isn't asked at all,
  // so its null pointer is never copied from.
  EXPECT_EQ(chunk.calls, 1);
  EXPECT_EQ(empty.calls, 0);
  Bytes payload(record->getData(), record->getData() + record->getSize());
  Bytes expected(12, 0xAA);
  expected.insert(expected.end(), {0, 0, 0, 0, 6, 0, 0, 0});  // the variable field's {offset, size}
  expected.insert(expected.end(), {1, 2, 3, 4, 5, 6});
  expected.insert(expected.end(), raw, raw + 10);
  EXPECT_EQ(payload, expected);
  EXPECT_EQ(record->getCreationOrder(), 1u);
  record->recycle();

  TempDir dir;
  DiskFile file;
  ASSERT_EQ(file.create(dir.file("chain")), SUCCESS);
  Compressor compressor;
  // `writeRecord` both reads and updates this value: it goes into the new record's header and then
  // becomes that record's size, which links the next one.
  uint32_t previous = 0;
  // With the 32-byte header these become records of 100, 50 and 32 bytes, so they start at 0, 100
  // and 150. The last one is only a header.
  for (size_t size : {size_t{68}, size_t{18}, size_t{0}}) {
    Bytes data(size, 7);
    DataSourceChunk c(data.data(), data.size());
    Record* r = manager.createRecord(1.0, RecordType::Data, 1, DataSource(c));
    ASSERT_EQ(r->writeRecord(file, StreamId(static_cast<RecordableTypeId>(9), 1), previous, compressor, 0), SUCCESS);
    EXPECT_EQ(previous, size + 32);
    r->recycle();
  }
  file.close();
  const Bytes b = readFile(dir.file("chain"));
  ASSERT_EQ(b.size(), 100u + 50u + 32u);
  EXPECT_EQ(walkRecords(b, 0, 0), (std::vector<size_t>{0, 100, 150}));
  EXPECT_EQ(parseRecordHeader(b, 150).uncompressedSize, 0u);

  // A failed write leaves the chain where it was.
  ASSERT_EQ(file.open(dir.file("chain")), SUCCESS);
  Record* r = manager.createRecord(1.0, RecordType::Data, 1, DataSource());
  // The file was opened for reading, so the write is refused. `previous` must stay at 32, the size
  // of the last record really in the file, or the next good write would break the chain.
  EXPECT_EQ(r->writeRecord(file, {}, previous, compressor, 0), DISKFILE_READ_ONLY);
  EXPECT_EQ(previous, 32u);
  r->recycle();
}

TEST(DescriptionRecord, EmptyAndTaggedRecords) {
  TempDir dir;
  DiskFile file;
  ASSERT_EQ(file.create(dir.file("d")), SUCCESS);
  uint32_t previous = 0;
  ASSERT_EQ(DescriptionRecord::writeDescriptionRecord(file, {}, {}, previous), SUCCESS);
  // A 32-byte header and two 4-byte counts, streams and file tags, both zero: 32 + 8 = 40.
  EXPECT_EQ(previous, 40u);
  StreamTags camera, second, keeps;
  camera.user = {{"lens", "wide"}};
  camera.ktq = {{DescriptionRecord::kOriginalNameTagName, "Camera #12"}};
  // The same tags under another stream id, so that the test can show that the two streams still
  // get different serial numbers.
  second = camera;
  keeps.ktq = {{DescriptionRecord::kSerialNumberTagName, "given"}};
  const StreamId a(static_cast<RecordableTypeId>(1001), 1), b(static_cast<RecordableTypeId>(1001), 2),
      c(static_cast<RecordableTypeId>(1002), 1);
  const std::map<std::string, std::string> fileTags = {{"app", "hello"}};
  ASSERT_EQ(DescriptionRecord::writeDescriptionRecord(file, {{a, &camera}, {b, &second}, {c, &keeps}}, fileTags,
                                                      previous),
            SUCCESS);
  file.close();

  const Bytes bytes = readFile(dir.file("d"));
  const ParsedRecordHeader empty = parseRecordHeader(bytes, 0);
  EXPECT_EQ(empty.recordSize, 40u);
  EXPECT_EQ(empty.typeId, 2);
  EXPECT_EQ(empty.formatVersion, 2u);
  EXPECT_EQ(empty.recordType, 3);
  EXPECT_EQ(empty.timestamp, std::numeric_limits<double>::max());
  EXPECT_EQ(le32(bytes, 32), 0u);
  EXPECT_EQ(le32(bytes, 36), 0u);
  // The second record starts at byte 40, where the first one ends, and fills the rest of the file.
  // Its body begins at 40 + 32 = 72 with the stream count; then the first stream's type takes 4
  // bytes and its instance 2.
  EXPECT_EQ(parseRecordHeader(bytes, 40).recordSize, bytes.size() - 40);
  EXPECT_EQ(parseRecordHeader(bytes, 40).previousRecordSize, 40u);
  EXPECT_EQ(le32(bytes, 72), 3u);          // stream count
  EXPECT_EQ(le32(bytes, 76), 1001u);       // first stream id
  EXPECT_EQ(le16(bytes, 80), 1u);

  ASSERT_EQ(file.open(dir.file("d")), SUCCESS);
  std::map<StreamId, StreamTags> streams;
  std::map<std::string, std::string> tags;
  uint32_t size = 0;
  ASSERT_EQ(DescriptionRecord::readDescriptionRecord(file, 32, size, streams, tags), SUCCESS);
  EXPECT_EQ(size, 40u);
  EXPECT_TRUE(streams.empty());
  // This read goes on where the first one left the file, so no seek is needed between the two
  // records.
  ASSERT_EQ(DescriptionRecord::readDescriptionRecord(file, 32, size, streams, tags), SUCCESS);
  EXPECT_EQ(tags, fileTags);
  ASSERT_EQ(streams.size(), 3u);
  EXPECT_EQ(streams[a].user, camera.user);
  // The instance number was taken off the original name. A stream without a serial number has been
  // given one of 16 characters, while one that had its own keeps it.
  EXPECT_EQ(streams[a].ktq[DescriptionRecord::kOriginalNameTagName], "Camera");
  EXPECT_EQ(streams[a].ktq[DescriptionRecord::kSerialNumberTagName].size(), 16u);
  EXPECT_NE(streams[a].ktq[DescriptionRecord::kSerialNumberTagName],
            streams[b].ktq[DescriptionRecord::kSerialNumberTagName]);
  EXPECT_EQ(streams[c].ktq[DescriptionRecord::kSerialNumberTagName], "given");

  struct Name {
    const char* in;
    // Only the last number goes, so `a #1 #2` keeps its `#1`. A mark followed by anything but
    // digits stays, as in `Cam #1a`, and the very short `a #` is left whole.
    const char* out;
  } names[] = {{"Camera #12", "Camera"}, {"Camera #", "Camera"}, {"Cam #1a", "Cam #1a"}, {"a #1 #2", "a #1"},
               {"a #", "a #"},           {"Plain", "Plain"}};
  for (const Name& n : names) EXPECT_EQ(stripInstanceId(n.in), n.out) << n.in;
}

TEST(DescriptionRecord, ReadsTheOlderJsonForm) {
  TempDir dir;
  // Writes a string in the record's form: a 4-byte little-endian length and then the bytes,
  // without a terminator.
  auto putString = [](Bytes& b, const std::string& s) {
    const size_t at = b.size();
    b.resize(at + 4);
    putLe32(b, at, static_cast<uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
  };
  Bytes body(4);
  putLe32(body, 0, 2);
  for (uint16_t instance : {1, 2}) {
    // 0xE9, 0x03 is 1001 in little-endian order: 3 * 256 + 233. The type takes 4 bytes and the
    // instance 2.
    body.insert(body.end(), {0xE9, 0x03, 0, 0, static_cast<uint8_t>(instance), 0});  // type 1001
    putString(body, instance == 1 ? R"({"name":"Mic #3","tags":{"rate":"48k","n":5}})" : R"({"tags":{}})");
  }
  // The text starts with a UTF-8 byte order mark, which the reader has to step over before it
  // parses the JSON. The number `x` is dropped: only string values become tags.
  putString(body, "\xEF\xBB\xBF{\"site\":\"lab\",\"x\":1}");
  Bytes record(32, 0);
  // In the header the record size is at byte 0, the type id at 8 and the format version at 12.
  // There is no file header in front, so the record starts the file.
  putLe32(record, 0, static_cast<uint32_t>(32 + body.size()));
  putLe32(record, 8, 2);
  putLe32(record, 12, 1);
  record.insert(record.end(), body.begin(), body.end());
  writeFile(dir.file("v1"), record);

  DiskFile file;
  ASSERT_EQ(file.open(dir.file("v1")), SUCCESS);
  std::map<StreamId, StreamTags> streams;
  std::map<std::string, std::string> tags;
  uint32_t size = 0;
  ASSERT_EQ(DescriptionRecord::readDescriptionRecord(file, 32, size, streams, tags), SUCCESS);
  EXPECT_EQ(tags, (std::map<std::string, std::string>{{"site", "lab"}}));
  const StreamId mic(static_cast<RecordableTypeId>(1001), 1), other(static_cast<RecordableTypeId>(1001), 2);
  EXPECT_EQ(streams[mic].user, (std::map<std::string, std::string>{{"rate", "48k"}}));
  EXPECT_EQ(streams[mic].ktq[DescriptionRecord::kOriginalNameTagName], "Mic");
  // A stream without a name in its JSON still gets the name tag, with an empty value, and a new
  // serial number like any other.
  EXPECT_EQ(streams[other].ktq[DescriptionRecord::kOriginalNameTagName], "");
  EXPECT_EQ(streams[other].ktq[DescriptionRecord::kSerialNumberTagName].size(), 16u);

  // Too small a record, and strings claiming more than the record holds.
  putLe32(record, 0, 35);
  writeFile(dir.file("small"), record);
  ASSERT_EQ(file.open(dir.file("small")), SUCCESS);
  // 35 leaves 3 bytes of body, too few for the 4-byte stream count. The returned size goes back to
  // 0 and doesn't keep the value of the earlier read.
  EXPECT_EQ(DescriptionRecord::readDescriptionRecord(file, 32, size, streams, tags), NOT_ENOUGH_DATA);
  EXPECT_EQ(size, 0u);
  // 50 leaves 18 bytes of body. The count, the first id and its string length take 4 + 6 + 4 = 14,
  // and the string doesn't fit in the last 4. The file itself still holds all the bytes, so the
  // limit has to come from the record's size.
  putLe32(record, 0, 50);
  writeFile(dir.file("short"), record);
  ASSERT_EQ(file.open(dir.file("short")), SUCCESS);
  EXPECT_EQ(DescriptionRecord::readDescriptionRecord(file, 32, size, streams, tags), NOT_ENOUGH_DATA);
  // The size is still the too small 50, so this result shows that the version is checked before
  // the body is read.
  putLe32(record, 12, 7);
  writeFile(dir.file("v7"), record);
  ASSERT_EQ(file.open(dir.file("v7")), SUCCESS);
  EXPECT_EQ(DescriptionRecord::readDescriptionRecord(file, 32, size, streams, tags),
            UNSUPPORTED_DESCRIPTION_FORMAT_VERSION);
}

TEST(ClassicIndex, PlacementsCompressionAndReadBack) {
  struct Case {
    RecordingWriter::Layout layout;
    size_t preliminary;
    size_t records;
    bool inFront;
    uint8_t compression;
  } cases[] = {
      {RecordingWriter::Layout::Classic, 0, 0, false, 2},
      {RecordingWriter::Layout::Classic, 0, 100, false, 2},
      {RecordingWriter::Layout::Preallocated, 99, 99, true, 0},
      {RecordingWriter::Layout::Preallocated, 300, 100, true, 2},
      {RecordingWriter::Layout::Preallocated, 3, 100, false, 2},
  };
  // The second number is the room reserved for entries, the third the records written. 99 fit
  // exactly and stay uncompressed, and 100 fit in room for 300 and are compressed. Room for 3 is
  // too small, so the index goes to the end of the file.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.preliminary) + "/" + std::to_string(c.records));
    TempDir dir;
    const std::string path = dir.file("rec.ktq");
    RecordingWriter writer(c.layout, CompressionPreset::ZstdFast);
    ASSERT_EQ(writer.create(path, {}, c.preliminary), SUCCESS);
    for (size_t n = 0; n < c.records; ++n) ASSERT_EQ(writer.writeRecord(n), SUCCESS);
    ASSERT_EQ(writer.close(), SUCCESS);

    const Bytes b = readFile(path);
    EXPECT_EQ(std::string(b.begin() + 76, b.begin() + 80),
              c.layout == RecordingWriter::Layout::Preallocated ? "KTQ2" : "KTQ1");
    const size_t descriptionSize = parseRecordHeader(b, 80).recordSize;
    const uint64_t indexOffset = le64(b, 24);
    const ParsedRecordHeader index = parseRecordHeader(b, indexOffset);
    EXPECT_EQ(index.typeId, 1);
    EXPECT_EQ(index.formatVersion, 2u);
    EXPECT_EQ(index.compressionType, c.compression);
    EXPECT_EQ(le32(b, indexOffset + 32), 4u);  // streams
    // After the 32-byte header and the 4-byte stream count come 4 stream ids of 6 bytes each, 24
    // in all, and then the record count.
    EXPECT_EQ(le32(b, indexOffset + 36 + 24), c.records);
    std::vector<size_t> offsets;
    if (c.layout == RecordingWriter::Layout::Preallocated) {
      // The reserved index record lies between the description and the user records, so the first
      // user record starts after both of them.
      EXPECT_EQ(le64(b, 40), 80 + descriptionSize + parseRecordHeader(b, 80 + descriptionSize).recordSize);
      offsets = walkRecords(b, 80, 0);
      // The reserved record stays in the chain even when the index itself ended up at the end of
      // the file, so two records are dropped in either case.
      offsets.erase(offsets.begin(), offsets.begin() + 2);  // description, index
      EXPECT_EQ(c.inFront, indexOffset == 80 + descriptionSize);
    } else {
      offsets = walkRecords(b, 80, 0);
      offsets.erase(offsets.begin());
    }
    // An index at the end of the file was picked up by the walk as its last record. It has to be
    // removed before the offsets are compared with the user records.
    if (!c.inFront) {
      EXPECT_EQ(offsets.back(), indexOffset);
      offsets.pop_back();
      EXPECT_EQ(index.recordSize + indexOffset, b.size());
    }
    ASSERT_EQ(offsets.size(), c.records);

    OpenedRecording opened;
    ASSERT_EQ(openRecording({path}, opened), SUCCESS);
    EXPECT_TRUE(opened.indexComplete);
    ASSERT_EQ(opened.index.size(), c.records);
    EXPECT_EQ(opened.streams.size(), 4u);
    // Offsets are checked against the walk by hand, and the other values against the helpers that
    // derive them from `n`, so nothing here relies on the reader agreeing with itself.
    for (size_t n = 0; n < c.records; ++n) {
      EXPECT_EQ(opened.index[n].fileOffset, int64_t(offsets[n]));
      EXPECT_EQ(opened.index[n].timestamp, timestampFor(n));
      EXPECT_EQ(opened.index[n].streamId, streamFor(n));
      Bytes payload;
      ASSERT_EQ(readPayload(opened.file, opened.index[n], payload), SUCCESS);
      EXPECT_EQ(payload, payloadFor(n));
    }
  }
}

TEST(SplitIndex, OneFramePerHundredThousandRecords) {
  TempDir dir;
  const std::string head = dir.file("split.ktq");
  RecordingWriter writer(RecordingWriter::Layout::Split, CompressionPreset::None);
  ASSERT_EQ(writer.create(head), SUCCESS);
  const Bytes tiny = {1, 2, 3, 4};
  // One record more than fits in a frame, so that a second frame with a single entry has to
  // follow.
  const uint64_t count = 100001;
  for (uint64_t n = 0; n < count; ++n) ASSERT_EQ(writer.writeRecord(n, tiny), SUCCESS);
  ASSERT_EQ(writer.close(), SUCCESS);

  const Bytes b = readFile(head);
  // Offsets run through the chunks as if they were one file. The head holds no user records, so
  // the first one is at the offset where the head ends.
  EXPECT_EQ(le64(b, 40), b.size());  // first user record: where the record chunk begins
  const uint64_t indexOffset = le64(b, 24);
  const ParsedRecordHeader index = parseRecordHeader(b, indexOffset);
  EXPECT_EQ(index.formatVersion, 3u);
  EXPECT_EQ(index.compressionType, 2);
  EXPECT_EQ(index.recordSize, b.size() - indexOffset);
  // An entry takes 19 bytes before compression. The first frame holds 100000 * 19 = 1900000 bytes
  // and the second the one entry left.
  EXPECT_EQ(index.uncompressedSize, 19 * count);
  std::vector<unsigned long long> frames;
  // The frames lie one after another with no table of their sizes, so each has to be measured to
  // find the next.
  for (size_t at = indexOffset + 32; at < b.size();) {
    frames.push_back(ZSTD_getFrameContentSize(b.data() + at, b.size() - at));
    const size_t frameSize = ZSTD_findFrameCompressedSize(b.data() + at, b.size() - at);
    // zstd returns errors through the size itself, so without this stop `at` would jump by an
    // error code.
    ASSERT_FALSE(ZSTD_isError(frameSize));
    at += frameSize;
  }
  EXPECT_EQ(frames, (std::vector<unsigned long long>{1900000, 19}));
  const Bytes records = readFile(head + "_1");
  // Each record is a 32-byte header and the 4 bytes of `tiny`, 36 together, and the chunk holds
  // nothing else.
  EXPECT_EQ(records.size(), 36 * count);
  // The chain crosses from the head into this chunk. The record before was an index with only its
  // 32-byte header, and the value isn't changed when the index grows.
  EXPECT_EQ(parseRecordHeader(records, 0).previousRecordSize, 32u);

  OpenedRecording opened;
  ASSERT_EQ(openRecording({head, head + "_1"}, opened), SUCCESS);
  EXPECT_TRUE(opened.indexComplete);
  ASSERT_EQ(opened.index.size(), count);
  // The last record lies 36 * 100000 bytes into the second chunk, and the size of the head is
  // added to that.
  EXPECT_EQ(opened.index.back().fileOffset, int64_t(b.size() + 36 * (count - 1)));
  EXPECT_EQ(opened.streams.size(), 4u);
}

TEST(IndexEntries, OrderStaysStrictWeakWithNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const StreamId s1(static_cast<RecordableTypeId>(5), 1), s2(static_cast<RecordableTypeId>(5), 2),
      t1(static_cast<RecordableTypeId>(6), 1);
  std::vector<IndexRecord::RecordInfo> entries = {
      {2.0, 400, s1, RecordType::Data}, {nan, 300, s1, RecordType::Data}, {1.0, 200, t1, RecordType::Data},
      {1.0, 100, s2, RecordType::Data}, {nan, 50, s1, RecordType::Data},  {1.0, 90, s2, RecordType::Data},
      {-1.0, 10, t1, RecordType::Data}, {nan, 70, t1, RecordType::Data},
  };
  for (const auto& a : entries) {
    // These loops check what `std::sort` requires. No entry comes before itself, no two come
    // before each other, and the order carries over from a to b to c.
    EXPECT_FALSE(a < a);
    for (const auto& b : entries) {
      EXPECT_FALSE(a < b && b < a);
      for (const auto& c : entries) {
        if (a < b && b < c) {
          EXPECT_TRUE(a < c);
        }
        // Being equivalent has to carry over as well. A plain comparison of doubles fails here:
        // NaN would be equivalent to both 1.0 and 2.0, although 1.0 comes before 2.0.
        const bool ab = !(a < b) && !(b < a), bc = !(b < c) && !(c < b), ac = !(a < c) && !(c < a);
        if (ab && bc) {
          EXPECT_TRUE(ac);
        }
      }
    }
  }
  std::sort(entries.begin(), entries.end());
  std::vector<int64_t> order;
  for (const auto& e : entries) order.push_back(e.fileOffset);
  // Time decides first, then the stream, then the offset: at 1.0 the entries 90 and 100 of one
  // stream come before 200 of a later one. NaN goes after all the numbers, where 50, 300 and 70
  // are again sorted by stream and offset.
  EXPECT_EQ(order, (std::vector<int64_t>{10, 90, 100, 200, 400, 50, 300, 70}));
}

TEST(ProgressLogger, ThrottlingPercentagesAndCancellation) {
  // With an hour between messages only the first progress report gets through, 1 of 3 as 33%.
  // Without details, a status of 0 and a duration print nothing, but a failure is logged
  // regardless of the delay.
  RecordingLogger slow(false, 3600);
  EXPECT_TRUE(slow.logProgress("Reading", 1, 3));
  EXPECT_TRUE(slow.logProgress("Reading", 2, 3));
  EXPECT_TRUE(slow.logStatus("Reading", 0));
  EXPECT_TRUE(slow.logStatus("Reading", 5));
  EXPECT_TRUE(slow.logDuration("Reading", 1.25, 2));
  EXPECT_EQ(slow.messages, (std::vector<std::string>{"Reading 33%...", "E:Reading failed!"}));

  RecordingLogger detailed(true, 3600);
  detailed.logNewStep("Step", 0, 100);
  detailed.logNewStep("Step", 5, 0);
  detailed.logNewStep("Step", 7, 3);
  detailed.logStatus("Step", 0);
  detailed.logDuration("Step", 1.25, 2);
  // With details on, steps, success and durations are all printed in spite of the long delay.
  EXPECT_EQ(detailed.messages,
            (std::vector<std::string>{"Step...", "Step...", "Step...", "Step complete.", "Step in 1.25s."}));
  EXPECT_EQ(detailed.updates, 1);

  // A logger that cancels stops index reading and rebuilding.
  TempDir dir;
  RecordingWriter writer(RecordingWriter::Layout::Classic, CompressionPreset::None);
  ASSERT_EQ(writer.create(dir.file("c.ktq")), SUCCESS);
  for (uint64_t n = 0; n < 20; ++n) ASSERT_EQ(writer.writeRecord(n), SUCCESS);
  ASSERT_EQ(writer.close(), SUCCESS);
  OpenedRecording opened;
  ASSERT_EQ(openRecording({dir.file("c.ktq")}, opened), SUCCESS);
  // A delay of 0 lets no report be held back, and the logger refuses the fourth one.
  RecordingLogger cancel(true, 0, 3);
  // The index handed over already has 20 entries from opening the file. The rebuild has to start
  // from an empty one, or the count below would not be 3.
  IndexRecord::Reader reader(opened.file, opened.header, &cancel, opened.streams, opened.index);
  EXPECT_EQ(reader.rebuildIndex(false), OPERATION_CANCELLED);
  EXPECT_EQ(opened.index.size(), 3u);  // the description record took the first report
}
