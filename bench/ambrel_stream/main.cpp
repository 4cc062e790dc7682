// ambrel_stream: frames per second of a child ambrel streaming the bundled
// room to real gRPC clients on loopback, in both frame modes, for one client
// and for four at once; the server's JPEG encoder beside TurboJPEG with one
// reused handle on the same frame. Prints its figures.
//
// AMBREL_STREAM_SECONDS sets the length of each timed run (default 3).
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jpeg_encoder.h"
#include "protocol/synthetic_environment.grpc.pb.h"
#include "shared_surface/shared_surface.h"

// Starts one server process, reads from its redirected output the port it listens on, and points
// every client run at that port. Each run makes its own channel and returns its counts in a result
// that is printed afterwards. The GPU-handle runs also bring back the left eye's pixels, which
// become the input of the JPEG comparison, so they must come before it. The server lives until
// main returns, when its destructor ends the process and deletes the captured output.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Returns an empty string when the file can't be opened, so callers need no separate error path.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Server {
  pid_t pid = -1;
  int port = 0;
  std::string outPath;
  ~Server() {
    // The guard matters because pid starts at -1, and kill with -1 would signal every process the
    // user may signal. The wait after SIGTERM reaps the child, so no zombie is left.
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    std::remove(outPath.c_str());
  }
};

