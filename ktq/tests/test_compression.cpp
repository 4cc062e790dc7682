// Record compression and decompression: one-shot records, streamed frames and
// whole-frame reads within a byte budget.
#include <gtest/gtest.h>

#include "ktq/Compressor.h"
#include "ktq/Decompressor.h"
#include "ktq/DiskFile.h"
#include "ktq/ErrorCode.h"
#include "ktq/Record.h"
#include "ktq_test_util.h"

using namespace ktq;
using namespace ktq_test;

namespace {

// Repeats a nine-byte pattern, so either codec can shrink it once it is long enough. The index
// stays within 0 to 8 and never reaches the literal's terminating null.
Bytes textPayload(size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>("abcabcabd"[i % 9]);
  return b;
}

// Produces bytes that a codec cannot shrink. The fixed default seed gives the same bytes on every
// run, so expectations that depend on failed compression stay stable.
Bytes randomPayload(size_t size, uint32_t seed = 7) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1664525u + 1013904223u;
    // Takes the top byte because the low bits of a generator of this kind, modulo a power of two,
    // repeat after short cycles and could become compressible.
    b[i] = static_cast<uint8_t>(seed >> 24);
  }
  return b;
}

// Writes one record of `payload` with `preset` into `path`; returns its header.
ParsedRecordHeader writeOneRecord(const std::string& path, CompressionPreset preset, const Bytes& payload) {
  RecordManager manager;
  manager.setCompression(preset);
  DiskFile file;
  EXPECT_EQ(file.create(path), SUCCESS);
  DataSourceChunk chunk(payload.data(), payload.size());
  Record* record = manager.createRecord(1.5, RecordType::Data, 3, DataSource(chunk));
  Compressor compressor;
  // A zero size tells writeRecord to store the payload as it is, so a payload that is not worth
  // trying and one that did not shrink take the same path.
  const uint32_t compressed = record->shouldTryToCompress() ? record->compressRecord(compressor) : 0;
  // An in-out value: writeRecord stores the incoming 77 in the header as the previous record's
  // size, then replaces it with the size of the record just written. The checks below cover both
  // directions.
  uint32_t previous = 77;
  EXPECT_EQ(record->writeRecord(file, StreamId(static_cast<RecordableTypeId>(500), 2), previous, compressor, compressed),
            SUCCESS);
  record->recycle();
  // Closing comes before reading back by path, so that no bytes are still held in the file
  // object's buffer.
  EXPECT_EQ(file.close(), SUCCESS);
  const Bytes bytes = readFile(path);
  const ParsedRecordHeader header = parseRecordHeader(bytes, 0);
  EXPECT_EQ(header.recordSize, bytes.size());
  EXPECT_EQ(previous, bytes.size());
  EXPECT_EQ(header.previousRecordSize, 77u);
  return header;
}

}  // namespace

// The 249 and 250 byte cases pin the threshold from both sides. The random cases are long enough
// to be tried but do not get smaller, so they must be stored raw like the short ones.
TEST(Compressor, RecordsAreCompressedOnlyFromTheThresholdAndWhenSmaller) {
  struct Case {
    CompressionPreset preset;
    Bytes payload;
    // The raw value in the record header: 0 for stored, 1 for LZ4, 2 for Zstandard.
    uint8_t expectedCompression;
  } cases[] = {
      {CompressionPreset::ZstdLight, textPayload(249), 0},
      {CompressionPreset::ZstdLight, textPayload(250), 2},
      {CompressionPreset::ZstdLight, randomPayload(250), 0},
      {CompressionPreset::ZstdFaster, textPayload(5000), 2},
      {CompressionPreset::ZstdMax, textPayload(5000), 2},
      {CompressionPreset::Lz4Fast, textPayload(249), 0},
      {CompressionPreset::Lz4Fast, textPayload(1000), 1},
      {CompressionPreset::Lz4Tight, textPayload(100000), 1},
      {CompressionPreset::Lz4Tight, randomPayload(4000), 0},
      {CompressionPreset::None, textPayload(4000), 0},
      {CompressionPreset::ZstdFast, Bytes(), 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(toString(c.preset)) + " " + std::to_string(c.payload.size()));
    // All cases share one file name, so create must drop the earlier contents; otherwise the file
    // size would no longer equal the single record's size in writeOneRecord.
    const std::string path = dir.file("r.ktq");
    const ParsedRecordHeader h = writeOneRecord(path, c.preset, c.payload);
    EXPECT_EQ(h.compressionType, c.expectedCompression);
    EXPECT_EQ(h.typeId, 500);
    EXPECT_EQ(h.instanceId, 2);
    EXPECT_EQ(h.formatVersion, 3u);
    EXPECT_EQ(h.timestamp, 1.5);
    EXPECT_EQ(h.recordType, 3);
    // A stored record is the payload plus a 32-byte header, so 250 random bytes give 282. Its
    // uncompressed size stays 0; only a compressed record carries the original length there.
    if (c.expectedCompression == 0) {
      EXPECT_EQ(h.recordSize, c.payload.size() + 32);
      EXPECT_EQ(h.uncompressedSize, 0u);
    } else {
      EXPECT_LT(h.recordSize, c.payload.size() + 32);
      EXPECT_EQ(h.uncompressedSize, c.payload.size());
    }
    DiskFile file;
    ASSERT_EQ(file.open(path), SUCCESS);
    Bytes back;
    ASSERT_EQ(readPayload(file, IndexRecord::RecordInfo(1.5, 0, {}, RecordType::Data), back), SUCCESS);
    EXPECT_EQ(back, c.payload);
  }
}

