#pragma once

// The runtime's connection to the environment server: passthrough set-up,
// the frame stream on a receive thread, the eye-view stream, and the scene's
// spatial entities as runtime records.
#include <openxr/tessaly_openxr.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/synthetic_environment.grpc.pb.h"

namespace kavren {

enum class TextureFormat : std::uint8_t { Jpeg = 0, GpuHandle = 1 };

// "gpu_handle" is GpuHandle; every other text is Jpeg.
TextureFormat fromTextureFormatString(const std::string& text);

struct TextureConfig {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  TextureFormat format = TextureFormat::Jpeg;
  bool grayscale = false;
};

// Shared-surface ids announced by the server, per list.
struct SharedTextures {
  std::vector<std::uint64_t> leftEyeTextures;
  std::vector<std::uint64_t> rightEyeTextures;
  std::vector<std::uint64_t> leftEyeDepthTextures;
  std::vector<std::uint64_t> rightEyeDepthTextures;
};

// One received frame; its buffers are valid only while the callback runs.
struct Framebuffer {
  std::uint64_t timestamp;
  std::uint64_t frameIndex;
  const std::string& leftEyeBuffer;
  const std::string& rightEyeBuffer;
  const std::string& leftEyeDepthBuffer;
  const std::string& rightEyeDepthBuffer;
};

struct SpatialAnchor {
  struct TriangleMesh {
    std::vector<XrVector3f> vertices;
    std::vector<std::uint32_t> indices;
  };
  struct RoomLayout {
    std::string floorUuid;
    std::string ceilingUuid;
    std::vector<std::string> wallUuids;
  };
  struct DynamicObject {
    std::string classType;
  };
  struct SpaceContainer {
    std::vector<std::string> uuids;
  };
  struct Component {
    std::int32_t type = 0;  // an XrSpaceComponentTypeQV value
    std::variant<XrPosef, std::vector<std::string>, bool, XrRect2Df, XrRect3DfQV, TriangleMesh, RoomLayout,
                 DynamicObject, SpaceContainer, std::string>
        value;
  };
  std::string uuid;
  std::vector<Component> components;
};

// The text of each save location.
const std::map<SpatialEntitySaveLocation, const char*>& SaveLocationMap();

namespace convert {
Pose toPose(const XrPosef& pose);
XrPosef toXrPosef(const Pose& pose);
SpatialAnchor::RoomLayout toRoomLayout(const RoomLayout& layout);
SpatialAnchor::SpaceContainer toSpaceContainer(const SpaceContainer& container);
SpatialAnchor::TriangleMesh toTriangleMesh(const TriangleMesh& mesh);
// The label text split at commas; no empty last piece, none for an empty text.
std::vector<std::string> splitLabels(const std::string& labels);
// One component as the runtime keeps it; empty for a component of no kind.
std::optional<SpatialAnchor::Component> toComponent(const SpatialEntityComponent& component);
}  // namespace convert

// How long a single call to the server may take.
inline constexpr std::chrono::seconds kCallDeadline{5};
// How long one eye-view write may wait for the server to take it: the
// writer holds its caller's frame, so a server that stopped reading costs
// one such wait, after which the eye-view stream is given up.
inline constexpr std::chrono::milliseconds kViewsWriteDeadline{500};
// Largest frame message taken from the server: two 4096 x 4096 JPEG images.
inline constexpr int kMaxReceiveMessageBytes = 64 * 1024 * 1024;

// What the server answers a ConnectPassthrough with: the shared-surface ids
// and the starting points.
using Connection = std::pair<SharedTextures, std::vector<XrPosef>>;

// Where a connection begun with beginConnectPassthrough stands.
enum class ConnectProgress { pending, connected, failed };

class Client {
 public:
  // A channel of its own to `target` ("host:port"); no call is made here.
  explicit Client(const std::string& target);
  virtual ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Makes this client's state on the server and opens a fresh eye-view
  // stream bound to it: the server drops a state whose eye-view stream ends
  // before its frames ever streamed, so a client that goes (or connects
  // again) before it starts leaves nothing behind. Waits for the answer (at
  // most kCallDeadline).
  virtual std::optional<Connection> connectPassthrough(TextureConfig config);
  // The same call without waiting for its answer, for callers that must not
  // be held by a slow server: pollConnectPassthrough takes the answer when
  // it has come. A connection begun before and not yet answered is given up.
  // A connection that follows a failed one, or a frame stream that ended by
  // itself, is made over a new channel: the old channel's reconnect back-off
  // would keep a restarted server unseen for seconds.
  virtual void beginConnectPassthrough(TextureConfig config);
  // Waits at most until `deadline` for the begun connection's answer: pending
  // while it has not come; connected (takeConnection then gives the answer,
  // and the eye-view stream is open) or failed (connectFailure says why)
  // once it has. Failed when none was begun.
  virtual ConnectProgress pollConnectPassthrough(std::chrono::system_clock::time_point deadline);
  // Whether a begun connection waits for its answer.
  bool connectPending() const { return connect_ != nullptr; }
  // Gives up the connection in flight, if any, without waiting for the server.
  void cancelConnectPassthrough();
  // The answer of the connection pollConnectPassthrough reported connected.
  Connection takeConnection();
  // The status of the last connection that failed ("UNAVAILABLE: ..."); empty
  // once one succeeded.
  const std::string& connectFailure() const { return connectFailure_; }
  // Starts receiving frames into `callback` on a thread of its own, opening
  // the eye-view stream first when no usable one is open. False while a
  // stream runs.
  virtual bool startPassthrough2(std::function<void(const Framebuffer&)> callback);
  // Ends the frame stream and joins the receive thread; false when none
  // was running (never started, stopped, or ended by the server).
  virtual bool stopPassthrough();
  // True while the frame stream runs: from start until stop, or until the
  // stream ends by itself.
  virtual bool isPassthroughRunning();
  // Writes one eye-view message; false when there is no open eye-view
  // stream, or the write failed or did not finish within kViewsWriteDeadline
  // (the stream is then given up until the next connection or start).
  virtual bool sendViews(const std::vector<XrView>& views);
  virtual std::optional<std::vector<SpatialAnchor>> getSpatialAnchors();

