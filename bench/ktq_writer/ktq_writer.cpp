// ktq_writer: records holding a data layout (a counter and a byte vector),
// 64 bytes, 1 KiB and 64 KiB each, written by a stream through the writer's
// background thread (createFileAsync, autoWriteRecordsAsync with a period of
// 0.01 s, waitForFileClosed) and read back with a record-format player that
// maps its own layout onto the file's. Beside them: raw sequential fwrite and
// fread of the same record bytes, and the direct path (records written one by
// one with the index, read back by the index into memory, no thread, no
// player). Records are not compressed, so every row moves the same bytes.
//
// Usage: ktq_writer [folder (default: a new folder in /tmp)] [MiB per size (default 64)] [repetitions (default 3)]
//                   [one record size in bytes (default: all three)]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ktq/DataLayout.h"
#include "ktq/DataPieces.h"
#include "ktq/DescriptionRecord.h"
#include "ktq/DiskFile.h"
#include "ktq/ErrorCode.h"
#include "ktq/IndexRecord.h"
#include "ktq/RecordFileReader.h"
#include "ktq/RecordFileWriter.h"
#include "ktq/RecordFormatStreamPlayer.h"
#include "ktq/Recordable.h"

#include "../support/best_of.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Leaves through std::exit, which does not unwind the stack: destructors of the callers' locals do
// not run, and bench files already written stay in the folder.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "ktq_writer: %s\n", what.c_str());
  std::exit(1);
}

// Any status but SUCCESS ends the process, so no row is printed for a size whose run failed.
void check(int status, const char* what) {
  if (status != ktq::SUCCESS) fail(std::string(what) + ": " + ktq::errorCodeToMessageWithCode(status));
}

using bench::bestOf;

// BenchStream writes this layout and BenchPlayer reads it back, so a changed piece affects both
// sides and must be matched in kLayoutOverhead. The end member stays last, so that it is
// constructed after the pieces.
struct BenchLayout : public ktq::AutoDataLayout {
  ktq::DataPieceValue<uint64_t> counter{"counter"};
  ktq::DataPieceVector<uint8_t> payload{"payload"};
  ktq::AutoDataLayoutEnd end;
};

// Fixed area: the counter and the vector's index entry.
constexpr size_t kLayoutOverhead = 8 + 8;

class BenchStream : public ktq::Recordable {
 public:
  // recordSize must exceed kLayoutOverhead: 64 leaves 48 payload bytes, 16 would leave none and
  // make the modulo in create() divide by zero, and less would wrap around.
  explicit BenchStream(size_t recordSize) : Recordable(ktq::RecordableTypeId::AnnotationRecordableClass, "bench") {
    setCompression(ktq::CompressionPreset::None);
    // The record type and the number 1 here are the ones create() passes to createRecord; keep the
    // two places equal.
    addRecordFormat(ktq::RecordType::Data, 1, layout_.getContentBlock(), {&layout_});
    payload_.resize(recordSize - kLayoutOverhead);
  }
  const ktq::Record* createConfigurationRecord() override { return nullptr; }
  const ktq::Record* createStateRecord() override { return nullptr; }
  void create(double timestamp, uint64_t n) {
    layout_.counter.set(n);
    // Changing one byte per record varies the content without the cost of a refill. With 48
    // payload bytes, record 50 writes the value 50 at position 2.
    payload_[n % payload_.size()] = static_cast<uint8_t>(n);
    // Staged after the byte changes and before createRecord, whose data source is built from
    // layout_.
    layout_.payload.stage(payload_);
    createRecord(timestamp, ktq::RecordType::Data, 1, ktq::DataSource(layout_));
  }

 private:
  BenchLayout layout_;
  std::vector<uint8_t> payload_;
};

class BenchPlayer : public ktq::RecordFormatStreamPlayer {
 public:
  bool onDataLayoutRead(const ktq::CurrentRecord&, size_t blockIndex, ktq::DataLayout& layout) override {
    BenchLayout& mine = getCachedLayout<BenchLayout>(currentReader_->expectedLayouts, layout, blockIndex);
    // The stream numbers its records from 0, so main can check this sum against a closed formula.
    sum += mine.counter.get();
    mine.payload.get(values);
    // Adds the fixed area back, so that the total compares directly with count * recordSize.
    bytes += values.size() + kLayoutOverhead;
    count++;
    return true;
  }
  // The totals are never reset; main makes a new player for each repetition instead.
  uint64_t sum = 0, bytes = 0, count = 0;
  std::vector<uint8_t> values;
};

const ktq::StreamId kDirectStream(ktq::RecordableTypeId::AnnotationRecordableClass, 1);

