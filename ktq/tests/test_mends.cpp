// Sizes read from files are checked before buffers grow, skipped blocks stop
// the record when they cannot be skipped, file details are cached only when
// complete (through a file handler that reports a remote file system), and
// damaged record types are counted nowhere.
#include <gtest/gtest.h>

#include "ktq/DiskFile.h"
#include "ktq/ErrorCode.h"
#include "ktq/FileDetailsCache.h"
#include "ktq/FileHandlerFactory.h"
#include "ktq/RecordFileReader.h"
#include "ktq/RecordFileWriter.h"
#include "ktq_test_util.h"
#include "stream_test_util.h"

using namespace ktq;
using namespace ktq_test;

namespace {

// A disk file that claims to be remote, so that the reader uses the file cache.
class RemoteTestFile : public DiskFile {
 public:
  // Must stay equal to the "storage" value in remoteSpec, which is how a file specification
  // selects this handler.
  static constexpr const char* kName = "remotetestfile";
  // A new handler has to be of this class too; a plain DiskFile would no longer report a remote
  // file system, and the cache would be bypassed.
  std::unique_ptr<FileHandler> makeNew() const override { return std::make_unique<RemoteTestFile>(); }
  std::string getFileHandlerName() const override { return kName; }
  bool isRemoteFileSystem() const override { return true; }
  // The handler name is cleared in a copy, so the base class gets a plain disk specification while
  // the caller's one keeps its name.
  int openSpec(const FileSpec& fileSpec) override {
    FileSpec local = fileSpec;
    local.fileHandlerName.clear();
    return DiskFile::openSpec(local);
  }
};

// Notes the steps of an open and can cancel it: the step named in stopAt is recorded first and
// then answered with false.
class StepLogger : public ProgressLogger {
 public:
  bool logNewStep(const std::string& stepName, size_t progress, size_t maxProgress) override {
    steps.push_back(stepName);
    return stepName != stopAt;
  }
  std::vector<std::string> steps;
  std::string stopAt;
};

// The extras go in right after the chunk list and must bring their own leading comma. The path is
// inserted as it is, so it must not need JSON escaping.
std::string remoteSpec(const std::string& path, const std::string& extras = {}) {
  return R"({"storage":"remotetestfile","chunks":[")" + path + R"("])" + extras + "}";
}

// Timestamps start at 1 and grow by 0.1, so a count of 5 gives data records from 1.0 to 1.4. The
// path is returned once the writer has closed the file.
std::string writeFile(const TempDir& dir, const std::string& name, LayoutStream& stream, int count) {
  const std::string path = dir.file(name);
  RecordFileWriter writer;
  writer.addRecordable(&stream);
  EXPECT_EQ(writer.createFileAsync(path), 0);
  for (int i = 0; i < count; ++i) stream.createData(1 + i * 0.1, i);
  EXPECT_EQ(writer.waitForFileClosed(), 0);
  return path;
}

int openSpec(RecordFileReader& reader, const std::string& json) {
  FileSpec spec;
  EXPECT_EQ(RecordFileReader::ktqFilePathToFileSpec(json, spec), 0);
  return reader.doOpenFile(spec);
}

// Gives each test an empty cache directory of its own, so the file counts start from zero.
class DetailsCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp runs once per test, but the handler factory is shared by the whole process, so the
    // handler is registered the first time only.
    static bool registered = false;
    if (!registered) {
      FileHandlerFactory::getInstance().registerFileHandler(std::make_unique<RemoteTestFile>());
      registered = true;
    }
    ASSERT_EQ(::mkdir(dir.file("cache").c_str(), 0700), 0);
    FileCache::makeFileCache(dir.file("cache"));
  }
  // The cache is switched off while its directory still exists: the dir member is destroyed after
  // TearDown.
  void TearDown() override { FileCache::disableFileCache(); }
  size_t cacheFiles(const std::string& prefix) {
    size_t n = 0;
    // A hit at position 0 means that the name starts with the prefix.
    for (const auto& name : listDir(dir.file("cache"))) n += name.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  TempDir dir;
};

}  // namespace

