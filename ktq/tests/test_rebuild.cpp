// When the index rebuild may patch a file, and when it must leave it alone.
#include <gtest/gtest.h>

#include "ktq/DescriptionRecord.h"
#include "ktq/ErrorCode.h"
#include "ktq_test_util.h"

using namespace ktq;
using namespace ktq_test;

namespace {

// A disk file whose skips fail with an I/O error from a given position on.
class FailingDiskFile : public DiskFile {
 public:
  explicit FailingDiskFile(int64_t failFrom) : failFrom_(failFrom) {}
  // The test is on the position before the skip, so a skip that starts below `failFrom_` and lands
  // on it still succeeds, and the next one fails. `lastError_` is set along with the result so
  // that both tell of the same error.
  int skipForward(int64_t offset) override {
    if (getPos() >= failFrom_) {
      lastError_ = EIO;
      return EIO;
    }
    return DiskFile::skipForward(offset);
  }

 private:
  int64_t failFrom_;
};

// A classic recording of `count` records whose index was never written.
std::vector<size_t> writeUnindexed(const std::string& path, size_t count) {
  RecordingWriter writer(RecordingWriter::Layout::Classic, CompressionPreset::Lz4Fast);
  EXPECT_EQ(writer.create(path), SUCCESS);
  for (uint64_t n = 0; n < count; ++n) EXPECT_EQ(writer.writeRecord(n), SUCCESS);
  EXPECT_EQ(writer.close(), SUCCESS);
  // In the classic layout the index is the last record, and header byte 24 holds its offset.
  // Cutting the file there removes the index and leaves the user records whole; zeroing the field
  // then makes the header say that there is no index.
  Bytes b = readFile(path);
  const uint64_t indexOffset = le64(b, 24);
  b.resize(indexOffset);
  putLe64(b, 24, 0);
  writeFile(path, b);
  std::vector<size_t> offsets;
  // The file header takes 80 bytes, and the description record's size stands at byte 80, so the
  // walk starts at the first user record. The first four bytes of each record give the step to the
  // next.
  for (size_t at = 80 + le32(b, 80); at < b.size(); at += le32(b, at)) offsets.push_back(at);
  return offsets;
}

// Reads the header, the description record and then the index, in file order, since each read
// starts where the previous one ended. The reader fills the caller's `index`, also in a later
// `rebuildIndex`, so `file`, `streams` and `index` must outlive its use.
int readIndex(DiskFile& file, FileFormat::FileHeader& header, std::unique_ptr<IndexRecord::Reader>& reader,
              std::set<StreamId>& streams, std::vector<IndexRecord::RecordInfo>& index) {
  EXPECT_EQ(file.read(header), SUCCESS);
  uint32_t descriptionSize = 0;
  std::map<StreamId, StreamTags> tags;
  std::map<std::string, std::string> fileTags;
  EXPECT_EQ(DescriptionRecord::readDescriptionRecord(file, 32, descriptionSize, tags, fileTags), SUCCESS);
  reader = std::make_unique<IndexRecord::Reader>(file, header, nullptr, streams, index);
  int64_t used = 0;
  return reader->readRecord(80 + descriptionSize, used);
}

}  // namespace

