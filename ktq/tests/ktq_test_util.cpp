/*
 * Supplies tests with temporary directories, captured logs, raw byte access and whole recordings.
 * The content of a record follows from its number n, through payloadFor(), streamFor() and
 * timestampFor(), so a test can work out what it should read back without storing it.
 * RecordingWriter is used in the order create(), writeRecord(), close(). openRecording() then
 * reads the file's head and index, and readPayload() fetches single records.
 */
#include "ktq_test_util.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "ktq/Decompressor.h"
#include "ktq/ErrorCode.h"
#include "logging/broker/log_broker.h"

namespace ktq_test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/ktq_test_XXXXXX";
  // mkdtemp() replaces the X characters in place, so afterwards pattern holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code error;
  // With an error_code a failed cleanup is ignored; a destructor must not throw.
  std::filesystem::remove_all(path_, error);
}

LogCapture::LogCapture() {
  auto* node = new pindle::logging::LogSinkNode();
  node->callback = &LogCapture::sink;
  node->userData = this;
  node->name = "test";
  // The broker's first sink is replaced and the previous one deleted, so one capture works at a
  // time. The node points back to this object, which therefore has to stay at its address while it
  // is installed.
  delete pindle::logging::getLogBrokerConfig().firstSink.exchange(node);
}

// Leaves the broker without a first sink; the one from before the capture does not come back.
LogCapture::~LogCapture() { delete pindle::logging::getLogBrokerConfig().firstSink.exchange(nullptr); }

int32_t LogCapture::sink(uint32_t level, const char* channel, size_t channelLength, const char* text, size_t length,
                         void* userData) {
  auto* self = static_cast<LogCapture*>(userData);
  // Messages may come from several threads, hence the lock. The text is copied by its length and
  // doesn't have to end in a zero.
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->lines_.push_back({level, std::string(channel, channelLength), std::string(text, length)});
  return 1;
}

std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

// Takes no lock itself, because count() does, and locking a std::mutex twice in one thread is
// undefined.
bool LogCapture::contains(const std::string& text) const { return count(text) > 0; }

size_t LogCapture::count(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const Line& line : lines_) {
    if (line.text.find(text) != std::string::npos) {
      n++;
    }
  }
  return n;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

// A file that can't be opened gives the same empty result as an empty file; fileExists() tells
// them apart.
Bytes readFile(const std::string& path) {
  Bytes bytes;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return bytes;
  }
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  std::fclose(file);
  return bytes;
}

void writeFile(const std::string& path, const Bytes& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    throw std::runtime_error("cannot write " + path);
  }
  if (!bytes.empty()) {
    std::fwrite(bytes.data(), 1, bytes.size(), file);
  }
  std::fclose(file);
}

bool fileExists(const std::string& path) {
  struct stat info;
  // stat() follows symbolic links, so a dangling link counts as missing.
  return ::stat(path.c_str(), &info) == 0;
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    names.push_back(entry.path().filename().string());
  }
  // The order of a directory iterator is unspecified; sorting gives tests a fixed list to compare.
  std::sort(names.begin(), names.end());
  return names;
}

// These readers build little-endian values byte by byte, whatever the host's byte order: 0x34 0x12
// gives 0x1234. at() throws std::out_of_range if the data is too short, so a test fails cleanly on
// a cut file.
uint16_t le16(const Bytes& b, size_t o) { return static_cast<uint16_t>(b.at(o) | b.at(o + 1) << 8); }
// The upper half is widened before the shift; as a plain int it could be shifted into the sign
// bit.
uint32_t le32(const Bytes& b, size_t o) { return le16(b, o) | static_cast<uint32_t>(le16(b, o + 2)) << 16; }
uint64_t le64(const Bytes& b, size_t o) { return le32(b, o) | static_cast<uint64_t>(le32(b, o + 4)) << 32; }
double leDouble(const Bytes& b, size_t o) {
  const uint64_t bits = le64(b, o);
  double value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}
// Overwrites bytes that are already there, for example to damage a field on purpose. The buffer is
// never extended; at() throws instead.
void putLe32(Bytes& b, size_t o, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(o + i) = static_cast<uint8_t>(v >> (8 * i));
}
void putLe64(Bytes& b, size_t o, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.at(o + i) = static_cast<uint8_t>(v >> (8 * i));
}