// Opens the same file twice. The first open fills the cache, and the second must take header and
// details from it and end with the same index, tags and index state.
TEST_F(DetailsCacheTest, SecondOpenReadsTheDetailsFromTheCache) {
  LayoutStream stream;
  const std::string path = writeFile(dir, "remote.ktq", stream, 5);
  std::vector<IndexRecord::RecordInfo> firstIndex;
  {
    RecordFileReader reader;
    LogCapture log;
    ASSERT_EQ(openSpec(reader, remoteSpec(path)), 0);
    firstIndex = reader.getIndex();
    reader.closeFile();  // joins the details writer
    EXPECT_TRUE(log.contains("File details written out to cache as '"));
  }
  EXPECT_EQ(cacheFiles("ktq_details_"), 1u);
  EXPECT_EQ(cacheFiles("ktq_header_x"), 1u);
  RecordFileReader reader;
  StepLogger steps;
  reader.setOpenProgressLogger(&steps);
  ASSERT_EQ(openSpec(reader, remoteSpec(path)), 0);
  // The results alone could also come from the file itself; the step names show that the cache was
  // used.
  EXPECT_NE(std::find(steps.steps.begin(), steps.steps.end(), "Read file details from cache"), steps.steps.end());
  EXPECT_NE(std::find(steps.steps.begin(), steps.steps.end(), "Loaded header from cache"), steps.steps.end());
  EXPECT_EQ(reader.getIndex(), firstIndex);
  EXPECT_EQ(reader.getTags(stream.getStreamId()), stream.getStreamTags());
  EXPECT_TRUE(reader.hasIndex());
}

// Goes from a cancelled open to a failed one and then to a complete one. Just the last may leave a
// details file, so the order of the blocks matters for the counts.
TEST_F(DetailsCacheTest, NothingCachedAfterACancelledOrFailedRead) {
  LayoutStream stream;
  const std::string path = writeFile(dir, "partial.ktq", stream, 5);
  {
    RecordFileReader reader;
    StepLogger steps;
    // Cancels at the step that reads the index, before the details are complete.
    steps.stopAt = "Read index record";
    reader.setOpenProgressLogger(&steps);
    EXPECT_EQ(openSpec(reader, remoteSpec(path)), OPERATION_CANCELLED);
  }
  // An index that is cut off, opened with "fail fast".
  Bytes bytes = readFile(path);
  // The eight bytes at 24 of the file header give the index position. They are read for the cut
  // before they are cleared, which leaves the records in place but no index and no pointer to one.
  bytes.resize(le64(bytes, 24));
  putLe64(bytes, 24, 0);
  ktq_test::writeFile(path, bytes);
  {
    RecordFileReader reader;
    EXPECT_EQ(openSpec(reader, remoteSpec(path, R"(,"fail_fast_on_incomplete_index":"1")")), INDEX_RECORD_ERROR);
  }
  EXPECT_EQ(cacheFiles("ktq_details_"), 0u);
  // Opened fully, the rebuilt details are cached, marked as not from a complete index.
  {
    RecordFileReader reader;
    ASSERT_EQ(openSpec(reader, remoteSpec(path)), 0);
  }
  ASSERT_EQ(cacheFiles("ktq_details_"), 1u);
  RecordFileReader reader;
  ASSERT_EQ(openSpec(reader, remoteSpec(path)), 0);
  // The cached details remember that the index was rebuilt, and the five data records are still
  // known from them.
  EXPECT_FALSE(reader.hasIndex());
  EXPECT_EQ(reader.getRecordCount(stream.getStreamId(), RecordType::Data), 5u);
}