TEST(Compressor, KeepsTheLastTypeForSkippedCallsAndRefusesUndefined) {
  Compressor compressor;
  const Bytes text = textPayload(2000);
  EXPECT_GT(compressor.compress(text.data(), text.size(), CompressionPreset::ZstdFast, 32), 0u);
  EXPECT_EQ(compressor.getCompressionType(), CompressionType::Zstd);
  // At 100 bytes the call is skipped for size and leaves the type from the previous call in place.
  // A caller must therefore go by the returned 0, not by the type, to know that nothing was
  // compressed.
  EXPECT_EQ(compressor.compress(text.data(), 100, CompressionPreset::ZstdFast, 32), 0u);
  EXPECT_EQ(compressor.getCompressionType(), CompressionType::Zstd);
  // The check looks only at the size for Undefined, so it accepts 250 bytes, although compress
  // itself then returns 0 for that preset.
  EXPECT_TRUE(Compressor::shouldTryToCompress(CompressionPreset::Undefined, 250));
  EXPECT_FALSE(Compressor::shouldTryToCompress(CompressionPreset::Undefined, 249));
  EXPECT_FALSE(Compressor::shouldTryToCompress(CompressionPreset::None, 5000));
  EXPECT_EQ(compressor.compress(text.data(), text.size(), CompressionPreset::Undefined, 32), 0u);
  const Bytes noise = randomPayload(2000);
  EXPECT_EQ(compressor.compress(noise.data(), noise.size(), CompressionPreset::ZstdFast, 32), 0u);
  // By now a refused preset and an attempt that did not shrink have followed the Zstandard
  // success, and the type no longer names a codec.
  EXPECT_EQ(compressor.getCompressionType(), CompressionType::None);
  struct Level {
    CompressionPreset preset;
    int level;
  } levels[] = {{CompressionPreset::Undefined, 3}, {CompressionPreset::Lz4Fast, 3}, {CompressionPreset::ZstdFaster, -1},
                {CompressionPreset::ZstdMedium, 7}, {CompressionPreset::ZstdTight, 18}, {CompressionPreset::ZstdMax, 20}};
  // Presets without a Zstandard level of their own fall back to 3. Negative levels are Zstandard's
  // faster modes, which trade size for speed.
  for (const Level& l : levels) EXPECT_EQ(zstdPresetToCompressionLevel(l.preset), l.level);
}

