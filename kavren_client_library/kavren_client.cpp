#include "kavren_client.h"

#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <iostream>

namespace kavren {

TextureFormat fromTextureFormatString(const std::string& text) {
  return text == "gpu_handle" ? TextureFormat::GpuHandle : TextureFormat::Jpeg;
}

const std::map<SpatialEntitySaveLocation, const char*>& SaveLocationMap() {
  static const std::map<SpatialEntitySaveLocation, const char*> map = {{local, "Local"}};
  return map;
}

namespace convert {

Pose toPose(const XrPosef& pose) {
  Pose result;
  result.mutable_orientation()->set_x(pose.orientation.x);
  result.mutable_orientation()->set_y(pose.orientation.y);
  result.mutable_orientation()->set_z(pose.orientation.z);
  result.mutable_orientation()->set_w(pose.orientation.w);
  result.mutable_position()->set_x(pose.position.x);
  result.mutable_position()->set_y(pose.position.y);
  result.mutable_position()->set_z(pose.position.z);
  return result;
}

XrPosef toXrPosef(const Pose& pose) {
  return XrPosef{{pose.orientation().x(), pose.orientation().y(), pose.orientation().z(), pose.orientation().w()},
                 {pose.position().x(), pose.position().y(), pose.position().z()}};
}

SpatialAnchor::RoomLayout toRoomLayout(const RoomLayout& layout) {
  SpatialAnchor::RoomLayout result{layout.flooruuid().value(), layout.ceilinguuid().value(), {}};
  for (const Uuid& wall : layout.walluuids()) {
    result.wallUuids.push_back(wall.value());
  }
  return result;
}

SpatialAnchor::SpaceContainer toSpaceContainer(const SpaceContainer& container) {
  SpatialAnchor::SpaceContainer result;
  for (const Uuid& uuid : container.uuids()) {
    result.uuids.push_back(uuid.value());
  }
  return result;
}

SpatialAnchor::TriangleMesh toTriangleMesh(const TriangleMesh& mesh) {
  SpatialAnchor::TriangleMesh result;
  for (const Vector3& v : mesh.vertices()) {
    result.vertices.push_back(XrVector3f{v.x(), v.y(), v.z()});
  }
  result.indices.assign(mesh.indices().begin(), mesh.indices().end());
  return result;
}

std::vector<std::string> splitLabels(const std::string& labels) {
  std::vector<std::string> pieces;
  if (labels.empty()) {
    return pieces;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = labels.find(',', start);
    if (comma == std::string::npos) {
      if (start < labels.size()) {
        pieces.push_back(labels.substr(start));
      }
      break;
    }
    pieces.push_back(labels.substr(start, comma - start));
    start = comma + 1;
  }
  return pieces;
}

std::optional<SpatialAnchor::Component> toComponent(const SpatialEntityComponent& component) {
  SpatialAnchor::Component result;
  switch (component.componentType_case()) {
    case SpatialEntityComponent::kLocatable:
      result.type = XR_SPACE_COMPONENT_TYPE_LOCATABLE_QV;
      result.value = toXrPosef(component.locatable());
      break;
    case SpatialEntityComponent::kStorable: {
      result.type = XR_SPACE_COMPONENT_TYPE_STORABLE_QV;
      // A location without a text of its own is kept with an empty text.
      const auto& map = SaveLocationMap();
      auto found = map.find(component.storable());
      result.value = std::string(found != map.end() ? found->second : "");
      break;
    }
    case SpatialEntityComponent::kSharable:
      result.type = XR_SPACE_COMPONENT_TYPE_SHARABLE_QV;
      result.value = true;
      break;
    case SpatialEntityComponent::kBounded2D: {
      const Rect2D& rect = component.bounded2d();
      result.type = XR_SPACE_COMPONENT_TYPE_BOUNDED_2D_QV;
      result.value = XrRect2Df{{rect.offset().x(), rect.offset().y()}, {rect.extent().width(), rect.extent().height()}};
      break;
    }
    case SpatialEntityComponent::kBounded3D: {
      const Rect3D& rect = component.bounded3d();
      result.type = XR_SPACE_COMPONENT_TYPE_BOUNDED_3D_QV;
      XrRect3DfQV box{};
      box.offset = {rect.offset().x(), rect.offset().y(), rect.offset().z()};
      box.extent = {rect.extent().width(), rect.extent().height(), rect.extent().depth()};
      result.value = box;
      break;
    }
    case SpatialEntityComponent::kSemanticLabels:
      result.type = XR_SPACE_COMPONENT_TYPE_SEMANTIC_LABELS_QV;
      result.value = splitLabels(component.semanticlabels());
      break;
    case SpatialEntityComponent::kRoomLayout:
      result.type = XR_SPACE_COMPONENT_TYPE_ROOM_LAYOUT_QV;
      result.value = toRoomLayout(component.roomlayout());
      break;
    case SpatialEntityComponent::kSpaceContainer:
      result.type = XR_SPACE_COMPONENT_TYPE_SPACE_CONTAINER_QV;
      result.value = toSpaceContainer(component.spacecontainer());
      break;
    case SpatialEntityComponent::kTriangleMesh:
      result.type = XR_SPACE_COMPONENT_TYPE_TRIANGLE_MESH_VEXA;
      result.value = toTriangleMesh(component.trianglemesh());
      break;
    case SpatialEntityComponent::kDynamicObject:
      result.type = XR_SPACE_COMPONENT_TYPE_DYNAMIC_OBJECT_DATA_VEXA;
      result.value = SpatialAnchor::DynamicObject{component.dynamicobject().classtype() == Keyboard ? "keyboard" : "empty"};
      break;
    default:
      return std::nullopt;
  }
  return result;
}

}  // namespace convert

namespace {

std::shared_ptr<grpc::Channel> makeChannel(const std::string& target) {
  grpc::ChannelArguments arguments;
  // A connection of its own: the server tells clients apart by their connection.
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // The minimum reconnect backoff is left at gRPC's default: it is also the
  // time one connection attempt may take, and a busy server can take longer
  // than a tenth of a second to answer a new connection. A server that comes
  // up later is found by the connection after the failed one, which is made
  // over a new channel (beginConnectPassthrough), not by this back-off.
  arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  arguments.SetMaxReceiveMessageSize(kMaxReceiveMessageBytes);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), arguments);
}