bool startServer(Server& server) {
  // The figures are the driver's own: the loader hides the validation layer.
  setenv("VK_LOADER_LAYERS_DISABLE", "VK_LAYER_KHRONOS_validation", 1);
  // mkstemp replaces the X characters in place, so the pattern has to be a writable array.
  char pattern[] = "/tmp/ambrel_stream_XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) return false;
  server.outPath = pattern;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both streams are duplicates of one descriptor and share its file offset, so neither overwrites
  // what the other wrote.
  posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fd, STDERR_FILENO);
  // The strings own the bytes that argv points into, so args must not change between the loop
  // below and the spawn. The real port is learned from the output, since the one passed is 0.
  std::vector<std::string> args = {AMBREL_PATH, AMBREL_SCENE, "--port", "0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int error = posix_spawn(&server.pid, AMBREL_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fd);
  if (error != 0) return false;
  // The child's output is reread in full every 20 ms until the start message appears. After 30 s
  // without it the start counts as failed.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  std::smatch match;
  while (Clock::now() < deadline) {
    const std::string out = readFile(server.outPath);
    if (std::regex_search(out, match, std::regex("Server started on 127\\.0\\.0\\.1:([0-9]+)"))) {
      server.port = std::stoi(match[1]);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Setting only w gives the identity rotation, since unset protobuf numbers read as zero.
kavren::View facingView() {
  kavren::View view;
  view.mutable_pose()->mutable_orientation()->set_w(1);
  view.mutable_pose()->mutable_position()->set_y(1.6f);
  view.mutable_fov()->set_angleleft(-0.8f);
  view.mutable_fov()->set_angleright(0.8f);
  view.mutable_fov()->set_angleup(0.7f);
  view.mutable_fov()->set_angledown(-0.7f);
  return view;
}

std::shared_ptr<grpc::Channel> channelTo(int port) {
  grpc::ChannelArguments arguments;
  // Without a local pool, gRPC may let channels with the same target and arguments share one
  // connection, and the simultaneous clients would no longer be separate connections.
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  arguments.SetMaxReceiveMessageSize(64 * 1024 * 1024);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(),
                                   arguments);
}

struct RunResult {
  bool ok = false;
  int frames = 0;
  double seconds = 0;
  std::size_t lastMessageBytes = 0;
  std::vector<std::uint8_t> leftPixels;  // GPU-handle mode: the left colour surface
};

// One client: connects, sends views, skips a few warm-up frames, then counts
// frames for `duration` (or `frameLimit` frames).
RunResult streamOnce(int port, kavren::PassthroughFramesDataType type, std::uint32_t w, std::uint32_t h,
                     double duration, int frameLimit = 1 << 30) {
  // Every early return leaves ok false and the pixels empty, which callers take as a failed run.
  RunResult result;
  auto channel = channelTo(port);
  auto stub = kavren::SyntheticEnvironment::NewStub(channel);
  grpc::ClientContext connect;
  kavren::ConnectPassthroughRequest request;
  request.set_datatype(type);
  request.mutable_resolution()->set_width(w);
  request.mutable_resolution()->set_height(h);
  kavren::ConnectPassthroughResponse answer;
  if (!stub->ConnectPassthrough(&connect, request, &answer).ok()) {
    return result;
  }
  std::unique_ptr<tessaly::shared_surface::Surface> left;
  // The surface is opened only in GPU-handle mode and only when the answer names exactly one left
  // texture; otherwise leftPixels stays empty.
  if (type == kavren::GpuHandleRGBA && answer.lefteyetextures_size() == 1) {
    left = tessaly::shared_surface::Surface::open(static_cast<std::uint32_t>(answer.lefteyetextures(0).value()));
  }
  grpc::ClientContext viewsContext;
  google::protobuf::Empty viewsReply;
  auto writer = stub->SendEyeViews(&viewsContext, &viewsReply);
  kavren::UpdateEyeViewRequest views;
  *views.mutable_lefteyeview() = facingView();
  *views.mutable_righteyeview() = facingView();
  writer->Write(views);
  grpc::ClientContext framesContext;
  auto reader = stub->StartPassthrough(&framesContext, google::protobuf::Empty());
  kavren::PassthroughFrame frame;
  // These reads happen before the clock starts, so start-up cost stays out of the rate.
  for (int i = 0; i < 5 && reader->Read(&frame); ++i) {
  }
  const auto begin = Clock::now();
  // Both limits are tested before the read, so no frame is taken and left uncounted at the limit.
  // The last read can run past the duration, which is why the rate uses the measured time instead.
  while (result.frames < frameLimit && seconds(Clock::now() - begin) < duration && reader->Read(&frame)) {
    ++result.frames;
    result.lastMessageBytes = frame.ByteSizeLong();
  }
  result.seconds = seconds(Clock::now() - begin);
  result.ok = result.frames > 0;
  if (left) {
    // The result outlives the opened surface, so the pixels are copied.
    result.leftPixels.assign(left->pixels(), left->pixels() + left->pixelBytes());
  }
  // Cancelling ends an otherwise continuing stream; the remaining messages are drained until Read
  // fails, and only then is Finish called. The resulting status is ignored because cancellation is
  // expected.
  framesContext.TryCancel();
  while (reader->Read(&frame)) {
  }
  reader->Finish();
  viewsContext.TryCancel();
  writer->Finish();
  return result;
}

void printRun(const char* label, const RunResult& r) {
  if (!r.ok) {
    std::printf("  %-34s failed\n", label);
    return;
  }
  // For example, 150 frames in 3 s give 50 frames/s and 20 ms per frame, of which 10 ms is printed
  // as work.
  const double fps = r.frames / r.seconds;
  const double ms = 1000.0 / fps;
  std::printf("  %-34s %7.1f frames/s  %7.2f ms/frame (10 ms pause + %.2f ms work)  %zu B/message\n", label, fps, ms,
              ms - 10.0, r.lastMessageBytes);
}

// Rates in MB of RGBA input a second; the best of many short alternating
// rounds, so both sides see the same machine load.
void jpegComparison(const std::vector<std::uint8_t>& pixels, int w, int h, double duration) {
  const double megabytes = static_cast<double>(w) * h * 4 / 1e6;
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  double oursRate = 0;
  double theirsRate = 0;
  std::size_t size = 0;
  // Many short rounds, the two sides taking turns to go first.
  const int rounds = 24;
  // With 3 s and 24 rounds a slice is 3 / 48 = 0.0625 s, so both sides together take about the
  // whole duration.
  const double slice = duration / (2 * rounds);
  auto timeOurs = [&] {
    int count = 0;
    const auto begin = Clock::now();
    while (seconds(Clock::now() - begin) < slice) {
      size = ambrel::compressRGBAPixelsToJpeg(pixels, w, h).size();
      ++count;
    }
    // Divides by the time really spent, as the last encode overruns the slice. At 640 x 480 one
    // image is 1.2288 MB, so 50 encodes in 0.064 s make 960 MB/s.
    oursRate = std::max(oursRate, count * megabytes / seconds(Clock::now() - begin));
  };
  auto timeTheirs = [&] {
    int count = 0;
    const auto begin = Clock::now();
    while (seconds(Clock::now() - begin) < slice) {
      // The null buffer is allocated by TurboJPEG on the first call and reused or grown later, so
      // tjFree must release it.
      tjCompress2(handle, pixels.data(), w, w * 4, h, TJPF_RGBA, &out, &outSize, TJSAMP_444, 80, TJFLAG_FASTDCT);
      ++count;
    }
    theirsRate = std::max(theirsRate, count * megabytes / seconds(Clock::now() - begin));
  };
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      timeOurs();
      timeTheirs();
    } else {
      timeTheirs();
      timeOurs();
    }
  }
  tjFree(out);
  tjDestroy(handle);
  const double ratio = oursRate / theirsRate;
  std::printf("  %4d x %-4d compressRGBAPixelsToJpeg %8.1f MB/s   tjCompress2 (reused handle) %8.1f MB/s   "
              "ratio %.3f (bound 0.95: %s)  %zu B\n",
              w, h, oursRate, theirsRate, ratio, ratio >= 0.95 ? "met" : "NOT met", size);
}

}  // namespace

