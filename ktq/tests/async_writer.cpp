// A recording made by the background writer until the process is killed: the
// tests cut it short with SIGKILL and open what reached the disk.
//
// Usage: ktq_async_writer <path>. Prints "ready" once 200 records were created.
#include <chrono>
#include <cstdio>
#include <thread>

#include "ktq/RecordFileWriter.h"
#include "stream_test_util.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ktq_async_writer <path>\n");
    return 2;
  }
  ktq_test::LayoutStream stream;
  ktq::RecordFileWriter writer;
  writer.addRecordable(&stream);
  if (writer.createFileAsync(argv[1]) != 0) {
    return 3;
  }
  std::atomic<double> now{0};
  writer.autoWriteRecordsAsync([&] { return now.load(); }, 0.01);
  for (int n = 0;; ++n) {
    const double t = 1 + n * 0.001;
    stream.createData(t, n);
    now = t;
    if (n == 200) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
    if (n % 50 == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}