// "UNAVAILABLE: failed to connect to all addresses", for log lines.
std::string describe(const grpc::Status& status) {
  const char* name = nullptr;
  switch (status.error_code()) {
    case grpc::StatusCode::CANCELLED: name = "CANCELLED"; break;
    case grpc::StatusCode::INVALID_ARGUMENT: name = "INVALID_ARGUMENT"; break;
    case grpc::StatusCode::DEADLINE_EXCEEDED: name = "DEADLINE_EXCEEDED"; break;
    case grpc::StatusCode::RESOURCE_EXHAUSTED: name = "RESOURCE_EXHAUSTED"; break;
    case grpc::StatusCode::UNAVAILABLE: name = "UNAVAILABLE"; break;
    case grpc::StatusCode::UNIMPLEMENTED: name = "UNIMPLEMENTED"; break;
    default: break;
  }
  std::string text = name != nullptr ? name : "status " + std::to_string(static_cast<int>(status.error_code()));
  if (!status.error_message().empty()) {
    text += ": " + status.error_message();
  }
  return text;
}

std::unique_ptr<grpc::ClientContext> unaryContext() {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + kCallDeadline);
  return context;
}

}  // namespace

struct Client::PendingConnect {
  // Destroyed last, once shut down and drained.
  grpc::CompletionQueue queue;
  std::unique_ptr<grpc::ClientContext> context;
  ConnectPassthroughResponse response;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<ConnectPassthroughResponse>> reader;

  // Waits for the call's one completion, then empties the queue.
  void drain() {
    void* tag = nullptr;
    bool ok = false;
    queue.Next(&tag, &ok);
    queue.Shutdown();
    while (queue.Next(&tag, &ok)) {
    }
  }
};

Client::Client(const std::string& target)
    : target_(target), channel_(makeChannel(target)), stub_(SyntheticEnvironment::NewStub(channel_)) {}

Client::~Client() {
  cancelConnectPassthrough();
  stopPassthrough();
  closeViews();
}

std::optional<Connection> Client::connectPassthrough(TextureConfig config) {
  beginConnectPassthrough(config);
  // The call's own deadline ends the wait; the margin only guards against a
  // completion that never comes.
  if (pollConnectPassthrough(std::chrono::system_clock::now() + kCallDeadline + std::chrono::seconds(5)) !=
      ConnectProgress::connected) {
    cancelConnectPassthrough();
    return std::nullopt;
  }
  return takeConnection();
}

void Client::beginConnectPassthrough(TextureConfig config) {
  cancelConnectPassthrough();
  connection_.reset();
  // A new channel only while no stream uses the old one: the receive
  // thread reads through the stub.
  if (channelStale_ || streamEnded_.load()) {
    if (!running_.load() && !receiveThread_.joinable()) {
      closeViews();
      channel_ = makeChannel(target_);
      stub_ = SyntheticEnvironment::NewStub(channel_);
      channelStale_ = false;
      streamEnded_ = false;
    }
  }
  ConnectPassthroughRequest request;
  request.set_datatype(config.format == TextureFormat::GpuHandle ? GpuHandleRGBA : JpgRGB);
  request.set_colormode(config.grayscale ? Grayscale : Color);
  request.mutable_resolution()->set_width(config.width);
  request.mutable_resolution()->set_height(config.height);
  connect_ = std::make_unique<PendingConnect>();
  connect_->context = unaryContext();
  connect_->reader = stub_->AsyncConnectPassthrough(connect_->context.get(), request, &connect_->queue);
  connect_->reader->Finish(&connect_->response, &connect_->status, connect_.get());
}