TEST(StreamedFrames, BackToBackFramesReadWithReadAhead) {
  TempDir dir;
  const Bytes first = textPayload(300000);
  const Bytes second = randomPayload(5000);
  {
    DiskFile file;
    ASSERT_EQ(file.create(dir.file("frames")), SUCCESS);
    Compressor compressor;
    for (const Bytes* data : {&first, &second}) {
      // Starts at 1 so that the check after startFrame proves the count is reset rather than left
      // alone.
      uint32_t frameSize = 1;
      // An LZ4 preset still makes a Zstandard frame (at level 3).
      ASSERT_EQ(compressor.startFrame(data->size(), CompressionPreset::Lz4Fast, frameSize), SUCCESS);
      EXPECT_EQ(frameSize, 0u);
      ASSERT_EQ(compressor.addFrameData(file, data->data(), 1000, frameSize), SUCCESS);
      // An empty piece in mid-frame must be accepted and must not end the frame or alter its
      // content.
      ASSERT_EQ(compressor.addFrameData(file, data->data(), 0, frameSize), SUCCESS);
      ASSERT_EQ(compressor.addFrameData(file, data->data() + 1000, data->size() - 1000, frameSize), SUCCESS);
      ASSERT_EQ(compressor.endFrame(file, frameSize), SUCCESS);
      EXPECT_GT(frameSize, 0u);
    }
  }
  DiskFile file;
  ASSERT_EQ(file.open(dir.file("frames")), SUCCESS);
  // The budget counts compressed bytes that may still be taken from the file. It is shared by both
  // frames, and each call lowers it by what it reads, so it ends at 0.
  size_t budget = static_cast<size_t>(file.getTotalSize());
  // One decompressor has to serve both frames: reading ahead for the first may already have pulled
  // the start of the second into its buffer, and a new object would lose those bytes.
  Decompressor decompressor;
  for (const Bytes* data : {&first, &second}) {
    size_t frameSize = 0;
    ASSERT_EQ(decompressor.initFrame(file, frameSize, budget), SUCCESS);
    ASSERT_EQ(frameSize, data->size());
    Bytes out(frameSize);
    ASSERT_EQ(decompressor.readFrame(file, out.data(), out.size(), budget), SUCCESS);
    EXPECT_EQ(out, *data);
  }
  EXPECT_EQ(budget, 0u);
  EXPECT_EQ(decompressor.getReadSize(), decompressor.getDecodedSize());
}

TEST(StreamedFrames, SizeLimitAndRestartAfterAFailedFrame) {
  TempDir dir;
  const Bytes noise = randomPayload(5000);
  Compressor compressor;
  {
    DiskFile file;
    ASSERT_EQ(file.create(dir.file("limited")), SUCCESS);
    uint32_t frameSize = 0;
    ASSERT_EQ(compressor.startFrame(noise.size(), CompressionPreset::ZstdFast, frameSize), SUCCESS);
    int status = compressor.addFrameData(file, noise.data(), noise.size(), frameSize, 1000);
    // Zstandard may hold output back until the frame ends, so the limit can be hit in either call.
    // The frame is ended only if adding the data succeeded.
    if (status == SUCCESS) status = compressor.endFrame(file, frameSize, 1000);
    EXPECT_EQ(status, TOO_MUCH_DATA);
    EXPECT_LE(frameSize, 1000u);
    file.close();
    // The count covers just the bytes that reached the file, even when the frame was refused: 5000
    // random bytes cannot fit in 1000, yet the two sizes agree.
    EXPECT_EQ(readFile(dir.file("limited")).size(), frameSize);
  }
  // A frame cut by a failing write, then a new frame on the same compressor:
  // the new frame holds only its own data.
  DiskFile full;
  // On Linux each write to this device fails with ENOSPC. The buffer size of 0 makes the error
  // appear in the frame calls instead of in a later flush.
  ASSERT_EQ(full.create("/dev/full", {{"io_buffer_size", "0"}}), SUCCESS);
  uint32_t frameSize = 0;
  ASSERT_EQ(compressor.startFrame(noise.size(), CompressionPreset::ZstdFast, frameSize), SUCCESS);
  int status = compressor.addFrameData(full, noise.data(), noise.size(), frameSize);
  if (status == SUCCESS) status = compressor.endFrame(full, frameSize);
  EXPECT_EQ(status, ENOSPC);
  const Bytes text = textPayload(40000);
  DiskFile file;
  ASSERT_EQ(file.create(dir.file("after")), SUCCESS);
  ASSERT_EQ(compressor.startFrame(text.size(), CompressionPreset::ZstdFast, frameSize), SUCCESS);
  ASSERT_EQ(compressor.addFrameData(file, text.data(), text.size(), frameSize), SUCCESS);
  ASSERT_EQ(compressor.endFrame(file, frameSize), SUCCESS);
  file.close();
  Bytes back(text.size());
  // The destination is exactly as long as the text, so leftovers of the abandoned noise frame
  // would show up as an error or as different bytes.
  EXPECT_EQ(DiskFile::readZstdFile(dir.file("after"), back.data(), back.size()), SUCCESS);
  EXPECT_EQ(back, text);
}

