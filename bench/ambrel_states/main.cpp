// ambrel_states_bench: ambrel's memory (VmRSS, and VmSize for memory held but
// not yet touched) while clients leave passthrough states behind, each client
// over a channel of its own as the runtime opens one per passthrough:
//   abandoned: clients that connect and go away without ever streaming;
//   paused:    clients that connect, stream a frame and end their frame
//              stream, keeping their eye-view stream open as the runtime does
//              while its passthrough is paused.
// Each is measured before, right after, and once the server's start time-out
// for unstarted states has passed, with the answers the connections got.
//
// AMBREL_STATES_ABANDONED and AMBREL_STATES_PAUSED set the number of clients
// (default 32 and 8); AMBREL_STATES_WIDTH and AMBREL_STATES_HEIGHT the eye
// image size asked for (default 1680 x 1760, a headset's passthrough size).
// Frames are asked for in shared surfaces (GpuHandleRGBA), as the runtime does.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ambrel_child.h"
#include "protocol/synthetic_environment.grpc.pb.h"
#include "synthetic_environment_service.h"

namespace {

using Clock = std::chrono::steady_clock;

long envOr(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && std::atol(value) > 0 ? std::atol(value) : fallback;
}

struct Memory {
  double residentMiB = -1;
  double virtualMiB = -1;
};

Memory memoryOf(pid_t pid) {
  Memory memory;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      memory.residentMiB = std::atof(line.c_str() + 6) / 1024.0;
    } else if (line.rfind("VmSize:", 0) == 0) {
      memory.virtualMiB = std::atof(line.c_str() + 7) / 1024.0;
    }
  }
  return memory;
}

// One client: a channel with a connection of its own, so a peer of its own.
struct Client {
  Client() {
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    channel = grpc::CreateCustomChannel("127.0.0.1:33792", grpc::InsecureChannelCredentials(), arguments);
    stub = kavren::SyntheticEnvironment::NewStub(channel);
  }
  ~Client() {
    if (views) {
      viewsContext.TryCancel();
      views->Finish();
    }
  }

  grpc::StatusCode connect(std::uint32_t width, std::uint32_t height) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    kavren::ConnectPassthroughRequest request;
    request.set_datatype(kavren::GpuHandleRGBA);
    request.mutable_resolution()->set_width(width);
    request.mutable_resolution()->set_height(height);
    kavren::ConnectPassthroughResponse reply;
    return stub->ConnectPassthrough(&context, request, &reply).error_code();
  }

  // Opens the eye-view stream with a view of the room, streams one frame and
  // ends the frame stream; the eye-view stream stays open.
  bool streamOneFrameAndPause() {
    views = stub->SendEyeViews(&viewsContext, &viewsReply);
    kavren::UpdateEyeViewRequest update;
    for (kavren::View* view : {update.mutable_lefteyeview(), update.mutable_righteyeview()}) {
      view->mutable_pose()->mutable_orientation()->set_w(1);
      view->mutable_pose()->mutable_position()->set_y(1.6f);
      view->mutable_fov()->set_angleleft(-0.8f);
      view->mutable_fov()->set_angleright(0.8f);
      view->mutable_fov()->set_angleup(0.7f);
      view->mutable_fov()->set_angledown(-0.7f);
    }
    views->Write(update);
    grpc::ClientContext framesContext;
    auto reader = stub->StartPassthrough(&framesContext, google::protobuf::Empty());
    kavren::PassthroughFrame frame;
    const bool streamed = reader->Read(&frame);
    framesContext.TryCancel();
    while (reader->Read(&frame)) {
    }
    reader->Finish();
    return streamed;
  }

  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<kavren::SyntheticEnvironment::Stub> stub;
  grpc::ClientContext viewsContext;
  google::protobuf::Empty viewsReply;
  std::unique_ptr<grpc::ClientWriter<kavren::UpdateEyeViewRequest>> views;
};

void printRow(const char* when, const Memory& memory) {
  std::printf("    %-42s VmRSS %8.1f MiB   VmSize %9.1f MiB\n", when, memory.residentMiB, memory.virtualMiB);
}

// Runs `clients` clients through `use` and prints ambrel's memory around it.
template <typename Use>
void measure(const char* title, pid_t ambrel, long clients, Use use) {
  std::printf("\n  %s\n", title);
  const Memory before = memoryOf(ambrel);
  std::map<grpc::StatusCode, int> answers;
  // Held to the end, so that a client's eye-view stream stays open.
  std::vector<std::unique_ptr<Client>> held;
  const auto begin = Clock::now();
  for (long i = 0; i < clients; ++i) {
    held.push_back(std::make_unique<Client>());
    ++answers[use(*held.back())];
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  const Memory after = memoryOf(ambrel);
  std::this_thread::sleep_for(ambrel::kClientStartTimeout + std::chrono::seconds(2));
  const Memory later = memoryOf(ambrel);
  std::printf("    answers: %d OK, %d RESOURCE_EXHAUSTED, %d other, in %.1f s\n", answers[grpc::StatusCode::OK],
              answers[grpc::StatusCode::RESOURCE_EXHAUSTED],
              static_cast<int>(clients) - answers[grpc::StatusCode::OK] -
                  answers[grpc::StatusCode::RESOURCE_EXHAUSTED],
              seconds);
  printRow("before", before);
  printRow("right after", after);
  printRow("after the start time-out and 2 s", later);
}

}  // namespace

int main() {
  const long abandoned = envOr("AMBREL_STATES_ABANDONED", 32);
  const long paused = envOr("AMBREL_STATES_PAUSED", 8);
  const auto width = static_cast<std::uint32_t>(envOr("AMBREL_STATES_WIDTH", 1680));
  const auto height = static_cast<std::uint32_t>(envOr("AMBREL_STATES_HEIGHT", 1760));

  tessaly::test::AmbrelChild ambrel;
  std::string error;
  if (!ambrel.start(error)) {
    std::printf("ambrel did not start: %s\n", error.c_str());
    return 1;
  }
  // Settled after start-up.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf("ambrel_states_bench: %u x %u GpuHandleRGBA, one new channel per client, start time-out %lld ms\n", width,
              height, static_cast<long long>(ambrel::kClientStartTimeout.count()));

  char title[128];
  std::snprintf(title, sizeof title, "%ld clients connect and go away without streaming", abandoned);
  measure(title, ambrel.pid(), abandoned, [&](Client& client) {
    grpc::StatusCode code = client.connect(width, height);
    client.channel.reset();
    client.stub.reset();
    return code;
  });
  std::snprintf(title, sizeof title, "%ld clients stream a frame and pause, eye-view streams left open", paused);
  measure(title, ambrel.pid(), paused, [&](Client& client) {
    grpc::StatusCode code = client.connect(width, height);
    if (code == grpc::StatusCode::OK && !client.streamOneFrameAndPause()) {
      code = grpc::StatusCode::UNKNOWN;
    }
    return code;
  });
  return 0;
}