// Decodes the 32 bytes of a record header by fixed offsets and not through ktq::FileFormat, so
// tests can check the layout on disk independently of the library's own structure.
ParsedRecordHeader parseRecordHeader(const Bytes& b, size_t o) {
  ParsedRecordHeader h;
  h.recordSize = le32(b, o);
  h.previousRecordSize = le32(b, o + 4);
  h.typeId = static_cast<int32_t>(le32(b, o + 8));
  h.formatVersion = le32(b, o + 12);
  h.timestamp = leDouble(b, o + 16);
  h.instanceId = le16(b, o + 24);
  h.recordType = b.at(o + 26);
  h.compressionType = b.at(o + 27);
  h.uncompressedSize = le32(b, o + 28);
  return h;
}

Bytes payloadFor(uint64_t n) {
  static constexpr size_t kSizes[] = {0, 17, 249, 250, 1000, 4000};
  // Mixes empty, small and larger payloads: n = 0 gives 0 bytes, n = 8 gives 249 + 8 = 257. As 6
  // and 13 share no factor, the pattern of sizes repeats after 78 records.
  const size_t size = kSizes[n % 6] + (n % 13);
  Bytes payload(size);
  uint64_t state = n * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < size; ++i) {
    // Even numbers get repeating text that compresses well, odd ones xorshift output that hardly
    // compresses, so both cases occur in a recording.
    if (n % 2 == 0) {
      payload[i] = static_cast<uint8_t>("recording payload text "[(i + n) % 23]);
    } else {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      payload[i] = static_cast<uint8_t>(state);
    }
  }
  return payload;
}

ktq::StreamId streamFor(uint64_t n) {
  // Yields four streams, types 200 and 300 with instances 1 and 2, in a pattern that repeats every
  // six records.
  return {static_cast<ktq::RecordableTypeId>(n % 3 == 0 ? 200 : 300), static_cast<uint16_t>(n % 2 + 1)};
}

// Steps of 0.25 are exact in binary, so tests can compare timestamps with ==. Record 4 is at 11.0.
double timestampFor(uint64_t n) { return 10.0 + static_cast<double>(n) * 0.25; }

std::map<ktq::StreamId, ktq::StreamTags> testStreamTags() {
  std::map<ktq::StreamId, ktq::StreamTags> tags;
  // Six numbers are one full cycle of streamFor(), enough to reach each stream; repeated ones just
  // set the same tags again.
  for (uint64_t n = 0; n < 6; ++n) {
    ktq::StreamTags& t = tags[streamFor(n)];
    t.user["purpose"] = "test";
    t.ktq[ktq::DescriptionRecord::kOriginalNameTagName] = "Camera";
  }
  return tags;
}

std::map<std::string, std::string> testFileTags() { return {{"device", "simulator"}, {"session", "42"}}; }

// Writes the file header, then the description record, then what the layout needs for its index.
// In the split layout these go to a head file at path, while the records go to a second file at
// path + "_records"; otherwise file_ holds everything. Returns the status of the first step that
// fails.
int RecordingWriter::create(const std::string& path, const std::map<std::string, std::string>& options,
                            size_t preliminaryEntries) {
  indexWriter_.reset();
  std::unique_ptr<ktq::DiskFile> head;
  ktq::WriteFileHandler* headFile = &file_;
  if (layout_ == Layout::Split) {
    head = std::make_unique<ktq::DiskFile>();
    headFile = head.get();
  }
  int status = headFile->create(path, options);
  if (status != ktq::SUCCESS) return status;
  header_ = ktq::FileFormat::FileHeader();
  header_.init();
  // The description record is written directly after the header, so its offset is the header's
  // size.
  header_.descriptionRecordOffset.set(sizeof(header_));
  if ((status = headFile->write(header_)) != ktq::SUCCESS) return status;
  const auto streamTags = testStreamTags();
  std::map<ktq::StreamId, const ktq::StreamTags*> tagRefs;
  for (const auto& [id, tags] : streamTags) {
    tagRefs[id] = &tags;
    // The index writer is told about the streams up front, before any record is added.
    indexWriter_.getStreamIds().insert(id);
  }
  previousRecordSize_ = 0;
  status = ktq::DescriptionRecord::writeDescriptionRecord(*headFile, tagRefs, testFileTags(), previousRecordSize_);
  if (status != ktq::SUCCESS) return status;
  indexWriter_.setFileHeader(&header_);
  if (layout_ == Layout::Preallocated) {
    std::vector<ktq::IndexRecord::DiskRecordInfo> preliminary;
    for (size_t i = 0; i < preliminaryEntries; ++i) {
      preliminary.emplace_back(timestampFor(i), 100, streamFor(i), ktq::RecordType::Data);
    }
    return indexWriter_.preallocateClassicIndexRecord(file_, preliminary, previousRecordSize_);
  }
  if (layout_ == Layout::Split) {
    // Hands over ownership of the head file, so it must come after the header and description have
    // been written through headFile.
    indexWriter_.setSplitHeadFile(std::move(head));
    if ((status = indexWriter_.createSplitIndexRecord(previousRecordSize_)) != ktq::SUCCESS) return status;
    ktq::FileSpec spec(path);
    // The records file gets the same options as the head file, such as its buffer size.
    spec.extras = options;
    return file_.createSplitFile(spec, path + "_records");
  }
  return ktq::SUCCESS;
}

