// A client that opens an eye-view stream on the server at the given port,
// says "streaming" and then waits to be killed in the middle of the call.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "protocol/synthetic_environment.grpc.pb.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <port>\n", argv[0]);
    return 2;
  }
  auto channel = grpc::CreateChannel(std::string("127.0.0.1:") + argv[1], grpc::InsecureChannelCredentials());
  auto stub = kavren::SyntheticEnvironment::NewStub(channel);
  grpc::ClientContext context;
  google::protobuf::Empty reply;
  auto writer = stub->SendEyeViews(&context, &reply);
  kavren::UpdateEyeViewRequest views;
  views.mutable_lefteyeview()->mutable_fov()->set_angleleft(-0.7f);
  if (!writer->Write(views)) {
    std::printf("write failed\n");
    return 1;
  }
  std::printf("streaming\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}
