// The processor time session capture adds to an application's frames, seen
// from the application: our client (capture_overhead_client) runs a Vulkan
// session through the OpenXR loader in batch mode for N frames with the
// runtime idle, recording every frame's action changes into a file, and
// replaying that file; each run is a process of its own, the three modes
// interleaved over R rounds and the best round of each mode kept. Then the
// cost of one captured 1920x1080 frame's colour record beside memcpy of its
// bytes: into a fresh record buffer (the first frames of a group, before the
// writer has released any record) and into a recycled one (the writer running
// in the background, as in a session).
//
//   bench_capture_overhead [frames] [rounds]

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ktq/RecordFileWriter.h"
#include "session_capture/ktq_session_capture_streams.h"

namespace {

namespace fs = std::filesystem;

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs the client in a process of its own with a configuration for `mode`;
// its processor time per frame in microseconds, or a negative value.
double runClient(const std::string& mode, const fs::path& dir, const fs::path& recording, int frames) {
  const fs::path home = dir / mode;
  fs::create_directories(home);
  const fs::path config = home / "config.json";
  {
    std::ofstream out(config);
    out << R"({ "use_batch_mode": true, "log_level": "error")";
    if (mode != "idle") {
      out << R"(, "session_capture": { "exec_state": ")" << mode << R"(", "record_path": ")" << recording.string()
          << R"(", "quit_when_complete": false })";
    }
    out << " }\n";
  }
  int output[2];
  if (pipe(output) != 0) {
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(output[1], STDOUT_FILENO);
    close(output[0]);
    close(output[1]);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    setenv("VEXA_TESSALY_CONFIG_JSON", config.c_str(), 1);
    if (std::getenv("XR_RUNTIME_JSON") == nullptr) {
      setenv("XR_RUNTIME_JSON", RUNTIME_MANIFEST, 1);
    }
    const std::string count = std::to_string(frames);
    execl(CLIENT_PATH, "capture_overhead_client", count.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(output[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(output[0], buffer, sizeof(buffer))) > 0;) {
    text.append(buffer, static_cast<size_t>(n));
  }
  close(output[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  double value = -1;
  // The software Vulkan device prints its own warnings on the same stream.
  const size_t at = text.find("cpu_us_per_frame ");
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) || at == std::string::npos ||
      std::sscanf(text.c_str() + at, "cpu_us_per_frame %lf", &value) != 1) {
    std::fprintf(stderr, "bench_capture_overhead: the %s client failed: %s\n", mode.c_str(), text.c_str());
    return -1;
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 600;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const fs::path dir = fs::temp_directory_path() / ("tessaly_bench_capture_overhead_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path recording = dir / "bench.ktq";

  // Record first in each round: the replay runs on the recording just made.
  const char* modes[] = {"record", "replay", "idle"};
  double best[3] = {1e30, 1e30, 1e30};
  for (int round = 0; round < rounds; ++round) {
    for (int m = 0; m < 3; ++m) {
      const double value = runClient(modes[m], dir, recording, frames);
      if (value < 0) {
        fs::remove_all(dir);
        return 1;
      }
      best[m] = std::min(best[m], value);
    }
  }
  const double idle = best[2];
  std::printf("Runtime calls of one application frame, processor time on the application thread\n");
  std::printf("(our client through the OpenXR loader, %d frames per run, best of %d interleaved rounds;\n", frames,
              rounds);
  std::printf(" the machine is shared: compare the rows of one run only)\n");
  std::printf("%-10s %16s %10s\n", "mode", "cpu per frame", "vs idle");
  std::printf("%-10s %13.2f us %10s\n", "idle", idle, "-");
  std::printf("%-10s %13.2f us %+9.1f%%\n", "recording", best[0], (best[0] / idle - 1) * 100);
  std::printf("%-10s %13.2f us %+9.1f%%\n", "replaying", best[1], (best[1] / idle - 1) * 100);

  // One captured frame: the colour record of a 1920x1080 RGBA image.
  const uint32_t width = 1920;
  const uint32_t height = 1080;
  const size_t bytes = static_cast<size_t>(width) * height * 4;
  std::vector<uint8_t> pixels(bytes, 0x5a);
  for (size_t i = 0; i < bytes; i += 97) {
    pixels[i] = static_cast<uint8_t>(i);
  }
  const int reps = 8;
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  // memcpy into a buffer already in use, and into memory never used before
  // (a fresh anonymous mapping: the first write faults every page in).
  std::vector<uint8_t> copy(bytes, 0);
  std::vector<double> warm;
  std::vector<double> untouched;
  for (int i = 0; i < reps; ++i) {
    double t0 = threadCpuSeconds();
    std::memcpy(copy.data(), pixels.data(), bytes);
    warm.push_back(threadCpuSeconds() - t0);
    void* fresh = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (fresh == MAP_FAILED) {
      continue;
    }
    t0 = threadCpuSeconds();
    std::memcpy(fresh, pixels.data(), bytes);
    untouched.push_back(threadCpuSeconds() - t0);
    munmap(fresh, bytes);
  }
  const double memcpyWarm = *std::min_element(warm.begin(), warm.end());
  const double memcpyUntouched = untouched.empty() ? 0 : median(untouched);
  // Records no writer ever releases (the old way of measuring): each one
  // needs a buffer of its own, in memory the process has not used yet.
  std::vector<double> freshRecords;
  {
    ktq::session_capture::ColorStream color(0.0);
    color.resize(width, height);
    for (int i = 0; i < reps; ++i) {
      const double t0 = threadCpuSeconds();
      color.createDataRecord(static_cast<uint64_t>(i), i * 0.011, pixels.data(), static_cast<uint64_t>(width) * 4);
      freshRecords.push_back(threadCpuSeconds() - t0);
    }
  }
  const double recordFresh = median(freshRecords);
  // Groups of 5 frames at 90 Hz into a file, its writer running every 10 ms;
  // between groups the writer catches up and keeps 3 released records for reuse.
  double recordRecycled = 1e30;
  double groupMean = 0;
  int groupFrames = 0;
  {
    ktq::RecordFileWriter writer;
    ktq::session_capture::ColorStream color(0.0);
    color.resize(width, height);
    writer.addRecordable(&color);
    if (writer.createFileAsync((dir / "frames.ktq").string()) != 0) {
      std::fprintf(stderr, "bench_capture_overhead: cannot create the frames file\n");
      fs::remove_all(dir);
      return 1;
    }
    const double origin = steadySeconds();
    writer.autoWriteRecordsAsync([origin] { return steadySeconds() - origin; }, 0.01);
    uint64_t index = 0;
    for (int group = 0; group < 5; ++group) {
      for (int f = 0; f < 5; ++f, ++index) {
        const double t0 = threadCpuSeconds();
        color.createDataRecord(index, steadySeconds() - origin, pixels.data(), static_cast<uint64_t>(width) * 4);
        const double spent = threadCpuSeconds() - t0;
        if (group > 0) {
          recordRecycled = std::min(recordRecycled, spent);
          groupMean += spent;
          ++groupFrames;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(11111));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    writer.waitForFileClosed();
  }
  groupMean /= std::max(groupFrames, 1);
  std::printf("\nOne captured %ux%u frame (%zu bytes), processor time on the capturing thread\n", width,
              height, bytes);
  std::printf("%-46s %9.2f ms\n", "memcpy into a buffer in use (best)", memcpyWarm * 1e3);
  std::printf("%-46s %9.2f ms\n", "memcpy into memory never used (median)", memcpyUntouched * 1e3);
  std::printf("%-46s %9.2f ms  (x%.1f memcpy in use)\n", "colour record, buffer never used (median)",
              recordFresh * 1e3, recordFresh / memcpyWarm);
  std::printf("%-46s %9.2f ms  (x%.1f memcpy in use)\n", "colour record, recycled buffer (best)",
              recordRecycled * 1e3, recordRecycled / memcpyWarm);
  std::printf("%-46s %9.2f ms\n", "colour record, groups of 5 at 90 Hz (mean)", groupMean * 1e3);
  fs::remove_all(dir);
  return 0;
}