ConnectProgress Client::pollConnectPassthrough(std::chrono::system_clock::time_point deadline) {
  if (!connect_) {
    return ConnectProgress::failed;
  }
  void* tag = nullptr;
  bool ok = false;
  if (connect_->queue.AsyncNext(&tag, &ok, deadline) == grpc::CompletionQueue::TIMEOUT) {
    return ConnectProgress::pending;
  }
  // The call's one completion is taken: only the queue's shutdown is left.
  connect_->queue.Shutdown();
  while (connect_->queue.Next(&tag, &ok)) {
  }
  std::unique_ptr<PendingConnect> done = std::move(connect_);
  if (!done->status.ok()) {
    connectFailure_ = describe(done->status);
    channelStale_ = true;
    return ConnectProgress::failed;
  }
  connectFailure_.clear();
  const ConnectPassthroughResponse& response = done->response;
  SharedTextures textures;
  for (const TextureHandle& handle : response.lefteyetextures()) textures.leftEyeTextures.push_back(handle.value());
  for (const TextureHandle& handle : response.righteyetextures()) textures.rightEyeTextures.push_back(handle.value());
  for (const TextureHandle& handle : response.lefteyedepthtextures()) {
    textures.leftEyeDepthTextures.push_back(handle.value());
  }
  for (const TextureHandle& handle : response.righteyedepthtextures()) {
    textures.rightEyeDepthTextures.push_back(handle.value());
  }
  std::vector<XrPosef> starts;
  for (const Pose& pose : response.clientstartingpoints()) {
    starts.push_back(convert::toXrPosef(pose));
  }
  // The new state's eye-view stream: a stream left from an earlier
  // connection is bound to that connection's state, so it is replaced.
  openViews();
  connection_ = std::make_pair(std::move(textures), std::move(starts));
  return ConnectProgress::connected;
}

Connection Client::takeConnection() {
  Connection connection = connection_ ? std::move(*connection_) : Connection{};
  connection_.reset();
  return connection;
}

void Client::cancelConnectPassthrough() {
  if (!connect_) {
    return;
  }
  // After the cancel the call completes at once.
  connect_->context->TryCancel();
  connect_->drain();
  const bool answered = connect_->status.ok();
  connect_.reset();
  if (answered) {
    // The server answered before the cancel took: it holds a state for this
    // connection. Its eye-view stream, opened and closed as after any
    // connection its client leaves before streaming, lets it drop that state
    // now instead of at its start time-out.
    openViews();
    closeViews();
  }
  // The channel is kept: a later connection over it replaces whatever state
  // the server still holds for it.
}

namespace {
// Tags of the eye-view stream's operations; one is outstanding at a time.
void* const kViewsOperation = reinterpret_cast<void*>(1);
void* const kViewsFinish = reinterpret_cast<void*>(2);
}  // namespace

void Client::openViews() {
  closeViews();
  viewsContext_ = std::make_unique<grpc::ClientContext>();
  viewsQueue_ = std::make_unique<grpc::CompletionQueue>();
  // The start completes in the queue; the first write waits for it.
  viewsWriter_ = stub_->AsyncSendEyeViews(viewsContext_.get(), &viewsResponse_, viewsQueue_.get(), kViewsOperation);
  viewsOutstanding_ = true;
}

void Client::closeViews() {
  if (viewsWriter_) {
    // The stream is given up, not finished: after the cancel every
    // operation completes at once, and nothing waits for the server.
    viewsContext_->TryCancel();
    void* tag = nullptr;
    bool ok = false;
    if (viewsOutstanding_) {
      viewsQueue_->Next(&tag, &ok);
      viewsOutstanding_ = false;
    }
    grpc::Status status;
    viewsWriter_->Finish(&status, kViewsFinish);
    viewsQueue_->Next(&tag, &ok);
    viewsWriter_.reset();
  }
  if (viewsQueue_) {
    viewsQueue_->Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (viewsQueue_->Next(&tag, &ok)) {
    }
    viewsQueue_.reset();
  }
  viewsContext_.reset();
  viewsBroken_ = false;
}