int RecordingWriter::writeRecord(uint64_t n) { return writeRecord(n, payloadFor(n)); }

int RecordingWriter::writeRecord(uint64_t n, const Bytes& payload) {
  ktq::DataSourceChunk chunk(payload.data(), payload.size());
  ktq::DataSource source(chunk);
  // Every seventh record, starting with 0, is a State record, so both types appear.
  const ktq::RecordType type = n % 7 == 0 ? ktq::RecordType::State : ktq::RecordType::Data;
  ktq::Record* record = manager_.createRecord(timestampFor(n), type, 1, source);
  // Stays 0 for a record that is not to be compressed.
  const uint32_t compressedSize = record->shouldTryToCompress() ? record->compressRecord(compressor_) : 0;
  int status = record->writeRecord(file_, streamFor(n), previousRecordSize_, compressor_, compressedSize);
  if (status == ktq::SUCCESS) {
    // A record goes into the index only after it was written, so the index doesn't list one that
    // failed.
    status = indexWriter_.addRecord(timestampFor(n), previousRecordSize_, streamFor(n), type);
  }
  // Done on failure too, so the record always goes back for reuse.
  record->recycle();
  return status;
}

int RecordingWriter::close() {
  int status;
  if (layout_ == Layout::Split) {
    status = indexWriter_.finalizeSplitIndexRecord(nullptr);
  } else {
    // The current position is the end of the records, so it has to be read before anything else is
    // written.
    status = indexWriter_.finalizeClassicIndexRecord(file_, file_.getPos(), previousRecordSize_);
  }
  // The file is closed even if the index could not be finished. The index error is the one
  // returned, since it came first.
  const int closeStatus = file_.close();
  indexWriter_.reset();
  return status != ktq::SUCCESS ? status : closeStatus;
}

// Goes from the file header to the description record and on to the index, filling out step by
// step. If it stops before the reader is created, out.reader is not set by this call, and
// rebuildRecording() needs it.
int openRecording(const std::vector<std::string>& chunks, OpenedRecording& out) {
  ktq::FileSpec spec;
  spec.chunks = chunks;
  int status = out.file.openSpec(spec);
  if (status != ktq::SUCCESS) return status;
  if ((status = out.file.read(out.header)) != ktq::SUCCESS) return status;
  if (!out.header.looksLikeAKTQFile()) return ktq::NOT_A_KTQ_FILE;
  if ((status = out.file.setPos(out.header.descriptionRecordOffset.get())) != ktq::SUCCESS) return status;
  uint32_t descriptionSize = 0;
  std::map<ktq::StreamId, ktq::StreamTags> streamTags;
  std::map<std::string, std::string> fileTags;
  status = ktq::DescriptionRecord::readDescriptionRecord(out.file, out.header.recordHeaderSize.get(), descriptionSize,
                                                         streamTags, fileTags);
  if (status != ktq::SUCCESS) return status;
  int64_t firstUserRecordOffset = out.header.firstUserRecordOffset.get();
  // With no offset in the header, the records are taken to follow the description record, which
  // itself follows the file header.
  if (firstUserRecordOffset == 0) {
    firstUserRecordOffset = out.header.fileHeaderSize.get() + descriptionSize;
  }
  out.reader = std::make_unique<ktq::IndexRecord::Reader>(out.file, out.header, nullptr, out.streams, out.index);
  int64_t usedFileSize = 0;
  // The status is stored as well as returned, and the two flags below are set even on an error, so
  // a test can examine a recording with a damaged index.
  out.readStatus = out.reader->readRecord(firstUserRecordOffset, usedFileSize);
  out.indexComplete = out.reader->isIndexComplete();
  out.hasSplitHeadChunk = out.reader->hasSplitHeadChunk();
  return out.readStatus;
}

