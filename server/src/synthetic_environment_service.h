#pragma once

// The server's implementation of kavren.SyntheticEnvironment: the scene's
// spatial entities, and one passthrough state per client (told apart by the
// peer address gRPC reports for a call).
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "passthrough_graphics.h"
#include "protocol/synthetic_environment.grpc.pb.h"

namespace ambrel {

// Largest passthrough eye image side the server renders; larger requests are
// refused with INVALID_ARGUMENT.
inline constexpr std::uint32_t kMaxPassthroughResolution = 4096;

// A client state that no frame stream has taken this long after its
// ConnectPassthrough is dropped with its GPU resources. The runtime opens its
// frame stream right after connecting, on the same channel; a state still
// waiting by then belongs to a client that went away.
inline constexpr std::chrono::milliseconds kClientStartTimeout = std::chrono::seconds(5);

// Most client states the server holds at once for clients that are there:
// states waiting for their frame stream, and states a frame stream whose
// client has not cancelled draws with (those only running streams still
// hold included). Each holds its eye and depth images, staging buffers,
// renderer and, in GpuHandleRGBA mode, four shared surfaces: about 90 MB at
// 1680 x 1760 once drawn. A ConnectPassthrough beyond it is refused with
// RESOURCE_EXHAUSTED.
inline constexpr std::size_t kMaxClientStates = 16;

// Most states of clients that have gone the server keeps at once: a frame
// stream whose client cancelled finishes the step it is in (a draw waits for
// the GPU, seconds on a loaded one) before its state goes. A
// ConnectPassthrough that finds this many waits, at most
// kGoneClientStatesWait, for one of them to go, so that a client that makes
// its state anew quickly is slowed to the pace the server releases them at
// instead of piling up memory; it is refused with RESOURCE_EXHAUSTED only
// when none went.
inline constexpr std::size_t kMaxGoneClientStates = kMaxClientStates / 2;
inline constexpr std::chrono::milliseconds kGoneClientStatesWait = std::chrono::seconds(3);

// SendEyeViews is served through the callback interface: a stream that waits
// for its client's ConnectPassthrough holds an entry in one timer thread's
// list, not a server thread.
class SyntheticEnvironmentServiceImpl final
    : public kavren::SyntheticEnvironment::WithCallbackMethod_SendEyeViews<kavren::SyntheticEnvironment::Service> {
 public:
  // Takes the scene answer read from the scene file; brings the GPU up, builds
  // the renderer's entity list and, when `convertedFilePath` is given, writes
  // the answer there as JSON. `clientStartTimeout` is how long a connected
  // client state waits for its frame stream, `goneClientStatesWait` how long
  // a connection waits for the states of gone clients (both shorter in tests).
  SyntheticEnvironmentServiceImpl(kavren::GetSpatialEntitiesResponse scene,
                                  std::optional<std::string> convertedFilePath,
                                  std::unique_ptr<IPassthroughGraphics> graphics,
                                  std::chrono::milliseconds clientStartTimeout = kClientStartTimeout,
                                  std::chrono::milliseconds goneClientStatesWait = kGoneClientStatesWait);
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

  // Timed wake-ups, all run on one thread (started on first use, stopped with
  // the service): the pauses of eye-view streams that wait for their client's
  // ConnectPassthrough, and the start time-outs of client states.
  class Timer {
   public:
    ~Timer();
    // Runs `callback` on the timer's thread once `when` has come; `owner`
    // names the wake-up for cancel.
    void schedule(const void* owner, std::chrono::steady_clock::time_point when, std::function<void()> callback);
    // Removes a pending wake-up of `owner`; false when it had none.
    bool cancel(const void* owner);
    // Ends the thread; wake-ups still pending are dropped.
    void stop();

   private:
    struct Wakeup {
      const void* owner;
      std::function<void()> callback;
    };
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<std::chrono::steady_clock::time_point, Wakeup> due_;
    bool stopping_ = false;
    std::thread thread_;
  };

  // A connected client's entry in the table.
  struct ClientEntry {
    std::shared_ptr<IClientState> state;
    std::string peer;
    // Dropped at this time unless a frame stream has taken it by then.
    std::chrono::steady_clock::time_point startBy;
    bool streaming = false;
  };

  // A running frame stream: its call, and the state it draws with.
  struct FrameStream {
    const grpc::ServerContext* context;
    std::shared_ptr<IClientState> state;
  };

  // The client's passthrough state, or null.
  std::shared_ptr<IClientState> findClientState(std::uint64_t key);

  // A state made and maybe not yet destroyed; its address tells it apart
  // while it lives.
  struct LiveState {
    std::weak_ptr<IClientState> state;
    const IClientState* address;
  };

  // Under serviceMutex: the states of clients that are there (see
  // kMaxClientStates). A stream whose client cancelled no longer counts,
  // whatever step of its frame it is still in.
  std::unordered_set<const IClientState*> presentClientStates() const;

  // Under serviceMutex: removes the entries whose start time-out has passed
  // without a frame stream, and gives their states to the caller, who
  // releases them (and with them their GPU resources).
  std::vector<std::shared_ptr<IClientState>> takeUnstartedClientStates();
  // The timer's wake-up at a state's start time-out.
  void dropUnstartedClientStates();
  // The client's eye-view stream has ended: when `state` is still the key's
  // entry and no frame stream has taken it, the client has gone before it
  // streamed, and the state goes now instead of at its time-out.
  void dropClientStateLeftUnstarted(std::uint64_t key, const std::shared_ptr<IClientState>& state);

  // Under serviceMutex.
  bool initializeVulkan();

  std::mutex serviceMutex;
  kavren::GetSpatialEntitiesResponse sceneResponse;
  std::unique_ptr<IPassthroughGraphics> graphics;
  bool vulkanInitialized = false;
  const std::chrono::milliseconds clientStartTimeout;
  const std::chrono::milliseconds goneClientStatesWait;
  std::unordered_map<std::uint64_t, ClientEntry> clientStates;
  // Every running frame stream.
  std::list<FrameStream> frameStreams;
  // Every state made and not yet destroyed, in the table, held by a running
  // stream after its client connected again, or by a stream finishing its
  // step after its client went.
  std::vector<LiveState> liveClientStates;
  Timer timer;
};

}  // namespace ambrel