// Writes details and reads them back, then damages one count at a time in a copy of the good file.
TEST(FileDetailsCache, RoundTripAndDamagedCounts) {
  TempDir dir;
  std::set<StreamId> streams = {StreamId(RecordableTypeId::InputDataRecordableClass, 1),
                                StreamId(static_cast<RecordableTypeId>(100), 2)};
  std::map<StreamId, StreamTags> tags;
  tags[*streams.begin()].user["k"] = "v";
  std::vector<IndexRecord::RecordInfo> index;
  // One entry more than a frame holds forces a second frame, so the step from one frame to the
  // next is covered.
  for (size_t i = 0; i < FileDetailsCache::kEntriesPerFrame + 1; ++i) {
    index.emplace_back(i * 0.5, 1000 + i * 40, *streams.begin(), RecordType::Data);
  }
  const std::string path = dir.file("details");
  ASSERT_EQ(FileDetailsCache::write(path, streams, {{"f", "1"}}, tags, index, false), 0);
  std::set<StreamId> outStreams;
  std::map<std::string, std::string> outFileTags;
  std::map<StreamId, StreamTags> outTags;
  std::vector<IndexRecord::RecordInfo> outIndex;
  // Starts as the opposite of what was written, so the check below fails if read leaves it alone.
  bool hasIndex = true;
  ASSERT_EQ(FileDetailsCache::read(path, outStreams, outFileTags, outTags, outIndex, hasIndex), 0);
  EXPECT_EQ(outStreams, streams);
  EXPECT_EQ(outIndex, index);
  EXPECT_EQ(outTags[*streams.begin()].user, tags[*streams.begin()].user);
  EXPECT_FALSE(hasIndex);

  // Counts that the file's bytes cannot hold are refused before memory grows.
  const Bytes good = readFile(path);
  const uint64_t indexOffset = le64(good, 24);
  struct Case {
    const char* name;
    size_t offset;
    uint32_t value;
  };
  // The index part starts with a 4-byte stream count and 6 bytes for each of the two streams, so
  // the entry count sits at 4 + 12 = 16. A stream count of 0x40000000 would claim 6 GiB of stream
  // ids, and a total of 10 is less than the first frame brings.
  for (const Case& c : {Case{"stream count", indexOffset, 0x40000000u},
                        Case{"entry count", indexOffset + 4 + 6 * 2, 0xFFFFFFF0u},
                        Case{"entry count too small for the first frame", indexOffset + 4 + 6 * 2, 10}}) {
    SCOPED_TRACE(c.name);
    Bytes bad = good;
    putLe32(bad, c.offset, c.value);
    ktq_test::writeFile(path, bad);
    LogCapture log;
    // The swap gives the memory back. A mere clear would keep the capacity of the earlier read and
    // spoil the capacity check below.
    std::vector<IndexRecord::RecordInfo>().swap(outIndex);
    EXPECT_EQ(FileDetailsCache::read(path, outStreams, outFileTags, outTags, outIndex, hasIndex), MISC_ERROR);
    EXPECT_TRUE(log.contains("Verify '"));
    // Memory follows what the frames hold, never the count the file claims.
    EXPECT_LE(outIndex.capacity(), 2 * index.size());
  }
}

