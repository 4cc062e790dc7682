// Opening recordings: a writer killed mid-recording, malformed files as a table
// of cases, and the record-format players' handling of missing formats, layouts
// and configuration records.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "ktq/ErrorCode.h"
#include "ktq/FileDetailsCache.h"
#include "ktq/RecordFileReader.h"
#include "ktq/RecordFileWriter.h"
#include "ktq_test_util.h"
#include "stream_test_util.h"

using namespace ktq;
using namespace ktq_test;

namespace {

// A file that cannot be examined counts as size 0, so the polling loop below can start before the
// writer has created it.
int64_t sizeOnDisk(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? info.st_size : 0;
}

// A small finished recording of one layout stream: a configuration record and `count` data records.
std::string writeSmallFile(const TempDir& dir, const std::string& name, LayoutStream& stream, int count) {
  const std::string path = dir.file(name);
  RecordFileWriter writer;
  writer.addRecordable(&stream);
  EXPECT_EQ(writer.createFileAsync(path), 0);
  // Timestamps start at 1 and grow by 0.1, with the loop number as the second argument: a count of
  // 3 gives 1.0, 1.1 and 1.2.
  for (int i = 0; i < count; ++i) {
    stream.createData(1 + i * 0.1, i);
  }
  EXPECT_EQ(writer.waitForFileClosed(), 0);
  return path;
}

// The extras must begin with a comma, as they follow the chunk list directly. The path is inserted
// without JSON escaping.
std::string jsonSpec(const std::string& path, const std::string& extras) {
  return R"({"storage":"diskfile","chunks":[")" + path + R"("])" + extras + "}";
}

}  // namespace

