// A recording writer that stops at a given point and waits to be killed: the
// crash-safety tests cut it short with SIGKILL and then recover its file.
//
// Usage: ktq_crash_writer <path> <classic|prealloc|split> <point>
//   point: "header", "records:<n>", "midrecord:<n>" (n records, then half of the
//   next one) or "loop" (records until killed). It prints "ready" at the point.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ktq/ErrorCode.h"
#include "ktq_test_util.h"

using namespace ktq_test;

namespace {

[[noreturn]] void fail(const char* what, int status) {
  std::fprintf(stderr, "%s failed: %d\n", what, status);
  std::exit(2);
}

void waitForKill() {
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  std::exit(3);  // the test closed our input without killing us
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <path> <classic|prealloc|split> <point>\n", argv[0]);
    return 1;
  }
  const std::string layoutName = argv[2];
  const std::string point = argv[3];
  const auto layout = layoutName == "split"      ? RecordingWriter::Layout::Split
                      : layoutName == "prealloc" ? RecordingWriter::Layout::Preallocated
                                                 : RecordingWriter::Layout::Classic;
  RecordingWriter writer(layout, ktq::CompressionPreset::ZstdFast);
  // Unbuffered: every write reaches the file before the process can be killed.
  int status = writer.create(argv[1], {{"io_buffer_size", "0"}}, 10);
  if (status != ktq::SUCCESS) fail("create", status);
  if (point == "header") waitForKill();
  const size_t colon = point.find(':');
  const uint64_t count = colon == std::string::npos ? UINT64_MAX : std::strtoull(point.c_str() + colon + 1, nullptr, 10);
  for (uint64_t n = 0; n < count; ++n) {
    if ((status = writer.writeRecord(n)) != ktq::SUCCESS) fail("writeRecord", status);
    if (point == "loop" && n == 50) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
  }
  if (point.rfind("midrecord", 0) == 0) {
    // The header of the next record and half of its payload, as a crash inside
    // its write would leave them.
    Bytes payload = payloadFor(count);
    payload.resize(std::max<size_t>(payload.size(), 64));
    ktq::FileFormat::RecordHeader header;
    header.initHeader(ktq::RecordType::Data, streamFor(count), timestampFor(count), 1, ktq::CompressionType::None,
                      writer.previousRecordSize(), static_cast<uint32_t>(payload.size() + 32), 0);
    if ((status = writer.recordFile().write(header)) != ktq::SUCCESS) fail("write header", status);
    if ((status = writer.recordFile().write(payload.data(), payload.size() / 2)) != ktq::SUCCESS) fail("write", status);
  }
  waitForKill();
}