// The direct path: one record at a time with its index entry, on this thread.
void writeDirect(const std::string& path, size_t recordSize, size_t count) {
  ktq::DiskFile file;
  check(file.create(path), "create");
  ktq::FileFormat::FileHeader header{};
  header.init();
  // The description record goes directly behind the header, and readDirect seeks to this offset.
  header.descriptionRecordOffset.set(sizeof(header));
  check(file.write(header), "write header");
  // One variable passes through the description, the records and the index, so those calls must
  // stay in file order.
  uint32_t previous = 0;
  ktq::StreamTags tags;
  check(ktq::DescriptionRecord::writeDescriptionRecord(file, {{kDirectStream, &tags}}, {}, previous), "description");
  ktq::IndexRecord::Writer index;
  index.setFileHeader(&header);
  index.getStreamIds().insert(kDirectStream);
  ktq::RecordManager manager;
  manager.setCompression(ktq::CompressionPreset::None);
  ktq::Compressor compressor;
  // There is no layout here, so the payload takes the whole record size: 64 bytes match the 16 +
  // 48 of a layout record.
  Bytes payload(recordSize, 0);
  for (size_t i = 0; i < count; ++i) {
    payload[i % recordSize] = static_cast<uint8_t>(i);
    ktq::DataSourceChunk chunk(payload.data(), payload.size());
    ktq::Record* record = manager.createRecord(double(i), ktq::RecordType::Data, 1, ktq::DataSource(chunk));
    check(record->writeRecord(file, kDirectStream, previous, compressor, 0), "write record");
    check(index.addRecord(double(i), previous, kDirectStream, ktq::RecordType::Data), "index entry");
    // Recycled only once the record is written and indexed; the pointer is not used after this.
    record->recycle();
  }
  check(index.finalizeClassicIndexRecord(file, file.getPos(), previous), "index");
  check(file.close(), "close");
}

