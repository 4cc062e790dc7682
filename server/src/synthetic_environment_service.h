#pragma once

// The server's implementation of kavren.SyntheticEnvironment: the scene's
// spatial entities, and one passthrough state per client (told apart by the
// peer address gRPC reports for a call).
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "passthrough_graphics.h"
#include "protocol/synthetic_environment.grpc.pb.h"

namespace ambrel {

// Largest passthrough eye image side the server renders; larger requests are
// refused with INVALID_ARGUMENT.
inline constexpr std::uint32_t kMaxPassthroughResolution = 4096;

// SendEyeViews is served through the callback interface: a stream that waits
// for its client's ConnectPassthrough holds an entry in one timer thread's
// list, not a server thread.
class SyntheticEnvironmentServiceImpl final
    : public kavren::SyntheticEnvironment::WithCallbackMethod_SendEyeViews<kavren::SyntheticEnvironment::Service> {
 public:
  // Takes the scene answer read from the scene file; brings the GPU up, builds
  // the renderer's entity list and, when `convertedFilePath` is given, writes
  // the answer there as JSON.
  SyntheticEnvironmentServiceImpl(kavren::GetSpatialEntitiesResponse scene,
                                  std::optional<std::string> convertedFilePath,
                                  std::unique_ptr<IPassthroughGraphics> graphics);
  ~SyntheticEnvironmentServiceImpl() override;

  grpc::ServerReadReactor<kavren::UpdateEyeViewRequest>* SendEyeViews(grpc::CallbackServerContext* context,
                                                                      google::protobuf::Empty* reply) override;
  grpc::Status GetSpatialEntities(grpc::ServerContext* context, const google::protobuf::Empty* request,
                                  kavren::GetSpatialEntitiesResponse* reply) override;
  grpc::Status ConnectPassthrough(grpc::ServerContext* context, const kavren::ConnectPassthroughRequest* request,
                                  kavren::ConnectPassthroughResponse* reply) override;
  grpc::Status StartPassthrough(grpc::ServerContext* context, const google::protobuf::Empty* request,
                                grpc::ServerWriter<kavren::PassthroughFrame>* writer) override;

 private:
  class EyeViewsReader;

  // Wake-ups of the eye-view streams that wait, all on one thread (started on
  // first use, stopped with the service).
  class EyeViewWaits {
   public:
    ~EyeViewWaits();
    void schedule(EyeViewsReader* reader, std::chrono::steady_clock::time_point when);
    // Removes the reader's pending wake-up; false when it had none.
    bool cancel(EyeViewsReader* reader);
    // Ends the thread; wake-ups still pending are dropped.
    void stop();

   private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<std::chrono::steady_clock::time_point, EyeViewsReader*> due_;
    bool stopping_ = false;
    std::thread thread_;
  };

  // The client's passthrough state, or null.
  std::shared_ptr<IClientState> findClientState(std::uint64_t key);

  // Under serviceMutex.
  bool initializeVulkan();

  std::mutex serviceMutex;
  kavren::GetSpatialEntitiesResponse sceneResponse;
  std::unique_ptr<IPassthroughGraphics> graphics;
  bool vulkanInitialized = false;
  std::unordered_map<std::uint64_t, std::shared_ptr<IClientState>> clientStates;
  EyeViewWaits eyeViewWaits;
};

}  // namespace ambrel