 private:
  // One ConnectPassthrough in flight on a completion queue of its own.
  struct PendingConnect;

  void receiveFrames2();
  void openViews();
  void closeViews();
  // Waits, at most until `deadline`, for the eye-view stream's outstanding
  // operation (its start or its last write); false when it failed or timed
  // out, which gives the stream up.
  bool awaitViews(std::chrono::system_clock::time_point deadline);

  std::function<void(const Framebuffer&)> callback_;
  std::thread receiveThread_;
  std::atomic<bool> running_{false};
  // Set by the receive thread when the stream ended without a stop.
  std::atomic<bool> streamEnded_{false};
  const std::string target_;
  // The next connection is made over a new channel (see beginConnectPassthrough).
  bool channelStale_ = false;
  std::unique_ptr<PendingConnect> connect_;
  std::optional<Connection> connection_;
  std::string connectFailure_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<SyntheticEnvironment::Stub> stub_;
  std::unique_ptr<grpc::ClientContext> framesContext_;
  std::unique_ptr<grpc::ClientContext> viewsContext_;
  google::protobuf::Empty viewsResponse_;
  // The eye-view stream is written through the asynchronous writer, so that
  // each write can be given a deadline of its own.
  std::unique_ptr<grpc::CompletionQueue> viewsQueue_;
  std::unique_ptr<grpc::ClientAsyncWriter<UpdateEyeViewRequest>> viewsWriter_;
  // An operation (the stream's start or a write) whose completion has not
  // been taken from the queue yet.
  bool viewsOutstanding_ = false;
  bool viewsBroken_ = false;
};

}  // namespace kavren