int rebuildRecording(OpenedRecording& opened, bool writeFixedIndex) {
  return opened.reader->rebuildIndex(writeFixedIndex);
}

// Reads the record header at info.fileOffset and then its payload, decompressing it if needed.
// Sizes from the header are checked before a buffer is allocated for them, because tests also pass
// in damaged files.
int readPayload(ktq::FileHandler& file, const ktq::IndexRecord::RecordInfo& info, Bytes& outPayload) {
  int status = file.setPos(info.fileOffset);
  if (status != ktq::SUCCESS) return status;
  ktq::FileFormat::RecordHeader header;
  if ((status = file.read(header)) != ktq::SUCCESS) return status;
  // Without this check the subtraction below would wrap: a size smaller than the header would
  // become almost 4 GiB.
  if (header.recordSize.get() < sizeof(header)) return ktq::INVALID_DATA;
  const uint32_t stored = header.recordSize.get() - sizeof(header);
  if (int64_t{stored} > file.getTotalSize() - file.getPos()) return ktq::INVALID_DATA;  // cut or damaged
  if (header.getCompressionType() == ktq::CompressionType::None) {
    outPayload.resize(stored);
    return stored == 0 ? ktq::SUCCESS : file.read(outPayload.data(), stored);
  }
  if (header.uncompressedSize.get() > (64u << 20)) return ktq::INVALID_DATA;  // test records are small
  outPayload.resize(header.uncompressedSize.get());
  ktq::Decompressor decompressor;
  decompressor.setCompressionType(header.getCompressionType());
  size_t remaining = stored;
  size_t decoded = 0;
  while (decoded < outPayload.size()) {
    // When the decompressor has used up the input it was given, it needs more. The size is capped
    // by what remains of this record, so the read never runs into the next one.
    if (decompressor.getDecodedSize() == decompressor.getReadSize()) {
      if (remaining == 0) return ktq::NOT_ENOUGH_DATA;
      const size_t n = std::min(remaining, decompressor.getRecommendedInputBufferSize());
      if ((status = file.read(decompressor.allocateCompressedDataBuffer(n), n)) != ktq::SUCCESS) return status;
      remaining -= n;
    }
    uint32_t got = 0;
    const size_t consumedBefore = decompressor.getDecodedSize();
    status = decompressor.decompress(outPayload.data() + decoded, static_cast<uint32_t>(outPayload.size() - decoded), got);
    if (status != ktq::SUCCESS) return status;
    // A call that yields nothing is fine if the next turn can supply more input. It is an error
    // when no input is left or when the decompressor leaves its input unused, because the loop
    // would then never end.
    if (got == 0 && decompressor.getDecodedSize() == consumedBefore &&
        (remaining == 0 || decompressor.getDecodedSize() < decompressor.getReadSize())) {
      return ktq::INVALID_DATA;  // no progress: the payload is not what its header says
    }
    decoded += got;
  }
  decompressor.reset();
  return ktq::SUCCESS;
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer reserves a huge range of addresses for its shadow memory, so a limit on the
// address space would make the program fail at once.
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

// Runs check() in a forked child, so that a crash or runaway allocation ends the child and not the
// test program. Returns the result of check(), 101 if it threw a std::exception, or 100 if the
// child didn't exit normally. An exit status has eight bits, so check() should return small
// values: 256 would arrive as 0.
int withBoundedMemory(const std::function<int()>& check) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!kUnderAddressSanitizer) {
      long pages = 0;
      std::ifstream("/proc/self/statm") >> pages;
      // The first number in statm is the program's total size in pages. The child may grow by 512
      // MiB beyond that: 10000 pages of 4096 bytes give a limit of 40960000 + 536870912 =
      // 577830912 bytes.
      const rlim_t limit = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (rlim_t{512} << 20);
      struct rlimit rl = {limit, limit};
      ::setrlimit(RLIMIT_AS, &rl);
    }
    int failed = 0;
    try {
      // Past the limit, operator new throws std::bad_alloc, which the handler below catches and
      // reports as 101.
      failed = check();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "exception: %s\n", e.what());
      failed = 101;
    }
    ::_exit(failed);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

}  // namespace ktq_test