// The buffer must hold the largest record of the file; main passes one of exactly recordSize
// bytes. The result counts payload bytes without record headers.
uint64_t readDirect(const std::string& path, Bytes& buffer) {
  ktq::DiskFile file;
  check(file.open(path), "open");
  ktq::FileFormat::FileHeader header{};
  check(file.read(header), "read header");
  check(file.setPos(header.descriptionRecordOffset.get()), "seek");
  uint32_t descriptionSize = 0;
  std::map<ktq::StreamId, ktq::StreamTags> streamTags;
  std::map<std::string, std::string> fileTags;
  check(ktq::DescriptionRecord::readDescriptionRecord(file, 32, descriptionSize, streamTags, fileTags), "description");
  std::set<ktq::StreamId> streams;
  std::vector<ktq::IndexRecord::RecordInfo> index;
  ktq::IndexRecord::Reader reader(file, header, nullptr, streams, index);
  int64_t used = 0;
  // The offset is the end of the description record, so descriptionSize must have been read first.
  // This call fills the index that the loop below walks.
  check(reader.readRecord(header.fileHeaderSize.get() + descriptionSize, used), "index");
  uint64_t bytes = 0;
  for (const auto& info : index) {
    check(file.setPos(info.fileOffset), "seek record");
    ktq::FileFormat::RecordHeader rh;
    check(file.read(rh), "record header");
    // The stored size includes the record header, which has just been read, so only the rest is
    // left to read.
    const size_t size = rh.recordSize.get() - sizeof(rh);
    check(file.read(buffer.data(), size), "record");
    bytes += size;
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  // An empty first argument also selects a new folder, which lets the later arguments be given
  // without naming one.
  if (argc > 1 && argv[1][0] != '\0') {
    folder = argv[1];
  } else {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/ktq_writer_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) fail("mkdtemp");
    folder = pattern;
  }
  const size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
  const int repetitions = argc > 3 ? std::atoi(argv[3]) : 3;
  std::printf("%zu MiB of uncompressed layout records per size, in %s; best of %d runs\n", mib, folder.c_str(),
              repetitions);
  std::printf("\n%-8s %-22s %14s %10s %14s %10s %11s %11s\n", "record", "path", "write rec/s", "MB/s", "read rec/s",
              "MB/s", "write/direct", "read/direct");
  std::vector<size_t> sizes = {64, 1024, 64 * 1024};
  if (argc > 4) sizes = {std::strtoul(argv[4], nullptr, 10)};
  for (size_t recordSize : sizes) {
    // 17 is the 16 bytes of fixed area plus one payload byte, the least BenchStream can work with.
    if (recordSize < kLayoutOverhead + 1) fail("records hold at least 17 bytes");
    // Rounds down: 64 MiB is 65536 records of 1024 bytes, but 671088 of 100 bytes. The rates use
    // decimal megabytes, computed from the rounded count.
    const size_t count = (mib << 20) / recordSize;
    const double mb = double(count) * double(recordSize) / 1e6;
    Bytes buffer(recordSize, 0);

    const std::string rawPath = folder + "/raw.bin";
    const double rawWrite = bestOf(repetitions, [&] {
      std::FILE* f = std::fopen(rawPath.c_str(), "wb");
      for (size_t i = 0; i < count; ++i) {
        buffer[i % recordSize] = static_cast<uint8_t>(i);
        if (std::fwrite(buffer.data(), 1, recordSize, f) != recordSize) fail("raw write");
      }
      // Closing is part of the timed run, because it flushes what stdio still buffers.
      if (std::fclose(f) != 0) fail("raw close");
    });
    const double rawRead = bestOf(repetitions, [&] {
      std::FILE* f = std::fopen(rawPath.c_str(), "rb");
      for (size_t i = 0; i < count; ++i) {
        if (std::fread(buffer.data(), 1, recordSize, f) != recordSize) fail("raw read");
      }
      std::fclose(f);
    });
    std::remove(rawPath.c_str());

    const std::string directPath = folder + "/direct.ktq";
    const double directWrite = bestOf(repetitions, [&] { writeDirect(directPath, recordSize, count); });
    uint64_t directBytes = 0;
    const double directRead = bestOf(repetitions, [&] { directBytes = readDirect(directPath, buffer); });
    if (directBytes != count * recordSize) fail("direct read back a different byte count");
    std::remove(directPath.c_str());

    const std::string path = folder + "/writer.ktq";
    const double writerWrite = bestOf(repetitions, [&] {
      // Declared before the writer, so it is destroyed after the writer that holds its address.
      BenchStream stream(recordSize);
      ktq::RecordFileWriter writer;
      writer.addRecordable(&stream);
      check(writer.createFileAsync(path), "createFileAsync");
      // Shared with the background thread, which reads it through the lambda below while this
      // thread advances it; hence the atomic.
      std::atomic<double> now{0};
      writer.autoWriteRecordsAsync([&] { return now.load(); }, 0.01);
      for (size_t i = 0; i < count; ++i) {
        stream.create(double(i), i);
        // Advanced only after the record exists, so the thread never sees a time whose record is
        // still to be created.
        now = double(i);
      }
      // Timed as well, so the row covers the records still queued when the loop ends. It also has
      // to come before the lambda's captured clock goes out of scope.
      check(writer.waitForFileClosed(), "waitForFileClosed");
    });
    BenchPlayer* last = nullptr;
    // Owns the players beyond the timed lambda, so that last stays valid for the check below, even
    // when the vector grows.
    std::vector<std::unique_ptr<BenchPlayer>> players;
    const double writerRead = bestOf(repetitions, [&] {
      ktq::RecordFileReader reader;
      check(reader.openFile(path), "openFile");
      players.push_back(std::make_unique<BenchPlayer>());
      last = players.back().get();
      for (ktq::StreamId id : reader.getStreams()) reader.setStreamPlayer(id, last);
      check(reader.readAllRecords(), "readAllRecords");
    });
    // The counters 0 to count - 1 add up to count * (count - 1) / 2: for 65536 records,
    // 2147450880. Only the last repetition's player is checked.
    if (last->count != count || last->bytes != count * recordSize ||
        last->sum != uint64_t(count) * (count - 1) / 2) {
      fail("writer read back differs");
    }
    std::remove(path.c_str());

    // Times are in seconds. A directW of 0 means there is no comparison and prints dashes.
    auto row = [&](const char* name, double write, double read, double directW, double directR) {
      std::printf("%-8zu %-22s %14.0f %10.1f %14.0f %10.1f", recordSize, name, count / write, mb / write,
                  count / read, mb / read);
      if (directW > 0) {
        // Dividing the direct time by this path's time gives relative speed: 1 s direct against 2
        // s here prints 50%.
        std::printf(" %10.0f%% %10.0f%%\n", 100 * directW / write, 100 * directR / read);
      } else {
        std::printf(" %11s %11s\n", "-", "-");
      }
    };
    row("fwrite/fread", rawWrite, rawRead, 0, 0);
    row("direct records", directWrite, directRead, 0, 0);
    row("writer thread+players", writerWrite, writerRead, directWrite, directRead);
  }
  std::printf("\nwrite/direct and read/direct: speed as a share of the direct record path (higher is better).\n");
  return 0;
}