int main() {
  const char* env = std::getenv("AMBREL_STREAM_SECONDS");
  // Text that isn't a number parses as 0 and is raised to 0.5 s.
  const double duration = env ? std::max(0.5, std::atof(env)) : 3.0;
  Server server;
  if (!startServer(server)) {
    // The output has to be read here, before the server's destructor removes the file.
    std::printf("ambrel did not start\n%s", readFile(server.outPath).c_str());
    return 1;
  }
  const std::string startup = readFile(server.outPath);
  const bool validation = startup.find("Validation layers requested but not available") == std::string::npos;
  std::printf("ambrel_stream: bundled room, ambrel on 127.0.0.1:%d, validation layer %s\n", server.port,
              validation ? "ON" : "off (hidden through VK_LOADER_LAYERS_DISABLE)");
  const std::size_t device = startup.find("\t- ");
  if (device != std::string::npos) {
    // Skips the three marker characters and stops before the newline: a marker at 10 and a newline
    // at 17 give the 4 characters from 13.
    std::printf("device: %s\n", startup.substr(device + 3, startup.find('\n', device) - device - 3).c_str());
  }

  std::printf("\none client (the server pauses 10 ms after every frame):\n");
  std::vector<std::uint8_t> frame640, frame1024;
  struct Size {
    std::uint32_t w, h;
  };
  for (Size size : {Size{640, 480}, Size{1024, 1024}}) {
    for (auto type : {kavren::JpgRGB, kavren::GpuHandleRGBA}) {
      char label[64];
      std::snprintf(label, sizeof label, "%u x %u %s", size.w, size.h,
                    type == kavren::JpgRGB ? "JpgRGB" : "GpuHandleRGBA");
      RunResult r = streamOnce(server.port, type, size.w, size.h, duration);
      printRun(label, r);
      if (type == kavren::GpuHandleRGBA) {
        (size.w == 640 ? frame640 : frame1024) = std::move(r.leftPixels);
      }
    }
  }

  std::printf("\nJPEG encoding of the same frame (4:4:4, quality 80, fast DCT):\n");
  // 640 x 480 needs 1,228,800 bytes; a failed run left an empty vector, so its comparison is
  // skipped.
  if (frame640.size() >= 640u * 480 * 4) jpegComparison(frame640, 640, 480, duration);
  if (frame1024.size() >= 1024u * 1024 * 4) jpegComparison(frame1024, 1024, 1024, duration);

  std::printf("\nfour clients at once, 640 x 480 JpgRGB:\n");
  {
    // Sized before the threads start, so each thread writes its own element without a lock or
    // reallocation. The joins come before any result is read.
    std::vector<RunResult> results(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] { results[i] = streamOnce(server.port, kavren::JpgRGB, 640, 480, duration); });
    }
    for (auto& t : threads) t.join();
    double total = 0;
    for (int i = 0; i < 4; ++i) {
      char label[32];
      std::snprintf(label, sizeof label, "client %d", i + 1);
      printRun(label, results[i]);
      // Adds each client's rate over its own time window; failed clients add nothing.
      if (results[i].ok) total += results[i].frames / results[i].seconds;
    }
    std::printf("  %-34s %7.1f frames/s\n", "total", total);
  }

  std::printf("\nlargest frame (4096 x 4096, the size cap), JpgRGB:\n");
  {
    // One counted frame is enough for the size, though the warm-up frames are still read first.
    RunResult r = streamOnce(server.port, kavren::JpgRGB, 4096, 4096, 30.0, 1);
    if (r.ok) {
      std::printf("  one message of %zu B: %s gRPC's default 4 MiB receive limit (the client takes up to 64 MiB)\n",
                  r.lastMessageBytes, r.lastMessageBytes <= 4u * 1024 * 1024 ? "within" : "ABOVE");
    } else {
      std::printf("  failed\n");
    }
  }
  return 0;
}
