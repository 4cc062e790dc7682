// The writer's background thread fed by producer threads, read back through
// record-format players; tags records; writer statuses and write failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

#include <unistd.h>

#include "ktq/ErrorCode.h"
#include "ktq/RecordFileReader.h"
#include "ktq/RecordFileWriter.h"
#include "ktq/TagsRecord.h"
#include "ktq_test_util.h"
#include "stream_test_util.h"

using namespace ktq;
using namespace ktq_test;

namespace {

// Merges the records the streams say they created into one list, ordered by ExpectedRecord's own
// comparison. The result is compared with the file position by position, so that comparison must
// match the order in which the file stores records with equal timestamps.
std::vector<ExpectedRecord> sortedExpected(const std::vector<const TestStream*>& streams) {
  std::vector<ExpectedRecord> all;
  for (const TestStream* s : streams) {
    auto e = s->expected();
    all.insert(all.end(), e.begin(), e.end());
  }
  std::sort(all.begin(), all.end());
  return all;
}

// Reads every record of `path` with one recording player per stream.
std::vector<ExpectedRecord> readBack(RecordFileReader& reader, std::vector<std::unique_ptr<RecordingPlayer>>& players) {
  std::vector<ExpectedRecord> all;
  // One player receives all streams, so its list keeps the order of records across streams.
  // Separate players would show only the order within each stream.
  auto shared = std::make_unique<RecordingPlayer>();
  for (StreamId id : reader.getStreams()) {
    reader.setStreamPlayer(id, shared.get());
  }
  // A non-fatal check is needed here, because the fatal ASSERT macros can be used only in
  // functions that return void.
  EXPECT_EQ(reader.readAllRecords(), 0);
  all = shared->records;
  // Ownership goes to the caller, who can then inspect the decoded blocks after this function
  // returns.
  players.push_back(std::move(shared));
  return all;
}

void expectSameRecords(const std::vector<ExpectedRecord>& expected, const std::vector<ExpectedRecord>& actual) {
  // The sizes must match before the loop indexes both lists. A fatal failure here leaves only this
  // helper, so the calling test carries on.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actual[i].timestamp, expected[i].timestamp) << i;
    EXPECT_EQ(actual[i].typeId, expected[i].typeId) << i;
    EXPECT_EQ(actual[i].instanceId, expected[i].instanceId) << i;
    EXPECT_EQ(actual[i].recordType, expected[i].recordType) << i;
    ASSERT_EQ(actual[i].bytes, expected[i].bytes) << i;
  }
}

// The compression byte of every record, from the file's bytes.
void expectCompressionCodes(const std::string& path, const std::vector<IndexRecord::RecordInfo>& index) {
  const Bytes file = readFile(path);
  size_t compressed = 0;
  for (const auto& entry : index) {
    const ParsedRecordHeader header = parseRecordHeader(file, entry.fileOffset);
    // The header's record size counts the 32 header bytes and, for a compressed record, the
    // compressed data. The original size therefore comes from its own field when compressed, and
    // from a subtraction otherwise: a plain record of 132 bytes holds 100.
    const uint32_t dataSize = header.compressionType != 0 ? header.uncompressedSize : header.recordSize - 32;
    // The decision depends on the size before compression: 249 bytes must be stored plain, 250
    // must be compressed.
    if (dataSize >= 250) {
      EXPECT_EQ(header.compressionType, 2) << entry.timestamp << " " << entry.streamId.getName();
      compressed++;
    } else {
      EXPECT_EQ(header.compressionType, 0);
    }
  }
  // Without this, a file holding only small records would pass without a single compressed one
  // being checked.
  EXPECT_GT(compressed, 10u);
}

}  // namespace