// Runs the writer as a separate process and kills it, since a kill leaves no chance to finish the
// file. The file must then fail to open in fail-fast mode, open by rebuilding otherwise, and give
// back the records that were written, byte for byte.
TEST(RecordFileReader, WriterKilledMidRecordingOpensByRebuilding) {
  TempDir dir;
  const std::string path = dir.file("killed.ktq");
  int fromChild[2];
  ASSERT_EQ(::pipe(fromChild), 0);
  const pid_t pid = ::fork();
  // The child sends its standard output into the pipe and turns into the writer program. If that
  // fails, it leaves through _exit with 127, which skips the exit handlers and buffers copied from
  // the test process.
  if (pid == 0) {
    ::dup2(fromChild[1], 1);
    ::close(fromChild[0]);
    ::execl(ASYNC_WRITER_PATH, ASYNC_WRITER_PATH, path.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(fromChild[1]);
  // The parent has closed its own write end by now. Otherwise fgets would wait forever if the
  // writer ended without printing its line.
  std::FILE* out = ::fdopen(fromChild[0], "r");
  char line[512] = {};
  bool ready = false;
  while (!ready && std::fgets(line, sizeof(line), out) != nullptr) {
    ready = std::string(line) == "ready\n";
  }
  EXPECT_TRUE(ready);
  // Bounded wait for some records on disk, then the kill.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls every 5 ms until 64 KiB are on disk, for 20 seconds at most. A timeout does not fail
  // here but shows up in the record checks further down.
  while (sizeOnDisk(path) < 64 * 1024 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The read end stays open until the child is gone, as a write to a pipe without a reader would
  // raise SIGPIPE in the child.
  std::fclose(out);
  // Tells the kill apart from a writer that ended by itself, for example with 127 after a failed
  // exec.
  ASSERT_TRUE(WIFSIGNALED(status));

  {
    RecordFileReader reader;
    // The specification is built inside the call. Its extra option turns the missing index into an
    // error instead of a rebuild.
    EXPECT_EQ(reader.doOpenFile([&] {
      FileSpec spec;
      spec.fromPathJsonUri(jsonSpec(path, R"(,"fail_fast_on_incomplete_index":"true")"));
      return spec;
    }()),
              INDEX_RECORD_ERROR);
  }
  LogCapture log;
  RecordFileReader reader;
  ASSERT_EQ(reader.openFile(path), 0);
  EXPECT_TRUE(log.contains("Index incomplete. Rebuilding index of '" + path + "'..."));
  RecordingPlayer player;
  for (StreamId id : reader.getStreams()) reader.setStreamPlayer(id, &player);
  ASSERT_EQ(reader.readAllRecords(), 0);
  ASSERT_GT(player.records.size(), 100u);
  // The same records, made again by a stream nobody writes.
  LayoutStream model;
  // The configuration record comes first here because the recording starts with it; both lists are
  // compared in order.
  model.createConfigurationRecord();
  // One record is the configuration, so 101 records read mean 100 data records to make. The
  // timestamps, 1 plus 0.001 per record, must follow the same formula as the writer program.
  for (int n = 0; n + 1 < static_cast<int>(player.records.size()); ++n) {
    model.createData(1 + n * 0.001, n);
  }
  const auto expected = model.expected();
  // Sizes are compared with an assert because the loop below indexes both lists.
  ASSERT_EQ(expected.size(), player.records.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(player.records[i].timestamp, expected[i].timestamp) << i;
    ASSERT_EQ(player.records[i].bytes, expected[i].bytes) << i;
  }
}

struct BadFileCase {
  const char* name;
  // Makes the file from a valid recording's bytes; returns the path to open.
  std::function<std::string(const TempDir&, const std::string& valid)> make;
  int status;
  // Pieces of text that must each appear in the log. Messages with a path are split so that the
  // temporary directory need not be spelled out.
  std::vector<std::string> messages;
};

TEST(RecordFileReader, OpenErrors) {
  TempDir dir;
  LayoutStream stream;
  const std::string valid = writeSmallFile(dir, "valid.ktq", stream, 3);
  const Bytes validBytes = readFile(valid);
  // Builds a maker that alters a fresh copy of the valid bytes, so cases do not affect each other.
  // Name and change are captured by value because the maker is called after this lambda has
  // returned; validBytes outlives the makers and is held by reference.
  auto variant = [&](const std::string& name, const std::function<void(Bytes&)>& change) {
    return [name, change, &validBytes](const TempDir& d, const std::string&) {
      Bytes b = validBytes;
      change(b);
      writeFile(d.file(name), b);
      return d.file(name);
    };
  };
  // The file header takes 80 bytes, so 79 is the longest file that is too short. Byte 1 lies in
  // the magic and byte 79, the last one of the header, in the version.
  const std::vector<BadFileCase> cases = {
      {"79 bytes", variant("short.ktq", [](Bytes& b) { b.resize(79); }), NOT_A_KTQ_FILE,
       {"is too small to be a valid KTQ file (79 bytes)."}},
      {"bad magic", variant("magic.ktq", [](Bytes& b) { b[1] = 'x'; }), NOT_A_KTQ_FILE,
       {"File header integrity check failed: this doesn't look like a KTQ file."}},
      {"unknown version", variant("version.ktq", [](Bytes& b) { b[79] = '9'; }), UNSUPPORTED_FILE_FORMAT_VERSION,
       {"was created using a newer version of KTQ, and can not be read."}},
      {"missing file", [](const TempDir& d, const std::string&) { return d.file("nothing.ktq"); },
       DISKFILE_FILE_NOT_FOUND, {"File '", "nothing.ktq' not found"}},
      {"dangling link",
       [](const TempDir& d, const std::string&) {
         // The link exists but its target does not, so the message has to name both.
         EXPECT_EQ(::symlink(d.file("gone.ktq").c_str(), d.file("link.ktq").c_str()), 0);
         return d.file("link.ktq");
       },
       DISKFILE_FILE_NOT_FOUND, {"Linked file '", "gone.ktq' from '", "link.ktq' not found"}},
  };
  for (const BadFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make(dir, valid);
    LogCapture log;
    RecordFileReader reader;
    EXPECT_EQ(reader.openFile(path), c.status);
    for (const std::string& m : c.messages) {
      EXPECT_TRUE(log.contains(m)) << m;
    }
    // After a failed open the reader must be left closed, so that a later read reports the missing
    // file instead of working on a half-open one.
    EXPECT_FALSE(reader.isOpened());
    EXPECT_EQ(reader.readAllRecords(), NO_FILE_OPEN);
  }
  // A file of exactly 80 bytes reaches the header checks.
  Bytes header(validBytes.begin(), validBytes.begin() + 80);
  // The other side of the size limit. The status is not checked, just that the size is no longer
  // the complaint.
  writeFile(dir.file("80.ktq"), header);
  RecordFileReader reader;
  LogCapture log;
  reader.openFile(dir.file("80.ktq"));
  EXPECT_FALSE(log.contains("too small"));
}

// A path stands for a whole set of numbered chunks. The search counts upwards and ends at the
// first gap: P and P_1 are taken, P_3 is not because P_2 is missing. A path that ends in _0
// continues with _1.
TEST(RecordFileReader, ChunksFoundBesideThePath) {
  TempDir dir;
  const std::string p = dir.file("P");
  // Ten bytes are no recording, which does not matter here: the files are looked for but not
  // opened as one.
  for (const char* name : {"P", "P_1", "P_3", "Q_0", "Q_1"}) writeFile(dir.file(name), Bytes(10, 1));
  struct Case {
    std::string path;
    std::vector<std::string> chunks;
  };
  for (const Case& c : {Case{p, {p, p + "_1"}}, Case{dir.file("Q_0"), {dir.file("Q_0"), dir.file("Q_1")}}}) {
    FileSpec spec;
    ASSERT_EQ(RecordFileReader::ktqFilePathToFileSpec(c.path, spec), 0);
    EXPECT_EQ(spec.chunks, c.chunks);
  }
}

// Records whose header disagrees with the index, and an unknown compression.
TEST(RecordFileReader, RecordHeaderChecks) {
  // Asks for a record with an index entry that was altered, and then for one whose own header was
  // altered on disk.
  TempDir dir;
  LayoutStream stream;
  const std::string path = writeSmallFile(dir, "checks.ktq", stream, 3);
  RecordFileReader reader;
  ASSERT_EQ(reader.openFile(path), 0);
  const IndexRecord::RecordInfo entry = reader.getIndex().back();
  RecordingPlayer player;
  reader.setStreamPlayer(entry.streamId, &player);
  struct Case {
    const char* name;
    std::function<void(IndexRecord::RecordInfo&)> change;
    std::vector<std::string> messages;
    int status;
  };
  // In the messages "Expected" is the entry passed in and "Actual" is what the file holds. The
  // second case needs both messages from a single read, so the checks must go on after the first
  // mismatch.
  const std::vector<Case> cases = {
      {"timestamp", [](auto& e) { e.timestamp += 1; }, {"Timestamp does not match."}, INVALID_DATA},
      {"timestamp and type",
       [](auto& e) {
         e.timestamp += 1;
         e.recordType = RecordType::State;
       },
       {"Timestamp does not match.", "Record type does not match. Expected: State/1 Actual: Data/3"},
       INVALID_DATA},
      {"stream", [](auto& e) { e.streamId = StreamId(e.streamId.getTypeId(), 77); }, {"StreamId does not match."},
       INVALID_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy, so the changes of one case do not carry over to the next.
    IndexRecord::RecordInfo changed = entry;
    c.change(changed);
    LogCapture log;
    EXPECT_EQ(reader.readRecord(changed, &player), c.status);
    for (const auto& m : c.messages) EXPECT_TRUE(log.contains(m)) << m;
  }
  // The failed reads must leave the reader usable, and a read without a player must succeed.
  EXPECT_EQ(reader.readRecord(entry, nullptr), 0);
  reader.closeFile();
  // Compression byte 3.
  Bytes bytes = readFile(path);
  // The compression type is byte 27 of the record header. The reader was closed before the file is
  // rewritten and opened again after it.
  bytes[entry.fileOffset + 27] = 3;
  writeFile(path, bytes);
  ASSERT_EQ(reader.openFile(path), 0);
  LogCapture log;
  const size_t before = player.records.size();
  EXPECT_EQ(reader.readRecord(reader.getIndex().back(), &player), UNSUPPORTED_FILE_FORMAT_VERSION);
  EXPECT_TRUE(log.contains("Can't read record with unsupported compression in stream"));
  // The record must be refused before the player hears of it.
  EXPECT_EQ(player.records.size(), before);
}

// A record header declared larger than 32 bytes: the data starts after it.
TEST(RecordFileReader, DataFollowsADeclaredLargerRecordHeader) {
  TempDir dir;
  LayoutStream stream;
  const std::string path = writeSmallFile(dir, "header40.ktq", stream, 2);
  RecordFileReader reader;
  ASSERT_EQ(reader.openFile(path), 0);
  // The index is taken before the change below, while the declared header size still matches the
  // file. It supplies the position of the record to read later.
  const auto index = reader.getIndex();
  reader.closeFile();
  Bytes bytes = readFile(path);
  // Offset 20 of the file header holds the declared size of a record header. The records
  // themselves are not rewritten, so their first 8 payload bytes now count as header.
  putLe32(bytes, 20, 40);
  writeFile(path, bytes);
  struct RawPlayer : StreamPlayer {
    Bytes data;
    bool processRecordHeader(const CurrentRecord& r, DataReference& ref) override {
      // The buffer gets its size before its address is handed over and must not be resized until
      // the read is done. Returning true asks for the data.
      data.assign(r.recordSize, 0);
      ref.useRawData(data.data(), r.recordSize);
      return true;
    }
  } raw;
  ASSERT_EQ(reader.openFile(path), 0);
  const auto& entry = index.back();
  ASSERT_EQ(reader.readRecord(entry, &raw), 0);
  const ParsedRecordHeader header = parseRecordHeader(bytes, entry.fileOffset);
  ASSERT_EQ(header.compressionType, 0);
  // The record size includes the header, so the data runs from 40 to recordSize, counted from the
  // start of the record. With no compression the bytes of the file can be compared directly.
  const Bytes expected(bytes.begin() + entry.fileOffset + 40, bytes.begin() + entry.fileOffset + header.recordSize);
  EXPECT_EQ(raw.data, expected);
}

// Reads one recording twice: first as it is, then with a layout description taken away. In both
// passes readAllRecords must return 0, as a record that cannot be interpreted is logged and does
// not end the reading.
TEST(RecordFormatStreamPlayer, MissingFormatsLayoutsAndConfigurations) {
  TempDir dir;
  const std::string path = dir.file("players.ktq");
  LayoutStream layouts;
  ImageStream image;
  AudioStream audio;
  // Puts the image configuration between the two images at 1.0 and 2.0, so the first one has
  // nothing to describe it when records are read in time order.
  image.configTimestamp = 1.5;
  {
    RecordFileWriter writer;
    writer.addRecordable(&layouts);
    writer.addRecordable(&image);
    writer.addRecordable(&audio);
    ASSERT_EQ(writer.createFileAsync(path), 0);
    image.createData(1.0, 1);   // before the configuration record
    image.createData(2.0, 2);   // after it
    audio.createData(2.0, 0);
    // Version 2 records: no format describes them.
    layouts.createRecord(3.0, RecordType::Data, 2, DataSource(DataSourceChunk("abcd", 4)));
    // The second record of this version has no payload. It must neither fail nor repeat the
    // message: the two records share one format and are expected to cause one line in the log.
    layouts.createRecord(3.1, RecordType::Data, 2, DataSource());
    ASSERT_EQ(writer.waitForFileClosed(), 0);
  }
  // The layout of the layout stream's data records is dropped from its tags.
  {
    RecordFileReader reader;
    ASSERT_EQ(reader.openFile(path), 0);
    LogCapture log;
    RecordingPlayer player;
    for (StreamId id : reader.getStreams()) reader.setStreamPlayer(id, &player);
    ASSERT_EQ(reader.readAllRecords(), 0);
    EXPECT_EQ(log.count("RecordFormat missing for " + layouts.getStreamId().getName() + ", Type:Data, FormatVersion:2"),
              1u);
    // The first image comes before any configuration record of its stream.
    EXPECT_TRUE(log.contains("no configuration record was read prior to reading this"));
    size_t images = 0;
    for (const auto& b : player.blocks) {
      if (b.type == ContentType::IMAGE) {
        images++;
        // 640 by 480 at one byte per pixel is 307200 bytes. The block size can be known here
        // because the configuration record was read before.
        EXPECT_EQ(b.block.getBlockSize(), 640u * 480u);
      }
      if (b.type == ContentType::AUDIO) {
        EXPECT_EQ(b.block.audio().getSampleCount(), 1200u);
      }
    }
    // The image at 1.0 is not delivered as an image block; the one at 2.0 is.
    EXPECT_EQ(images, 1u);
  }
  // Without the layout description: one "DataLayout missing" per format; its records stop there.
  const std::string tag = "DL:Configuration:1:0";
  RecordFileReader reader;
  ASSERT_EQ(reader.openFile(path), 0);
  LogCapture log;
  RecordingPlayer player;
  // A player attached to a stream whose data layout tag is unreadable.
  const_cast<StreamTags&>(reader.getTags(layouts.getStreamId())).ktq.erase(tag);
  // The tag is removed before the player is attached, so the player has no chance to pick up the
  // layout. The last part of the tag is the block number, which the message below repeats as Block
  // #0.
  reader.setStreamPlayer(layouts.getStreamId(), &player);
  ASSERT_EQ(reader.readAllRecords(), 0);
  EXPECT_EQ(log.count("DataLayout missing for " + layouts.getStreamId().getName() +
                      ", Type:Configuration, FormatVersion:1, Block #0"),
            1u);
  // Nothing in this stream can be decoded now: its configuration record has lost its layout and
  // the two version 2 records had no format to begin with. The player still hears of records, but
  // without data or blocks.
  for (const auto& r : player.records) EXPECT_TRUE(r.bytes.empty());
  EXPECT_TRUE(player.blocks.empty());
}
