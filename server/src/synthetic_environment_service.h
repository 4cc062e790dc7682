#pragma once

// The server's implementation of kavren.SyntheticEnvironment: the scene's
// spatial entities, and one passthrough state per client (told apart by the
// peer address gRPC reports for a call).
#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "passthrough_graphics.h"
#include "protocol/synthetic_environment.grpc.pb.h"

namespace ambrel {

// Largest passthrough eye image side the server renders; larger requests are
// refused with INVALID_ARGUMENT.
inline constexpr std::uint32_t kMaxPassthroughResolution = 4096;

class SyntheticEnvironmentServiceImpl final : public kavren::SyntheticEnvironment::Service {
 public:
  // Takes the scene answer read from the scene file; brings the GPU up, builds
  // the renderer's entity list and, when `convertedFilePath` is given, writes
  // the answer there as JSON.
  SyntheticEnvironmentServiceImpl(kavren::GetSpatialEntitiesResponse scene,
                                  std::optional<std::string> convertedFilePath,
                                  std::unique_ptr<IPassthroughGraphics> graphics);
  ~SyntheticEnvironmentServiceImpl() override;

  grpc::Status SendEyeViews(grpc::ServerContext* context, grpc::ServerReader<kavren::UpdateEyeViewRequest>* reader,
                            google::protobuf::Empty* reply) override;
  grpc::Status GetSpatialEntities(grpc::ServerContext* context, const google::protobuf::Empty* request,
                                  kavren::GetSpatialEntitiesResponse* reply) override;
  grpc::Status ConnectPassthrough(grpc::ServerContext* context, const kavren::ConnectPassthroughRequest* request,
                                  kavren::ConnectPassthroughResponse* reply) override;
  grpc::Status StartPassthrough(grpc::ServerContext* context, const google::protobuf::Empty* request,
                                grpc::ServerWriter<kavren::PassthroughFrame>* writer) override;

 private:
  // Under serviceMutex.
  bool initializeVulkan();

  std::mutex serviceMutex;
  kavren::GetSpatialEntitiesResponse sceneResponse;
  std::unique_ptr<IPassthroughGraphics> graphics;
  bool vulkanInitialized = false;
  std::unordered_map<std::uint64_t, std::shared_ptr<IClientState>> clientStates;
};

}  // namespace ambrel