bool Client::awaitViews(std::chrono::system_clock::time_point deadline) {
  if (!viewsOutstanding_) {
    return !viewsBroken_;
  }
  void* tag = nullptr;
  bool ok = false;
  switch (viewsQueue_->AsyncNext(&tag, &ok, deadline)) {
    case grpc::CompletionQueue::GOT_EVENT:
      viewsOutstanding_ = false;
      if (!ok) {
        viewsBroken_ = true;
      }
      break;
    case grpc::CompletionQueue::TIMEOUT:
      // The server takes nothing: the stream is cancelled, and its
      // outstanding operation is taken from the queue when it closes.
      viewsContext_->TryCancel();
      viewsBroken_ = true;
      break;
    case grpc::CompletionQueue::SHUTDOWN:
      viewsOutstanding_ = false;
      viewsBroken_ = true;
      break;
  }
  return !viewsBroken_;
}

bool Client::startPassthrough2(std::function<void(const Framebuffer&)> callback) {
  if (running_.load()) {
    return false;
  }
  // A stream that ended by itself left its thread to be joined here.
  if (receiveThread_.joinable()) {
    receiveThread_.join();
  }
  callback_ = std::move(callback);
  framesContext_ = std::make_unique<grpc::ClientContext>();
  // The connection's eye-view stream is kept: ending it before the frames
  // begin would make the server drop the state they are about to stream.
  if (!viewsWriter_ || viewsBroken_) {
    openViews();
  }
  running_.store(true);
  receiveThread_ = std::thread([this] { receiveFrames2(); });
  return true;
}

void Client::receiveFrames2() {
  std::unique_ptr<grpc::ClientReader<PassthroughFrame>> reader =
      stub_->StartPassthrough(framesContext_.get(), google::protobuf::Empty());
  PassthroughFrame frame;
  while (reader->Read(&frame)) {
    if (!running_.load()) {
      break;
    }
    const Framebuffer buffer{frame.timestamp(),          frame.frameindex(),         frame.lefteyebuffer(),
                             frame.righteyebuffer(),     frame.lefteyedepthbuffer(), frame.righteyedepthbuffer()};
    callback_(buffer);
  }
  // Ended by itself (a stop stores false itself first): the server went, or
  // dropped this client.
  if (running_.exchange(false)) {
    streamEnded_ = true;
  }
  framesContext_->TryCancel();
  reader->Finish();
}

bool Client::stopPassthrough() {
  // A stream that ended by itself was not running any more: its thread is
  // joined all the same, but the answer is false.
  const bool wasRunning = running_.exchange(false);
  if (!receiveThread_.joinable()) {
    return false;
  }
  framesContext_->TryCancel();
  receiveThread_.join();
  callback_ = nullptr;
  return wasRunning;
}

bool Client::isPassthroughRunning() { return running_.load(); }

bool Client::sendViews(const std::vector<XrView>& views) {
  UpdateEyeViewRequest request;
  auto fill = [](View* out, const XrView& view) {
    *out->mutable_pose() = convert::toPose(view.pose);
    out->mutable_fov()->set_angleleft(view.fov.angleLeft);
    out->mutable_fov()->set_angleright(view.fov.angleRight);
    out->mutable_fov()->set_angleup(view.fov.angleUp);
    out->mutable_fov()->set_angledown(view.fov.angleDown);
  };
  if (!views.empty()) {
    fill(request.mutable_lefteyeview(), views[0]);
  }
  if (views.size() >= 2) {
    fill(request.mutable_righteyeview(), views[1]);
  }
  if (!viewsWriter_) {
    return false;
  }
  const auto deadline = std::chrono::system_clock::now() + kViewsWriteDeadline;
  if (!awaitViews(deadline)) {
    return false;
  }
  viewsWriter_->Write(request, kViewsOperation);
  viewsOutstanding_ = true;
  return awaitViews(deadline);
}

std::optional<std::vector<SpatialAnchor>> Client::getSpatialAnchors() {
  std::unique_ptr<grpc::ClientContext> context = unaryContext();
  GetSpatialEntitiesResponse response;
  const grpc::Status status = stub_->GetSpatialEntities(context.get(), google::protobuf::Empty(), &response);
  if (!status.ok()) {
    std::cout << "RPC failed: " << status.error_message() << ", " << status.error_details() << std::endl;
    return std::nullopt;
  }
  std::vector<SpatialAnchor> anchors;
  for (const SpatialEntity& entity : response.spatialentities()) {
    SpatialAnchor anchor;
    anchor.uuid = entity.uuid().value();
    for (const SpatialEntityComponent& component : entity.components()) {
      if (std::optional<SpatialAnchor::Component> converted = convert::toComponent(component)) {
        anchor.components.push_back(std::move(*converted));
      } else {
        std::cout << "Not handling type " << static_cast<int>(component.componentType_case()) << std::endl;
      }
    }
    anchors.push_back(std::move(anchor));
  }
  return anchors;
}

}  // namespace kavren