TEST(Rebuild, AnIoErrorDuringTheWalkPatchesNothing) {
  TempDir dir;
  const std::string path = dir.file("noindex.ktq");
  const std::vector<size_t> offsets = writeUnindexed(path, 12);
  const Bytes before = readFile(path);
  LogCapture log;
  {
    // A skip that starts at or beyond record 5 fails, so the walk ends with entries for records 0
    // to 4, five in all.
    FailingDiskFile file(static_cast<int64_t>(offsets[5]));
    ASSERT_EQ(file.open(path), SUCCESS);
    FileFormat::FileHeader header{};
    std::unique_ptr<IndexRecord::Reader> reader;
    std::set<StreamId> streams;
    std::vector<IndexRecord::RecordInfo> index;
    // This error is expected and does not spoil the reader: the rebuild below goes on with the
    // same one.
    EXPECT_EQ(readIndex(file, header, reader, streams, index), INDEX_RECORD_ERROR);
    EXPECT_TRUE(log.contains("KTQ file has no index."));
    EXPECT_EQ(reader->rebuildIndex(true), EIO);
    EXPECT_EQ(index.size(), 5u);
  }
  EXPECT_TRUE(log.contains("Can't skip"));
  EXPECT_FALSE(log.contains("Attempting to patch"));
  EXPECT_EQ(readFile(path), before);

  // The same file without the failing device is patched.
  {
    DiskFile file;
    ASSERT_EQ(file.open(path), SUCCESS);
    FileFormat::FileHeader header{};
    std::unique_ptr<IndexRecord::Reader> reader;
    std::set<StreamId> streams;
    std::vector<IndexRecord::RecordInfo> index;
    readIndex(file, header, reader, streams, index);
    EXPECT_EQ(reader->rebuildIndex(true), SUCCESS);
    EXPECT_EQ(index.size(), 12u);
  }
  const Bytes after = readFile(path);
  // The new index was appended, so its offset in the header equals the old file size.
  EXPECT_EQ(le64(after, 24), before.size());
  // The stored index counts its offsets from the first record found.
  EXPECT_EQ(le64(after, 40), offsets[0]);
  // The header fields at 24 and 40 are eight bytes each and end by byte 48. From there to the old
  // end of the file the patch must not have changed a byte.
  EXPECT_EQ(std::vector<uint8_t>(after.begin() + 48, after.begin() + before.size()),
            std::vector<uint8_t>(before.begin() + 48, before.end()));
}

TEST(Rebuild, AGarbageHeaderDropsTheLastGoodLookingRecord) {
  TempDir dir;
  const std::string path = dir.file("garbage.ktq");
  const std::vector<size_t> offsets = writeUnindexed(path, 8);
  Bytes b = readFile(path);
  // Bytes 4 to 7 of a record header hold the size of the record before it, which the walk compares
  // with what it has just passed.
  putLe32(b, offsets[6] + 4, 12345);  // record 6 claims a wrong previous size
  writeFile(path, b);
  LogCapture log;
  DiskFile file;
  ASSERT_EQ(file.open(path), SUCCESS);
  FileFormat::FileHeader header{};
  std::unique_ptr<IndexRecord::Reader> reader;
  std::set<StreamId> streams;
  std::vector<IndexRecord::RecordInfo> index;
  readIndex(file, header, reader, streams, index);
  EXPECT_EQ(reader->rebuildIndex(true), SUCCESS);
  EXPECT_TRUE(log.contains("Reindexing: record #6. Previous record size is 12345"));
  EXPECT_TRUE(log.contains("Discarding last record, because it's suspicious."));
  // The walk stops at record 6, and record 5 is dropped as well because its size led to the bad
  // header. Records 0 to 4 remain.
  EXPECT_EQ(index.size(), 5u);
  file.close();
  // The patched index sits where record 5 began.
  EXPECT_EQ(le64(readFile(path), 24), offsets[5]);
}

TEST(Rebuild, ASplitPatchThatCannotHappenIsAFailure) {
  TempDir dir;
  const std::string head = dir.file("split.ktq");
  RecordingWriter writer(RecordingWriter::Layout::Split, CompressionPreset::None);
  ASSERT_EQ(writer.create(head), SUCCESS);
  for (uint64_t n = 0; n < 6; ++n) ASSERT_EQ(writer.writeRecord(n), SUCCESS);
  ASSERT_EQ(writer.close(), SUCCESS);
  Bytes b = readFile(head);
  // The type id is at byte 8 of a record header. The bytes are written back before the file is
  // opened, so `b` is also the state that the last check compares with.
  putLe32(b, le64(b, 24) + 8, 7);  // the split index header no longer names the index type
  writeFile(head, b);
  LogCapture log;
  OpenedRecording opened;
  ASSERT_EQ(openRecording({head, head + "_1"}, opened), SUCCESS);
  EXPECT_TRUE(opened.hasSplitHeadChunk);
  // The failure concerns the patch alone: the six entries rebuilt in memory are still there
  // afterwards, and the head file stays as it was.
  EXPECT_EQ(rebuildRecording(opened, true), INDEX_RECORD_ERROR);
  EXPECT_TRUE(log.contains("recordHeader->getRecordableTypeId() == RecordableTypeId::KTQIndex failed."));
  EXPECT_EQ(opened.index.size(), 6u);
  opened.file.close();
  EXPECT_EQ(readFile(head), b);
}
