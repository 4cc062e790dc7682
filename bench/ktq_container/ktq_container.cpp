// ktq_container: writes the codec bench's generated corpus as records of 1 KiB
// to 1 MiB into a recording file (header, description, records, classic index)
// with the presets none, lz4-fast, zstd-fast and zstd-light, reads every record
// back through the index, and prints MB/s and ratio beside raw sequential
// write and read of the same bytes in the same folder and beside the bare
// codec on the same records. Every read is checked against the corpus.
//
// Usage: ktq_container [folder (default: a new folder in /tmp)] [corpus MiB (default 64)] [repetitions (default 3)]
#include <lz4frame.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "corpus.h"
#include "ktq/Compressor.h"
#include "ktq/Decompressor.h"
#include "ktq/DescriptionRecord.h"
#include "ktq/DiskFile.h"
#include "ktq/ErrorCode.h"
#include "ktq/IndexRecord.h"
#include "ktq/Record.h"

#include "../support/best_of.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// A byte range of the corpus, kept as an offset instead of a pointer so that the same slice
// addresses both the source bytes in the corpus and their destination in `out`.
struct Slice {
  size_t offset;
  size_t size;
};

// std::exit does not unwind the stack and skips the clean-up at the end of main, so after a
// failure the bench files stay in the folder for inspection.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "ktq_container: %s\n", what.c_str());
  std::exit(1);
}

// Ends the run on a status other than SUCCESS, so the code after a checked call can rely on that
// step having worked; `what` names the step in the message.
void check(int status, const char* what) {
  if (status != ktq::SUCCESS) fail(std::string(what) + ": " + ktq::errorCodeToMessageWithCode(status));
}

using bench::bestOf;

// Record sizes cycle through 1 KiB to 1 MiB.
std::vector<Slice> sliceCorpus(size_t total) {
  // One cycle adds up to 1568 KiB. A total of 64 MiB (65536 KiB) takes 41 full cycles and leaves
  // 1248 KiB: five more slices use 341 KiB, and the sixth is cut from 1 MiB to the last 907 KiB,
  // which makes 334 records.
  static constexpr size_t kSizes[] = {1 << 10, 4 << 10, 16 << 10, 64 << 10, 256 << 10, 1 << 20, 3 << 10, 200 << 10};
  std::vector<Slice> slices;
  size_t offset = 0;
  for (size_t i = 0; offset < total; ++i) {
    // Trimming the last slice makes the slices cover the total exactly, without gaps or overlap,
    // which readRecording needs because it packs the records back to back. A total of 0 gives an
    // empty list.
    const size_t size = std::min(kSizes[i % std::size(kSizes)], total - offset);
    slices.push_back({offset, size});
    offset += size;
  }
  return slices;
}

const ktq::StreamId kStream(static_cast<ktq::RecordableTypeId>(1000), 1);

// Writes every slice as a record; returns the file size.
int64_t writeRecording(const std::string& path, const Bytes& corpus, const std::vector<Slice>& slices,
                       ktq::CompressionPreset preset) {
  ktq::DiskFile file;
  check(file.create(path), "create");
  ktq::FileFormat::FileHeader header{};
  header.init();
  // The description record is written straight after the header, so its offset is the header's
  // size. The reader seeks to this stored value.
  header.descriptionRecordOffset.set(sizeof(header));
  check(file.write(header), "write header");
  // Handed from one write call to the next and never assigned here after this zero, so the order
  // of the calls matters: the index entry for a record has to be added right after that record is
  // written, while this still belongs to it.
  uint32_t previous = 0;
  ktq::StreamTags tags;
  check(ktq::DescriptionRecord::writeDescriptionRecord(file, {{kStream, &tags}}, {}, previous), "description");
  ktq::IndexRecord::Writer index;
  // The index writer is given the header's address, so the header is declared before it and
  // outlives it.
  index.setFileHeader(&header);
  index.getStreamIds().insert(kStream);
  ktq::RecordManager manager;
  manager.setCompression(preset);
  ktq::Compressor compressor;
  for (size_t i = 0; i < slices.size(); ++i) {
    ktq::DataSourceChunk chunk(corpus.data() + slices[i].offset, slices[i].size);
    // The slice number serves as the timestamp, here and in the index entry, so time order and
    // corpus order are the same.
    ktq::Record* record = manager.createRecord(double(i), ktq::RecordType::Data, 1, ktq::DataSource(chunk));
    // A record that is not worth trying passes 0 to writeRecord. The compressor is shared by all
    // records and goes to writeRecord as well, so a record must be written before the next one is
    // compressed.
    const uint32_t compressed = record->shouldTryToCompress() ? record->compressRecord(compressor) : 0;
    check(record->writeRecord(file, kStream, previous, compressor, compressed), "write record");
    check(index.addRecord(double(i), previous, kStream, ktq::RecordType::Data), "index entry");
    // Hands the record back to its manager, so this has to be the last use of the pointer.
    record->recycle();
  }
  check(index.finalizeClassicIndexRecord(file, file.getPos(), previous), "index");
  const int64_t size = file.getTotalSize() > 0 ? file.getPos() : 0;
  check(file.close(), "close");
  return std::max<int64_t>(size, static_cast<int64_t>(std::filesystem::file_size(path)));
}