// A data layout whose index announces more variable data than the record has.
TEST(ContentBlockReader, VariableDataSizeIsCheckedAgainstTheRecord) {
  TempDir dir;
  LayoutStream stream;
  const std::string path = writeFile(dir, "varsize.ktq", stream, 3);
  RecordFileReader reader;
  ASSERT_EQ(reader.openFile(path), 0);
  const IndexRecord::RecordInfo entry = *reader.getRecord(stream.getStreamId(), RecordType::Data, 1);
  reader.closeFile();
  Bytes bytes = readFile(path);
  // The size is changed in place, which works just for uncompressed data. Past the 32-byte record
  // header, 12 bytes hold counter and value, 8 hold the pair of "name" and 4 the offset of
  // "samples", so its size is at 32 + 24.
  ASSERT_EQ(parseRecordHeader(bytes, entry.fileOffset).compressionType, 0);
  // Fixed area: counter (4), value (8), then (offset, size) of "name" and "samples".
  putLe32(bytes, entry.fileOffset + 32 + 12 + 12, 0x7FFFFFF0u);
  ktq_test::writeFile(path, bytes);
  ASSERT_EQ(reader.openFile(path), 0);
  RecordingPlayer player;
  reader.setStreamPlayer(stream.getStreamId(), &player);
  LogCapture log;
  // Index entry 2 is the damaged record, as the configuration record and the first data record
  // come before it. The read itself returns 0; the trouble shows in the log and in the block that
  // is not delivered.
  EXPECT_EQ(reader.readRecord(reader.getIndex()[2]), 0);
  EXPECT_TRUE(log.contains("readBlockStatus failed: 200016"));
  EXPECT_TRUE(player.blocks.empty());
}

namespace {

// A stream whose data records are a custom block of 20 bytes then a layout.
class CustomStream : public Recordable {
 public:
  CustomStream() : Recordable(RecordableTypeId::InputDataRecordableClass, "test/custom") {
    // The list has one entry per block of the format: none for the custom block, the layout for
    // the second.
    addRecordFormat(RecordType::Data, 1, RecordFormat("custom/size=20+data_layout"), {nullptr, &layout});
  }
  const Record* createConfigurationRecord() override { return nullptr; }
  const Record* createStateRecord() override { return nullptr; }
  FrameLayout layout;
};

}  // namespace

TEST(RecordFormatStreamPlayer, UnskippableBlockStopsTheRecord) {
  TempDir dir;
  const std::string path = dir.file("custom.ktq");
  CustomStream stream;
  {
    RecordFileWriter writer;
    writer.addRecordable(&stream);
    ASSERT_EQ(writer.createFileAsync(path), 0);
    // The full record is 20 custom bytes plus 8 for the layout. The cut one ends after 12, inside
    // the custom block, so the start of its layout cannot be reached.
    Bytes full(28, 7), cut(12, 7);
    stream.createRecord(1, RecordType::Data, 1, DataSource(DataSourceChunk(full.data(), full.size())));
    stream.createRecord(2, RecordType::Data, 1, DataSource(DataSourceChunk(cut.data(), cut.size())));
    // A record type past the last known one: counted nowhere.
    stream.createRecord(3, static_cast<RecordType>(7), 1, DataSource(DataSourceChunk(cut.data(), cut.size())));
    ASSERT_EQ(writer.waitForFileClosed(), 0);
  }
  RecordFileReader reader;
  ASSERT_EQ(reader.openFile(path), 0);
  RecordingPlayer player;
  reader.setStreamPlayer(stream.getStreamId(), &player);
  ASSERT_EQ(reader.readAllRecords(), 0);
  // The full record skips its custom block and reads its layout; the cut one stops.
  ASSERT_EQ(player.records.size(), 2u);
  // The 8 bytes left after the skip are the layout's. The cut record is still announced to the
  // player, but without data, and the one block counted below belongs to the full record.
  EXPECT_EQ(player.records[0].bytes, Bytes(8, 7));
  EXPECT_TRUE(player.records[1].bytes.empty());
  EXPECT_EQ(player.blocks.size(), 1u);
  EXPECT_EQ(reader.getRecordCount(stream.getStreamId()), 2u);
  EXPECT_EQ(reader.getRecordCount(stream.getStreamId(), RecordType::Data), 2u);
  EXPECT_EQ(reader.getRecordCount(stream.getStreamId(), static_cast<RecordType>(7)), 0u);
  // The record of type 7 keeps its place in the index, though it is missing from the counts and
  // was not handed to the player.
  EXPECT_EQ(reader.getIndex().size(), 3u);
}