TEST(RecordFileWriter, TwoProducersThroughTheBackgroundThreadReadBackInOrder) {
  TempDir dir;
  const std::string path = dir.file("two_producers.ktq");
  LayoutStream layoutA;
  LayoutStream layoutB("test/layout/second");
  ImageStream image;
  AudioStream audio;
  RecordFileWriter writer;
  for (Recordable* r : std::initializer_list<Recordable*>{&layoutA, &layoutB, &image, &audio}) {
    writer.addRecordable(r);
  }
  // File tags have to be set before the file is created, as later ones are not written.
  tag_conventions::addCaptureTime(writer);
  tag_conventions::addOsFingerprint(writer);
  writer.setTag("device_id", "test-device");
  ASSERT_EQ(writer.createFileAsync(path), 0);

  // Each producer publishes the lowest timestamp it may still create; the
  // writer's clock is the lowest of the two, so nothing arrives late.
  std::atomic<double> floorA{0}, floorB{0};
  // Both floors start at 0, below the first data timestamp of 1, so no data record is eligible
  // until both producers have started.
  auto clock = [&] { return std::min(floorA.load(), floorB.load()); };
  ASSERT_EQ(writer.autoWriteRecordsAsync(clock, 0.01), 0);
  constexpr int kSteps = 150;
  std::thread producerA([&] {
    for (int k = 0; k < kSteps; k += 2) {
      // The floor is raised before the records of this step are created, and only after those of
      // the previous step exist. For k = 10 it becomes 1.010, then records at 1.011 and 1.010
      // follow, neither below it. Raising it past 1.010 first would let the writer move beyond a
      // record still to come.
      floorA = 1 + k * 0.001;
      // Pairs created in reverse time order, and equal timestamps across streams.
      layoutA.createData(1 + (k + 1) * 0.001, k + 1);
      layoutA.createData(1 + k * 0.001, k);
      audio.createData(1 + k * 0.001, static_cast<uint32_t>(k));
      if (k % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A finished producer must lift its floor out of the way, or the minimum would stay at its
    // last value and hold back the other producer's records.
    floorA = 1e9;
  });
  std::thread producerB([&] {
    for (int k = 0; k < kSteps; k += 2) {
      floorB = 1 + k * 0.001;
      layoutB.createData(1 + k * 0.001, k);
      if (k % 6 == 0) image.createData(1 + k * 0.001, static_cast<uint64_t>(k));
      if (k % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    floorB = 1e9;
  });
  // Collection also runs on this thread while the writer thread collects.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(writer.writeRecordsAsync(clock()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Both producers must be done before the file is closed, so that every expected record exists by
  // the time the writer takes the last ones.
  producerA.join();
  producerB.join();
  ASSERT_EQ(writer.waitForFileClosed(), 0);

  RecordFileReader reader;
  ASSERT_EQ(reader.openFile(path), 0);
  EXPECT_TRUE(reader.hasIndex());
  EXPECT_EQ(reader.getStreams().size(), 4u);
  std::vector<std::unique_ptr<RecordingPlayer>> players;
  // The expected amounts follow from the loops: k takes the 75 even values below 150, giving 150
  // data records for `layoutA`, 75 each for `layoutB` and `audio`, and 25 for `image` (k = 0, 6,
  // ... 144). Configuration records come on top.
  const auto actual = readBack(reader, players);
  expectSameRecords(sortedExpected({&layoutA, &layoutB, &image, &audio}), actual);
  expectCompressionCodes(path, reader.getIndex());

  // The images were completed from the configuration record, the audio from its size.
  size_t images = 0, audios = 0;
  for (const auto& b : players.front()->blocks) {
    if (b.type == ContentType::IMAGE) {
      images++;
      EXPECT_EQ(b.block.image().getWidth(), 640u);
      EXPECT_EQ(b.block.image().getHeight(), 480u);
      EXPECT_EQ(b.block.image().getPixelFormat(), PixelFormat::GREY8);
    } else if (b.type == ContentType::AUDIO) {
      audios++;
      EXPECT_EQ(b.block.audio().getSampleCount(), 1200u);
      EXPECT_EQ(b.block.audio().getStereoPairCount(), 0);
    }
  }
  // One record of the image stream yields no image block, hence the minus one. Each audio record
  // yields one audio block.
  EXPECT_EQ(images, image.expected().size() - 1);
  EXPECT_EQ(audios, audio.expected().size());

  for (const TestStream* s : std::initializer_list<const TestStream*>{&layoutA, &layoutB, &image, &audio}) {
    const StreamTags& tags = reader.getTags(s->getStreamId());
    EXPECT_EQ(tags, s->getStreamTags());
    EXPECT_EQ(RecordFileReader::getTag(tags.ktq, "KTQ_Original_Recordable_Name"), toString(s->getStreamId().getTypeId()));
    EXPECT_EQ(RecordFileReader::getTag(tags.ktq, "KTQ_Serial_Number").size(), 36u);
    EXPECT_FALSE(RecordFileReader::getTag(tags.ktq, "RF:Data:1").empty());
  }
  EXPECT_EQ(reader.getFlavor(layoutB.getStreamId()), "test/layout/second");
  EXPECT_EQ(reader.getFlavor(image.getStreamId()), "");
  EXPECT_FALSE(RecordFileReader::getTag(reader.getTags(layoutA.getStreamId()).ktq, "DL:Data:1:0").empty());
  const std::string& epoch = reader.getTag("capture_time_epoch");
  // all_of is true for an empty string, so the digit check below proves nothing unless the tag is
  // known to have a value.
  EXPECT_FALSE(epoch.empty());
  EXPECT_TRUE(std::all_of(epoch.begin(), epoch.end(), [](char c) { return std::isdigit(c) != 0; }));
  EXPECT_EQ(reader.getTag("os_fingerprint").rfind("Linux ", 0), 0u);
  EXPECT_EQ(reader.getTag("device_id"), "test-device");
  EXPECT_EQ(reader.getRecordCount(audio.getStreamId(), RecordType::Data), audio.expected().size());
  EXPECT_EQ(reader.getRecordCount(image.getStreamId()), image.expected().size());
}

TEST(RecordFileWriter, StreamAddedAfterCreationGetsATagsRecord) {
  TempDir dir;
  const std::string path = dir.file("late.ktq");
  LayoutStream early;
  LayoutStream late("test/layout/late");
  // Gives this stream's configuration record a different time from the early stream's, so the two
  // have a defined order in the file.
  late.configTimestamp = 0.5;
  // This is the one user tag counted in the log message expected below.
  late.setTag("user_key", "user value");
  RecordFileWriter writer;
  writer.addRecordable(&early);
  writer.setTag("before", "yes");
  ASSERT_EQ(writer.createFileAsync(path), 0);
  LogCapture log;
  writer.setTag("after", "no");
  EXPECT_TRUE(log.contains("File tag added after file creation: it won't be written!"));
  writer.addRecordable(&late);
  EXPECT_TRUE(log.contains("Recordable " + late.getStreamId().getName() +
                           " is added after the file creation, so we're creating a TagsRecord for " +
                           std::to_string(late.getStreamTags().ktq.size()) + " KTQ tags and 1 user tags."));
  early.createData(1.0, 1);
  late.createData(1.0, 2);
  // The limit of 2.0 lies above both data records, so a single request covers everything queued so
  // far.
  ASSERT_EQ(writer.writeRecordsAsync(2.0), 0);
  ASSERT_EQ(writer.waitForFileClosed(), 0);

  // The tags record is in the file, first of its stream, at the lowest timestamp.
  {
    // The file is opened at a lower level here, because RecordFileReader leaves tags records out
    // of its index, as the loop further down checks.
    OpenedRecording opened;
    ASSERT_EQ(openRecording({path}, opened), 0);
    ASSERT_FALSE(opened.index.empty());
    // This is the lowest finite double. It sorts before any normal timestamp, so a reader meets
    // the tags before the stream's other records.
    EXPECT_EQ(opened.index.front().timestamp, -1.7976931348623157e308);
    EXPECT_EQ(opened.index.front().recordType, RecordType::Tags);
    EXPECT_EQ(opened.index.front().streamId, late.getStreamId());
  }
  RecordFileReader reader;
  ASSERT_EQ(reader.openFile(path), 0);
  EXPECT_EQ(reader.getTags(late.getStreamId()), late.getStreamTags());
  EXPECT_EQ(reader.getTag("before"), "yes");
  EXPECT_EQ(reader.getTag("after"), "");
  for (const auto& entry : reader.getIndex()) {
    EXPECT_NE(entry.recordType, RecordType::Tags);
  }
  std::vector<std::unique_ptr<RecordingPlayer>> players;
  expectSameRecords(sortedExpected({&early, &late}), readBack(reader, players));
}

TEST(RecordFileWriter, StatusesOfTheAsynchronousOperations) {
  TempDir dir;
  LayoutStream stream;
  RecordFileWriter writer;
  writer.addRecordable(&stream);
  // With no file open, write requests give INVALID_REQUEST, while closing and waiting give
  // NO_FILE_OPEN.
  EXPECT_EQ(writer.writeRecordsAsync(1), INVALID_REQUEST);
  EXPECT_EQ(writer.autoWriteRecordsAsync([] { return 0.0; }, 0.01), INVALID_REQUEST);
  EXPECT_EQ(writer.closeFileAsync(), NO_FILE_OPEN);
  EXPECT_EQ(writer.waitForFileClosed(), NO_FILE_OPEN);
  ASSERT_EQ(writer.createFileAsync(dir.file("a.ktq")), 0);
  // The refused request must not touch the disk either: the second file is not created, and the
  // first stays open.
  EXPECT_EQ(writer.createFileAsync(dir.file("b.ktq")), FILE_ALREADY_OPEN);
  EXPECT_FALSE(fileExists(dir.file("b.ktq")));
  EXPECT_EQ(writer.closeFileAsync(), 0);
  // Asking again while the file is closing is harmless and returns 0. New writes are refused from
  // the first close request on, and waitForFileClosed still reports the final status.
  EXPECT_EQ(writer.closeFileAsync(), 0);
  EXPECT_EQ(writer.writeRecordsAsync(1), INVALID_REQUEST);
  EXPECT_EQ(writer.waitForFileClosed(), 0);
  // The same writer writes another file.
  ASSERT_EQ(writer.createFileAsync(dir.file("b.ktq")), 0);
  EXPECT_EQ(writer.waitForFileClosed(), 0);
  RecordFileReader reader;
  EXPECT_EQ(reader.openFile(dir.file("b.ktq")), 0);
  // The second file gets its own configuration record, so it can be read without the first one.
  EXPECT_EQ(reader.getRecordCount(stream.getStreamId(), RecordType::Configuration), 1u);
}

TEST(RecordFileWriter, CreationFailures) {
  TempDir dir;
  RecordFileWriter writer;
  LogCapture log;
  const std::string twoChunks =
      R"({"storage":"diskfile","chunks":[")" + dir.file("x") + R"(",")" + dir.file("y") + R"("]})";
  // A list of two chunks is rejected as a bad specification.
  EXPECT_EQ(writer.createFileAsync(twoChunks), INVALID_FILE_SPEC);
  EXPECT_TRUE(log.contains("File creation using diskfile requires a single file chunk."));
  // The system's error number is returned unchanged, so callers can compare it with errno values.
  EXPECT_EQ(writer.createFileAsync(dir.file("missing/folder/file.ktq")), ENOENT);
  EXPECT_TRUE(log.contains("Failed to create '" + dir.file("missing/folder/file.ktq") + "'"));
  const std::string unsorted = R"({"storage":"diskfile","chunks":[")" + dir.file("u.ktq") + R"("],"sort_records":"false"})";
  // The two failures above leave the writer usable: the same object now creates a file. The
  // "sort_records" value in the specification, given as a string, sets the writer's own sorting
  // option.
  ASSERT_EQ(writer.createFileAsync(unsorted), 0);
  EXPECT_FALSE(writer.getSortRecords());
  EXPECT_EQ(writer.waitForFileClosed(), 0);
}

// A chunk that cannot be written (the second chunk lands on /dev/full): the
// first write error is kept, the file is closed without its index, and the
// first chunk then opens by rebuilding its index.
TEST(RecordFileWriter, WriteErrorOnAChunkReachesWaitForFileClosed) {
  if (!fileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  const std::string path = dir.file("chunked.ktq");
  // The second chunk's name is the path followed by "_1". With a link to /dev/full already in
  // place there, opening it works but writing to it fails for lack of space.
  ASSERT_EQ(::symlink("/dev/full", (path + "_1").c_str()), 0);
  LayoutStream stream;
  RecordFileWriter writer;
  writer.addRecordable(&stream);
  // A 16 KiB limit is small enough for the 400 records to spill into the second chunk, which is
  // where the failure waits.
  writer.setChunkSizeLimit(16 * 1024);
  LogCapture log;
  ASSERT_EQ(writer.createFileAsync(path), 0);
  for (int i = 0; i < 400; ++i) {
    stream.createData(1 + i * 0.01, i);
  }
  // The result is left unchecked, because the write happens later on the background thread and its
  // error is reported by waitForFileClosed.
  writer.writeRecordsAsync(100);
  const int status = writer.waitForFileClosed();
  EXPECT_NE(status, 0);
  EXPECT_TRUE(log.contains("Write failed: " + std::to_string(status) + ", "));
  // The error is logged once, however many records were still waiting when it occurred.
  EXPECT_EQ(log.count("Error writing records: "), 1u);
  EXPECT_TRUE(log.contains("Closed file with error #" + std::to_string(status) + ", "));
  EXPECT_EQ(writer.writeRecordsAsync(1), INVALID_REQUEST);
  // Records that could not be written must also go back to their manager. Otherwise each failed
  // file would leave them counted as active for good.
  EXPECT_EQ(stream.getRecordManager().getActiveRecordCount(), 0u);

  // Drops the writer's messages, so that the checks below see only what the reader logs.
  log.clear();
  RecordFileReader reader;
  ASSERT_EQ(reader.openFile(path), 0);
  EXPECT_TRUE(log.contains("Index incomplete. Rebuilding index of '" + path + "'..."));
  EXPECT_FALSE(reader.hasIndex());
  std::vector<std::unique_ptr<RecordingPlayer>> players;
  const auto actual = readBack(reader, players);
  const auto expected = sortedExpected({&stream});
  // The bounds show that the first chunk gave usable records and that some were lost. How many
  // survive depends on where the chunk was cut, so no exact number is expected.
  ASSERT_GT(actual.size(), 5u);
  ASSERT_LT(actual.size(), expected.size());
  // What survives must be an unbroken start of the sequence. The expected list is cut to the same
  // length because the helper requires equal sizes: with 40 records read, the first 40 are
  // compared.
  expectSameRecords(std::vector<ExpectedRecord>(expected.begin(), expected.begin() + actual.size()), actual);
}

// Compression handed to worker threads (a setting nothing in the system
// changes): same file content and order, at most the asked number of workers.
TEST(RecordFileWriter, CompressionWorkersKeepTheRecordOrder) {
  for (bool sorted : {true, false}) {
    SCOPED_TRACE(sorted ? "sorted" : "unsorted");
    TempDir dir;
    const std::string path = dir.file("workers.ktq");
    LayoutStream stream;
    AudioStream audio;
    RecordFileWriter writer;
    writer.addRecordable(&stream);
    writer.addRecordable(&audio);
    // The pool size is set before the file is created, since the callback below observes the
    // threads that the writer then starts.
    writer.setCompressionThreadPoolSize(2);
    std::mutex mutex;
    std::vector<std::pair<ThreadRole, int>> threads;
    writer.setThreadCreationCallback([&](std::thread&, ThreadRole role, int index) {
      // The callback may run on a thread other than the test's, so the list is locked here and
      // again where it is read.
      std::lock_guard<std::mutex> lock(mutex);
      threads.emplace_back(role, index);
    });
    const std::string spec = R"({"storage":"diskfile","chunks":[")" + path + R"("],"sort_records":")" +
                             (sorted ? "true" : "false") + R"("})";
    ASSERT_EQ(writer.createFileAsync(spec), 0);
    for (int i = 0; i < 200; ++i) {
      // Timestamps rise in creation order, so the unsorted run must give the same sequence as the
      // sorted one. Data created out of order would make the comparison fail for the unsorted
      // case.
      stream.createData(1 + i * 0.01, i);
      audio.createData(1 + i * 0.01, static_cast<uint32_t>(i));
    }
    ASSERT_EQ(writer.writeRecordsAsync(100), 0);
    ASSERT_EQ(writer.waitForFileClosed(), 0);
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The writer thread comes first, followed by one or two compression workers. Two is a limit
      // and not a promise, so a run that starts just one worker passes as well.
      ASSERT_GE(threads.size(), 2u);
      EXPECT_EQ(threads.front(), std::make_pair(ThreadRole::Writer, 0));
      EXPECT_LE(threads.size(), 3u);
      for (size_t i = 1; i < threads.size(); ++i) EXPECT_EQ(threads[i].first, ThreadRole::Compression);
    }
    RecordFileReader reader;
    ASSERT_EQ(reader.openFile(path), 0);
    std::vector<std::unique_ptr<RecordingPlayer>> players;
    expectSameRecords(sortedExpected({&stream, &audio}), readBack(reader, players));
    expectCompressionCodes(path, reader.getIndex());
  }
}

TEST(RecordFileReader, IndexLookupsAndSortedOpen) {
  TempDir dir;
  const std::string path = dir.file("lookups.ktq");
  LayoutStream stream;
  RecordFileWriter writer;
  writer.addRecordable(&stream);
  ASSERT_EQ(writer.createFileAsync(path), 0);
  // The ten data records have timestamps 1 to 10. With the configuration record and the state
  // record they make the 12 index entries.
  for (int i = 0; i < 10; ++i) stream.createData(1 + i, i);
  // A state record at the configuration record's timestamp, created after it.
  stream.createRecord(0, RecordType::State, 1, DataSource());
  ASSERT_EQ(writer.waitForFileClosed(), 0);
  RecordFileReader reader;
  ASSERT_EQ(reader.openFile(R"({"storage":"diskfile","chunks":[")" + path + R"("],"sort_records":"1"})"), 0);
  const StreamId id = stream.getStreamId();
  ASSERT_EQ(reader.getIndex().size(), 12u);
  // Both records have timestamp 0, so the order between them shows how ties are settled: the
  // configuration record comes first.
  EXPECT_EQ(reader.getIndex()[0].recordType, RecordType::Configuration);
  EXPECT_EQ(reader.getIndex()[1].recordType, RecordType::State);
  EXPECT_EQ(reader.getRecordCount(id), 12u);
  // The position counts only records of the asked type and starts at 0, so data record n has
  // timestamp n + 1. The requests go 2, 5, then back to 1, so the answer must not depend on asking
  // in rising order.
  EXPECT_EQ(reader.getRecord(id, RecordType::Data, 2)->timestamp, 3);
  EXPECT_EQ(reader.getRecord(id, RecordType::Data, 5)->timestamp, 6);
  EXPECT_EQ(reader.getRecord(id, RecordType::Data, 1)->timestamp, 2);
  // Valid positions are 0 to 9. Both the first position past the end, 10, and one further out, 12,
  // give a null pointer, which callers must check before using the result.
  EXPECT_EQ(reader.getRecord(id, RecordType::Data, 12), nullptr);
  EXPECT_EQ(reader.getRecord(id, RecordType::Data, 10), nullptr);
  EXPECT_EQ(reader.getLastRecord(id, RecordType::Data)->timestamp, 10);
  EXPECT_EQ(reader.getRecordCount(StreamId(RecordableTypeId::KTQIndex, 9)), 0u);
  RecordingPlayer player;
  // The player is passed in directly and receives this one record only; the data records are not
  // read.
  EXPECT_TRUE(reader.readFirstConfigurationRecord(id, &player));
  ASSERT_EQ(player.records.size(), 1u);
  EXPECT_EQ(player.records[0].recordType, RecordType::Configuration);
  // A stream that is not in the file gives false here, just as it gives a count of 0 above.
  EXPECT_FALSE(reader.readFirstConfigurationRecord(StreamId(RecordableTypeId::KTQIndex, 9), &player));
}