TEST(Decompressor, BufferRulesAndFrameHeaderFailures) {
  Decompressor fresh;
  EXPECT_EQ(fresh.getRecommendedInputBufferSize(), 4096u);
  // A small request still gets a buffer of the recommended 4096 bytes, while the read size records
  // the 10 bytes asked for.
  fresh.allocateCompressedDataBuffer(10);
  EXPECT_EQ(fresh.getBufferSize(), 4096u);
  EXPECT_EQ(fresh.getReadSize(), 10u);
  // An arbitrary marker that shows decompress leaves the output count untouched when there is no
  // codec to run.
  uint32_t decoded = 1234;
  Bytes dest(10);
  EXPECT_EQ(fresh.decompress(dest.data(), 10, decoded), SUCCESS);  // type None: nothing happens
  EXPECT_EQ(decoded, 1234u);

  TempDir dir;
  // A frame whose header does not give its content size: magic, descriptor 0,
  // window byte, one last raw block of 3 bytes.
  const Bytes unknownSize = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x00, 0x19, 0x00, 0x00, 'a', 'b', 'c'};
  const Bytes garbage = {'n', 'o', 't', ' ', 'a', ' ', 'f', 'r', 'a', 'm', 'e', '!'};
  int codes[2];
  const char* texts[2] = {"Unknown frame size", "Bad content size"};
  int i = 0;
  for (const Bytes* bytes : {&unknownSize, &garbage}) {
    writeFile(dir.file("f"), *bytes);
    DiskFile file;
    ASSERT_EQ(file.open(dir.file("f")), SUCCESS);
    Decompressor decompressor;
    size_t budget = bytes->size();
    size_t frameSize = 0;
    codes[i] = decompressor.initFrame(file, frameSize, budget);
    EXPECT_GE(codes[i], 201201);
    EXPECT_LE(codes[i], 201299);
    EXPECT_NE(errorCodeToMessage(codes[i]).find(texts[i]), std::string::npos) << errorCodeToMessage(codes[i]);
    // Both inputs are 12 bytes and are read whole while looking for a header. The budget is
    // charged for them even though initFrame fails.
    EXPECT_EQ(budget, 0u);
    ++i;
  }
  // The two failures need separate codes, because the code is all that a caller gets to look up
  // the message.
  EXPECT_NE(codes[0], codes[1]);
}

TEST(Decompressor, CutFramesAndSmallDestinationsFailCleanly) {
  TempDir dir;
  const Bytes data = randomPayload(100000);
  ASSERT_EQ(DiskFile::writeZstdFile(dir.file("whole"), data.data(), data.size()), SUCCESS);
  Bytes frame = readFile(dir.file("whole"));
  // Only the tail is cut, so the frame header survives: initFrame succeeds and reports the full
  // size, and the shortage appears only in readFrame.
  frame.resize(frame.size() - 100);
  writeFile(dir.file("cut"), frame);
  LogCapture log;
  {
    DiskFile file;
    ASSERT_EQ(file.open(dir.file("cut")), SUCCESS);
    Decompressor decompressor;
    size_t budget = frame.size();
    size_t frameSize = 0;
    ASSERT_EQ(decompressor.initFrame(file, frameSize, budget), SUCCESS);
    Bytes out(frameSize);
    EXPECT_EQ(decompressor.readFrame(file, out.data(), out.size(), budget), NOT_ENOUGH_DATA);
    EXPECT_TRUE(log.contains("more input bytes needed"));
  }
  DiskFile file;
  ASSERT_EQ(file.open(dir.file("whole")), SUCCESS);
  Decompressor decompressor;
  size_t budget = static_cast<size_t>(file.getTotalSize());
  size_t frameSize = 0;
  ASSERT_EQ(decompressor.initFrame(file, frameSize, budget), SUCCESS);
  Bytes small(1000);
  // The frame decodes to 100000 bytes but the destination holds 1000. Any error will do here; what
  // matters is that a partial result is not reported as success.
  EXPECT_NE(decompressor.readFrame(file, small.data(), small.size(), budget), SUCCESS);
}
