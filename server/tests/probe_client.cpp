// A client that opens an eye-view stream on the server at the given port,
// says "streaming" and then waits to be killed in the middle of the call.
// With "passthrough" as its second argument it connects for JPEG frames,
// sends eye views and says "streaming" once the first frame arrived.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "protocol/synthetic_environment.grpc.pb.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s <port> [passthrough]\n", argv[0]);
    return 2;
  }
  auto channel = grpc::CreateChannel(std::string("127.0.0.1:") + argv[1], grpc::InsecureChannelCredentials());
  auto stub = kavren::SyntheticEnvironment::NewStub(channel);
  const bool passthrough = argc == 3 && std::string(argv[2]) == "passthrough";
  if (passthrough) {
    grpc::ClientContext connect;
    kavren::ConnectPassthroughRequest request;
    request.mutable_resolution()->set_width(32);
    request.mutable_resolution()->set_height(32);
    kavren::ConnectPassthroughResponse answer;
    if (!stub->ConnectPassthrough(&connect, request, &answer).ok()) {
      std::printf("connect failed\n");
      return 1;
    }
  }
  grpc::ClientContext context;
  google::protobuf::Empty reply;
  auto writer = stub->SendEyeViews(&context, &reply);
  kavren::UpdateEyeViewRequest views;
  views.mutable_lefteyeview()->mutable_fov()->set_angleleft(-0.7f);
  if (!writer->Write(views)) {
    std::printf("write failed\n");
    return 1;
  }
  grpc::ClientContext frames;
  std::unique_ptr<grpc::ClientReader<kavren::PassthroughFrame>> reader;
  if (passthrough) {
    reader = stub->StartPassthrough(&frames, google::protobuf::Empty());
    kavren::PassthroughFrame frame;
    if (!reader->Read(&frame)) {
      std::printf("no frame\n");
      return 1;
    }
  }
  std::printf("streaming\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}