// Reads every record through the index into `out` (sized like the corpus).
void readRecording(const std::string& path, Bytes& out) {
  ktq::DiskFile file;
  check(file.open(path), "open");
  ktq::FileFormat::FileHeader header{};
  check(file.read(header), "read header");
  check(file.setPos(header.descriptionRecordOffset.get()), "seek");
  uint32_t descriptionSize = 0;
  std::map<ktq::StreamId, ktq::StreamTags> streamTags;
  std::map<std::string, std::string> fileTags;
  check(ktq::DescriptionRecord::readDescriptionRecord(file, 32, descriptionSize, streamTags, fileTags),
        "description");
  std::set<ktq::StreamId> streams;
  std::vector<ktq::IndexRecord::RecordInfo> index;
  ktq::IndexRecord::Reader reader(file, header, nullptr, streams, index);
  int64_t used = 0;
  // The first argument is where the data records begin: header, then description, then records. It
  // holds because writeRecording leaves no gap between these parts.
  check(reader.readRecord(header.fileHeaderSize.get() + descriptionSize, used), "index");
  ktq::Decompressor decompressor;
  // Write position in `out`. Records are placed by the running sum of their sizes, not by a stored
  // corpus offset, so the index has to list them in the order they were written.
  size_t at = 0;
  for (const auto& info : index) {
    check(file.setPos(info.fileOffset), "seek record");
    ktq::FileFormat::RecordHeader rh;
    check(file.read(rh), "record header");
    // recordSize counts the record header too; what is left is the payload as stored, compressed
    // or not.
    const size_t stored = rh.recordSize.get() - sizeof(rh);
    // Decided per record and not per file, because a file written with a compressing preset can
    // still hold records stored as they are.
    if (rh.getCompressionType() == ktq::CompressionType::None) {
      check(file.read(out.data() + at, stored), "record");
      at += stored;
      continue;
    }
    const size_t size = rh.uncompressedSize.get();
    decompressor.setCompressionType(rh.getCompressionType());
    // `remaining` counts stored bytes not yet read from the file, `decoded` counts bytes produced.
    // The loop ends on the output size, since one input chunk may take several decompress calls to
    // drain.
    size_t remaining = stored, decoded = 0;
    while (decoded < size) {
      // Equal counts mean the decoder has used up its buffered input, so another chunk is fetched.
      // Otherwise decompress goes on with what it holds, and fetching now would disturb unread
      // input.
      if (decompressor.getDecodedSize() == decompressor.getReadSize()) {
        if (remaining == 0) fail("record ends early");
        // Sized as the record reading protocol says: the decoder's recommended
        // input size, within what is left of the record.
        const size_t n = std::min(remaining, decompressor.getRecommendedInputBufferSize());
        check(file.read(decompressor.allocateCompressedDataBuffer(n), n), "record data");
        remaining -= n;
      }
      uint32_t got = 0;
      // The room offered is what this record still lacks, so its output cannot run into the next
      // record's place.
      check(decompressor.decompress(out.data() + at + decoded, static_cast<uint32_t>(size - decoded), got),
            "decompress");
      decoded += got;
    }
    // The decompressor is reused, so its state and its read and decoded counts must start afresh
    // for the next record.
    decompressor.reset();
    at += size;
  }
  if (at != out.size()) fail("read back a different byte count");
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  if (argc > 1) {
    folder = argv[1];
  } else {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/ktq_container_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) fail("mkdtemp");
    folder = pattern;
  }
  const size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
  const int repetitions = argc > 3 ? std::atoi(argv[3]) : 3;
  const Bytes corpus = zstd_test::makeCorpus(zstd_test::CorpusKind::mixed, mib << 20, 2024);
  const std::vector<Slice> slices = sliceCorpus(corpus.size());
  // Rates are in decimal megabytes: a corpus of 64 MiB is 67108864 bytes and counts as 67.1 MB.
  const double mb = double(corpus.size()) / 1e6;
  std::printf("corpus: %zu bytes of generated mixed data as %zu records of 1 KiB to 1 MiB, in %s; best of %d runs\n",
              corpus.size(), slices.size(), folder.c_str(), repetitions);
  Bytes out(corpus.size(), 1);

  // Raw sequential I/O of the same records.
  const std::string rawPath = folder + "/raw.bin";
  // Opening and closing are inside the timing, so flushing the stdio buffer is counted. Nothing is
  // synced to the device, so the figures can reflect the page cache.
  const double rawWrite = bestOf(repetitions, [&] {
    std::FILE* f = std::fopen(rawPath.c_str(), "wb");
    for (const Slice& s : slices) {
      if (std::fwrite(corpus.data() + s.offset, 1, s.size, f) != s.size) fail("raw write");
    }
    if (std::fclose(f) != 0) fail("raw close");
  });
  const double rawRead = bestOf(repetitions, [&] {
    std::FILE* f = std::fopen(rawPath.c_str(), "rb");
    for (const Slice& s : slices) {
      if (std::fread(out.data() + s.offset, 1, s.size, f) != s.size) fail("raw read");
    }
    std::fclose(f);
  });
  if (out != corpus) fail("raw read back differs");
  std::remove(rawPath.c_str());
  std::printf("\n%-12s %8s %12s %12s\n", "raw file", "", "write MB/s", "read MB/s");
  std::printf("%-12s %8s %12.1f %12.1f\n", "fwrite/fread", "", mb / rawWrite, mb / rawRead);

  // zstdLevel also picks the codec of the bare runs. It is set by hand, so it must agree with the
  // level the preset uses for the comparison to be like with like.
  struct Preset {
    ktq::CompressionPreset preset;
    int zstdLevel;  // 0: LZ4 or none
  } presets[] = {{ktq::CompressionPreset::None, 0},
                 {ktq::CompressionPreset::Lz4Fast, 0},
                 {ktq::CompressionPreset::ZstdFast, 1},
                 {ktq::CompressionPreset::ZstdLight, 3}};
  std::printf("\n%-12s %8s %12s %12s %14s %14s %12s %12s\n", "preset", "ratio", "write MB/s", "read MB/s",
              "bare comp MB/s", "bare dec MB/s", "write/peer", "read/peer");
  for (const Preset& p : presets) {
    const std::string path = folder + "/bench.ktq";
    int64_t fileSize = 0;
    const double write = bestOf(repetitions, [&] { fileSize = writeRecording(path, corpus, slices, p.preset); });
    // Overwrites the correct bytes left by the previous pass, which would otherwise let a read
    // that wrote nothing pass the comparison below.
    std::fill(out.begin(), out.end(), 1);
    const double read = bestOf(repetitions, [&] { readRecording(path, out); });
    if (out != corpus) fail(std::string(ktq::toString(p.preset)) + ": read back differs");
    std::remove(path.c_str());

    // The bare codec on the same records, in memory, with the same keep rule.
    double bareCompress = 0, bareDecompress = 0;
    if (p.preset != ktq::CompressionPreset::None) {
      std::vector<Bytes> frames(slices.size());
      std::vector<bool> kept(slices.size());
      for (size_t i = 0; i < slices.size(); ++i) {
        // The larger of the two bounds lets one buffer serve either codec, and allocating here
        // keeps that cost out of the timing.
        frames[i].resize(std::max(ZSTD_compressBound(slices[i].size), LZ4F_compressFrameBound(slices[i].size, nullptr)));
      }
      ZSTD_CCtx* cctx = ZSTD_createCCtx();
      ZSTD_DCtx* dctx = ZSTD_createDCtx();
      LZ4F_preferences_t prefs{};
      LZ4F_dctx* lz4d = nullptr;
      LZ4F_createDecompressionContext(&lz4d, LZ4F_VERSION);
      std::vector<size_t> sizes(slices.size());
      bareCompress = bestOf(repetitions, [&] {
        for (size_t i = 0; i < slices.size(); ++i) {
          const uint8_t* src = corpus.data() + slices[i].offset;
          size_t n;
          if (p.zstdLevel == 0) {
            n = LZ4F_compressFrame(frames[i].data(), frames[i].size(), src, slices[i].size, &prefs);
          } else {
            // A session reset drops the frame state and the pledged size but keeps the parameters,
            // so it comes before the new pledge.
            ZSTD_CCtx_reset(cctx, ZSTD_reset_session_only);
            ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, p.zstdLevel);
            ZSTD_CCtx_setPledgedSrcSize(cctx, slices[i].size);
            n = ZSTD_compress2(cctx, frames[i].data(), frames[i].size(), src, slices[i].size);
          }
          sizes[i] = n;
          // A frame counts only if it is smaller than its source: for a 1024-byte slice, 1023 is
          // kept and 1024 is not. Error codes of both libraries are huge size_t values, so they
          // fall on the not-kept side too.
          kept[i] = n < slices[i].size;
        }
      });
      bareDecompress = bestOf(repetitions, [&] {
        for (size_t i = 0; i < slices.size(); ++i) {
          uint8_t* dst = out.data() + slices[i].offset;
          if (!kept[i]) {
            std::memcpy(dst, corpus.data() + slices[i].offset, slices[i].size);
          } else if (p.zstdLevel == 0) {
            // LZ4F_decompress overwrites both sizes with the bytes written and consumed, so they
            // are set anew for each frame.
            size_t dstSize = slices[i].size, srcSize = sizes[i];
            LZ4F_decompress(lz4d, dst, &dstSize, frames[i].data(), &srcSize, nullptr);
          } else {
            ZSTD_decompressDCtx(dctx, dst, slices[i].size, frames[i].data(), sizes[i]);
          }
        }
      });
      if (out != corpus) fail("bare codec round trip differs");
      ZSTD_freeCCtx(cctx);
      ZSTD_freeDCtx(dctx);
      LZ4F_freeDecompressionContext(lz4d);
    }
    // Peers: raw I/O for preset none, the bare codec for the others.
    const double writePeer = p.preset == ktq::CompressionPreset::None ? rawWrite : bareCompress;
    const double readPeer = p.preset == ktq::CompressionPreset::None ? rawRead : bareDecompress;
    // The ratio divides by the whole file, with header, description, record headers and index, so
    // preset none comes out slightly below 1.
    std::printf("%-12s %8.3f %12.1f %12.1f", ktq::toString(p.preset), double(corpus.size()) / double(fileSize),
                mb / write, mb / read);
    if (p.preset == ktq::CompressionPreset::None) {
      std::printf(" %14s %14s", "-", "-");
    } else {
      std::printf(" %14.1f %14.1f", mb / bareCompress, mb / bareDecompress);
    }
    // These are times, not rates, so the peer's goes on top: a peer at 0.6 s against 0.8 s here
    // gives 75%.
    std::printf(" %11.0f%% %11.0f%%\n", 100.0 * writePeer / write, 100.0 * readPeer / read);
  }
  std::printf("\nwrite/peer and read/peer: speed as a share of raw I/O (preset none) or of the bare codec.\n");
  // Removes the folder only when it was created above; one named on the command line belongs to
  // the caller and may hold other files.
  if (argc <= 1) std::filesystem::remove_all(folder);
  return 0;
}
