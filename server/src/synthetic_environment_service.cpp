#include "synthetic_environment_service.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define AMBREL_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define AMBREL_THREAD_SANITIZER 1
#endif
#ifdef AMBREL_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

#include "ambrel_log.h"
#include "jpeg_encoder.h"
#include "scene_reader.h"

namespace ambrel {

namespace {

// SendEyeViews waits this long, this many times, for the client's ConnectPassthrough.
constexpr auto kEyeViewLookupPause = std::chrono::milliseconds(200);
constexpr int kEyeViewLookupPauses = 20;

// How often a connection that waits for the states of gone clients looks again.
constexpr auto kGoneClientStatesPoll = std::chrono::milliseconds(20);

// Pause after each written frame, with the frame lock held.
constexpr auto kFramePause = std::chrono::milliseconds(10);

// All calls of one client channel share its peer text ("ipv4:127.0.0.1:41234").
std::uint64_t clientKey(const grpc::ServerContextBase& context) { return std::hash<std::string>{}(context.peer()); }

std::uint64_t steadyNanoseconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::string eyeJpeg(IClientState& state, EyeIndex eye) {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels = state.getEyePixelData(eye, &width, &height);
  return compressRGBAPixelsToJpeg(pixels, width, height);
}

// The frame message for the state's data type, drawn already; the timestamp
// is set by the caller. Nothing when the client cancelled between two of its
// steps (each eye's read-back and encoding): a client that went costs no
// more work than the step it was in.
std::optional<kavren::PassthroughFrame> buildFrame(IClientState& state, const grpc::ServerContext& context) {
  kavren::PassthroughFrame frame;
  switch (state.dataType()) {
    case kavren::JpgRGB:
      frame.set_lefteyebuffer(eyeJpeg(state, EyeIndex::left));
      if (context.IsCancelled()) {
        return std::nullopt;
      }
      frame.set_righteyebuffer(eyeJpeg(state, EyeIndex::right));
      break;
    case kavren::GpuHandleRGBA: {
      // Every list holds one surface: the new image is always at index 0.
      const std::string index(1, '\0');
      frame.set_lefteyebuffer(index);
      frame.set_righteyebuffer(index);
      frame.set_lefteyedepthbuffer(index);
      frame.set_righteyedepthbuffer(index);
      break;
    }
    default:
      break;
  }
  return frame;
}

// Happens-before marks for a thread checker, where the order of two threads
// is kept by a library it cannot see into; nothing in other builds.
void threadCheckerAcquire([[maybe_unused]] void* address) {
#ifdef AMBREL_THREAD_SANITIZER
  __tsan_acquire(address);
#endif
}

void threadCheckerRelease([[maybe_unused]] void* address) {
#ifdef AMBREL_THREAD_SANITIZER
  __tsan_release(address);
#endif
}

}  // namespace

SyntheticEnvironmentServiceImpl::SyntheticEnvironmentServiceImpl(kavren::GetSpatialEntitiesResponse scene,
                                                                 std::optional<std::string> convertedFilePath,
                                                                 std::unique_ptr<IPassthroughGraphics> graphicsImpl,
                                                                 std::chrono::milliseconds startTimeout,
                                                                 std::chrono::milliseconds goneStatesWait)
    : graphics(std::move(graphicsImpl)), clientStartTimeout(startTimeout), goneClientStatesWait(goneStatesWait) {
  std::lock_guard lock(serviceMutex);
  sceneResponse.Swap(&scene);
  // A GPU that does not come up leaves the server serving entities; passthrough
  // is retried on each ConnectPassthrough.
  initializeVulkan();
  graphics->loadResponseIntoSpatialEntities(sceneResponse);
  if (convertedFilePath) {
    if (writeConvertedSceneFile(sceneResponse, *convertedFilePath)) {
      AMBREL_LOG_INFO("Successfully created json file {}", *convertedFilePath);
    } else {
      AMBREL_LOG_WARNING("Could not create json file {}", *convertedFilePath);
    }
  }
}

SyntheticEnvironmentServiceImpl::~SyntheticEnvironmentServiceImpl() {
  // The timer thread goes first: nothing it wakes may look at the table below.
  timer.stop();
  // Client states go before the GPU side they were made from.
  clientStates.clear();
  graphics.reset();
}

bool SyntheticEnvironmentServiceImpl::initializeVulkan() {
  if (!vulkanInitialized) {
    vulkanInitialized = graphics->initializeVulkan();
  }
  return vulkanInitialized;
}

grpc::Status SyntheticEnvironmentServiceImpl::GetSpatialEntities(grpc::ServerContext* context,
                                                                 const google::protobuf::Empty*,
                                                                 kavren::GetSpatialEntitiesResponse* reply) {
  std::lock_guard lock(serviceMutex);
  AMBREL_LOG_INFO("Served spatial entities to client {}", context->peer());
  reply->CopyFrom(sceneResponse);
  return grpc::Status::OK;
}

grpc::Status SyntheticEnvironmentServiceImpl::ConnectPassthrough(grpc::ServerContext* context,
                                                                 const kavren::ConnectPassthroughRequest* request,
                                                                 kavren::ConnectPassthroughResponse* reply) {
  const std::string peer = context->peer();
  const std::uint32_t width = request->resolution().width();
  const std::uint32_t height = request->resolution().height();
  if (width > kMaxPassthroughResolution || height > kMaxPassthroughResolution) {
    AMBREL_LOG_ERROR("Client {} requested resolution {} x {}, above the maximum of {} x {}", peer, width, height,
                     kMaxPassthroughResolution, kMaxPassthroughResolution);
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        fmt::format("Resolution {} x {} is above the maximum of {} x {}", width, height,
                                    kMaxPassthroughResolution, kMaxPassthroughResolution));
  }

  // States this call lets go of (the caller's replaced one, those whose
  // start time-out has passed, a half-made one) are released outside the
  // service lock: their destructors tear down GPU resources and give memory
  // back. Declared before the lock, they go after it at the latest.
  std::vector<std::shared_ptr<IClientState>> released;
  std::unique_lock lock(serviceMutex);
  if (!initializeVulkan()) {
    AMBREL_LOG_ERROR("Failed to setup graphics resources");
    return grpc::Status::CANCELLED;
  }

  const std::uint64_t key = clientKey(*context);
  if (auto old = clientStates.find(key); old != clientStates.end()) {
    AMBREL_LOG_WARNING("Client {} already connected to passthrough, destroying old state", peer);
    // A stream that still holds the old state keeps it until that stream ends.
    released.push_back(std::move(old->second.state));
    clientStates.erase(old);
  }

  const auto waitUntil = std::chrono::steady_clock::now() + goneClientStatesWait;
  for (;;) {
    // States whose time-out has passed go now, even when the timer is late,
    // so that they do not count against the bounds.
    for (std::shared_ptr<IClientState>& state : takeUnstartedClientStates()) {
      released.push_back(std::move(state));
    }
    std::erase_if(liveClientStates, [](const LiveState& live) { return live.state.expired(); });
    const std::unordered_set<const IClientState*> present = presentClientStates();
    if (present.size() >= kMaxClientStates) {
      AMBREL_LOG_WARNING("Client {} refused: the server already holds {} passthrough client states, its maximum",
                         peer, present.size());
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                          fmt::format("Too many passthrough clients: at most {} at a time", kMaxClientStates));
    }
    // The states this call releases are still alive (it holds them); they
    // are not counted among the gone clients' states.
    const std::size_t gone = static_cast<std::size_t>(
        std::count_if(liveClientStates.begin(), liveClientStates.end(), [&](const LiveState& live) {
          return present.count(live.address) == 0 &&
                 std::none_of(released.begin(), released.end(),
                              [&](const std::shared_ptr<IClientState>& state) { return state.get() == live.address; });
        }));
    if (gone < kMaxGoneClientStates) {
      break;
    }
    if (std::chrono::steady_clock::now() >= waitUntil) {
      AMBREL_LOG_WARNING("Client {} refused: the server still releases the passthrough client states of {} clients "
                         "that have gone",
                         peer, gone);
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                          fmt::format("Too many passthrough clients: at most {} at a time", kMaxClientStates));
    }
    lock.unlock();
    released.clear();
    std::this_thread::sleep_for(kGoneClientStatesPoll);
    lock.lock();
  }
  // Another connection of the same channel may have made its state while
  // this one waited: this one replaces it, as any later connection does.
  if (auto old = clientStates.find(key); old != clientStates.end()) {
    AMBREL_LOG_WARNING("Client {} already connected to passthrough, destroying old state", peer);
    released.push_back(std::move(old->second.state));
    clientStates.erase(old);
  }

  AMBREL_LOG_INFO("Client {} requesting: \n\tResolution: {} x {}\n\tColor Mode: {}\n\tData Type: {}", peer, width,
                  height, static_cast<int>(request->colormode()), static_cast<int>(request->datatype()));
  std::shared_ptr<IClientState> state = graphics->createClientState(peer, *request);
  if (!state || !state->setupGraphicsResources()) {
    // A half-made state is not kept: a later StartPassthrough finds no state
    // and is refused instead of drawing without images.
    AMBREL_LOG_ERROR("Failed to setup graphics resources for client {}", peer);
    released.push_back(std::move(state));
    return grpc::Status::CANCELLED;
  }
  // A client that gave up its connection meanwhile never learns of this
  // state: it is not kept.
  if (context->IsCancelled()) {
    AMBREL_LOG_INFO("Client {} cancelled its connection, dropping its state", peer);
    released.push_back(std::move(state));
    return grpc::Status::CANCELLED;
  }
  const auto startBy = std::chrono::steady_clock::now() + clientStartTimeout;
  clientStates[key] = ClientEntry{state, peer, startBy};
  liveClientStates.push_back(LiveState{state, state.get()});
  timer.schedule(this, startBy, [this] { dropUnstartedClientStates(); });

  if (std::optional<std::array<std::uint32_t, 4>> surfaces = state->sharedSurfaceIds()) {
    reply->add_lefteyetextures()->set_value((*surfaces)[0]);
    reply->add_righteyetextures()->set_value((*surfaces)[1]);
    reply->add_lefteyedepthtextures()->set_value((*surfaces)[2]);
    reply->add_righteyedepthtextures()->set_value((*surfaces)[3]);
  }
  AMBREL_LOG_INFO("Client {} connected to passthrough", peer);
  return grpc::Status::OK;
}

grpc::Status SyntheticEnvironmentServiceImpl::StartPassthrough(grpc::ServerContext* context,
                                                               const google::protobuf::Empty*,
                                                               grpc::ServerWriter<kavren::PassthroughFrame>* writer) {
  const std::uint64_t key = clientKey(*context);
  // A client that went before its stream reached the server (it cancelled
  // the call, then closed its eye-view stream, which dropped its state) is
  // not served, and its call is no protocol error.
  if (context->IsCancelled()) {
    return grpc::Status::CANCELLED;
  }
  std::shared_ptr<IClientState> state;
  std::list<FrameStream>::iterator stream;
  {
    std::lock_guard lock(serviceMutex);
    if (!vulkanInitialized) {
      AMBREL_LOG_ERROR("Graphics resources not initialzed successfully");
      return grpc::Status::CANCELLED;
    }
    auto found = clientStates.find(key);
    if (found == clientStates.end()) {
      AMBREL_LOG_ERROR("Client {} called StartPassthrough before ConnectPassthrough", context->peer());
      return grpc::Status::CANCELLED;
    }
    // From now on the state is drawn with: its start time-out no longer applies.
    found->second.streaming = true;
    state = found->second.state;
    stream = frameStreams.insert(frameStreams.end(), FrameStream{context, state});
  }

  // The client's cancellation is looked for between the frame's steps: a
  // client that went is drawn for no further step than the one it was in.
  std::uint64_t frameCounter = 0;
  while (!context->IsCancelled()) {
    std::lock_guard frameLock(state->frameMutex);
    if (context->IsCancelled()) {
      break;
    }
    state->draw(&frameCounter);
    if (context->IsCancelled()) {
      break;
    }
    std::optional<kavren::PassthroughFrame> frame = buildFrame(*state, *context);
    if (!frame || context->IsCancelled()) {
      break;
    }
    frame->set_timestamp(steadyNanoseconds());
    // A client that went away is noticed by the cancellation test of the next pass.
    writer->Write(*frame);
    ++frameCounter;
    std::this_thread::sleep_for(kFramePause);
  }

  {
    std::lock_guard lock(serviceMutex);
    frameStreams.erase(stream);
    // Only this stream's own state is dropped: a client that connected again
    // while this stream was winding down keeps its new state.
    auto found = clientStates.find(key);
    if (found != clientStates.end() && found->second.state == state) {
      clientStates.erase(found);
    }
  }
  return grpc::Status::OK;
}

std::unordered_set<const IClientState*> SyntheticEnvironmentServiceImpl::presentClientStates() const {
  std::unordered_set<const IClientState*> present;
  for (const auto& [key, entry] : clientStates) {
    if (!entry.streaming) {
      present.insert(entry.state.get());
    }
  }
  for (const FrameStream& stream : frameStreams) {
    if (!stream.context->IsCancelled()) {
      present.insert(stream.state.get());
    }
  }
  return present;
}

std::shared_ptr<IClientState> SyntheticEnvironmentServiceImpl::findClientState(std::uint64_t key) {
  std::lock_guard lock(serviceMutex);
  auto found = clientStates.find(key);
  return found != clientStates.end() ? found->second.state : nullptr;
}

std::vector<std::shared_ptr<IClientState>> SyntheticEnvironmentServiceImpl::takeUnstartedClientStates() {
  std::vector<std::shared_ptr<IClientState>> taken;
  const auto now = std::chrono::steady_clock::now();
  for (auto entry = clientStates.begin(); entry != clientStates.end();) {
    if (entry->second.streaming || entry->second.startBy > now) {
      ++entry;
      continue;
    }
    AMBREL_LOG_INFO("Client {} did not start passthrough within {} ms of connecting, dropping its state",
                    entry->second.peer, clientStartTimeout.count());
    taken.push_back(std::move(entry->second.state));
    entry = clientStates.erase(entry);
  }
  return taken;
}

void SyntheticEnvironmentServiceImpl::dropUnstartedClientStates() {
  std::vector<std::shared_ptr<IClientState>> dropped;
  {
    std::lock_guard lock(serviceMutex);
    dropped = takeUnstartedClientStates();
  }
  // The states, and their GPU resources, go here, outside the service lock.
  // No stream draws with them: a stream marks its entry before it draws, and
  // marked entries are never taken.
}

void SyntheticEnvironmentServiceImpl::dropClientStateLeftUnstarted(std::uint64_t key,
                                                                    const std::shared_ptr<IClientState>& state) {
  std::shared_ptr<IClientState> dropped;
  {
    std::lock_guard lock(serviceMutex);
    auto found = clientStates.find(key);
    // A client that connected again since has a new state, and one whose
    // frame stream runs loses it when that stream ends.
    if (found == clientStates.end() || found->second.state != state || found->second.streaming) {
      return;
    }
    AMBREL_LOG_INFO("Client {} closed its eye-view stream before starting passthrough, dropping its state",
                    found->second.peer);
    dropped = std::move(found->second.state);
    clientStates.erase(found);
  }
  // Released here, outside the service lock, as at the time-out.
}

// One SendEyeViews stream. It looks for the client's state now and after each
// of the pauses (a wake-up from the service's one timer thread, so no thread
// waits for it), ends CANCELLED when none appeared, and otherwise hands every
// update to the state until the client ends its writes. The reactor deletes
// itself when gRPC is done with the call.
class SyntheticEnvironmentServiceImpl::EyeViewsReader final
    : public grpc::ServerReadReactor<kavren::UpdateEyeViewRequest> {
 public:
  EyeViewsReader(SyntheticEnvironmentServiceImpl& service, std::uint64_t key) : service_(service), key_(key) {
    lookUp();
  }

  void OnReadDone(bool ok) override {
    takeOver();
    if (!ok) {
      handOver();
      Finish(grpc::Status::OK);
      return;
    }
    // A state that went meanwhile (its stream ended, its client connected
    // again, its start time-out passed) takes no more views.
    if (std::shared_ptr<IClientState> state = state_.lock()) {
      state->setLatestEyeUpdateRequest(update_);
    }
    handOver();
    StartRead(&update_);
  }

  // A client that goes away while the stream waits ends the wait at once.
  // When the wake-up is already under way, the look-up it makes sees the flag.
  void OnCancel() override {
    takeOver();
    cancelled_ = true;
    const bool waiting = service_.timer.cancel(this);
    handOver();
    if (waiting) {
      Finish(grpc::Status::CANCELLED);
    }
  }

  // Runs after every other reaction. A client whose eye-view stream ends
  // (the runtime cancels it when it stops or destroys its passthrough) and
  // whose state no frame stream took has gone without streaming.
  void OnDone() override {
    takeOver();
    if (std::shared_ptr<IClientState> state = state_.lock()) {
      service_.dropClientStateLeftUnstarted(key_, state);
    }
    delete this;
  }

  // Called by the timer thread when a pause is over.
  void lookUp() {
    takeOver();
    if (!cancelled_) {
      std::shared_ptr<IClientState> state = service_.findClientState(key_);
      if (state) {
        state_ = state;
        handOver();
        StartRead(&update_);
        return;
      }
    }
    if (cancelled_ || pauses_ == kEyeViewLookupPauses) {
      handOver();
      Finish(grpc::Status::CANCELLED);
      return;
    }
    ++pauses_;
    handOver();
    // The last use of this object here: once scheduled, it may be cancelled
    // and deleted at any time.
    service_.timer.schedule(this, std::chrono::steady_clock::now() + kEyeViewLookupPause, [this] { lookUp(); });
  }

 private:
  // gRPC runs a reaction only after the StartRead or Finish that led to it,
  // and OnDone after every other reaction, but it keeps that order inside a
  // library that a thread checker cannot see into. Under ThreadSanitizer each
  // reaction marks where it takes the reactor over (acquire) and where it
  // hands it back to gRPC (release); elsewhere these do nothing.
  void takeOver() { threadCheckerAcquire(this); }
  void handOver() { threadCheckerRelease(this); }

  SyntheticEnvironmentServiceImpl& service_;
  const std::uint64_t key_;
  std::atomic<bool> cancelled_{false};
  int pauses_ = 0;
  // Not an owner: the views stream keeps no state, and no GPU resources, alive.
  std::weak_ptr<IClientState> state_;
  kavren::UpdateEyeViewRequest update_;
};

SyntheticEnvironmentServiceImpl::Timer::~Timer() { stop(); }

void SyntheticEnvironmentServiceImpl::Timer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void SyntheticEnvironmentServiceImpl::Timer::schedule(const void* owner, std::chrono::steady_clock::time_point when,
                                                      std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      return;  // the service is going away
    }
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { run(); });
    }
    due_.emplace(when, Wakeup{owner, std::move(callback)});
  }
  wake_.notify_one();
}

bool SyntheticEnvironmentServiceImpl::Timer::cancel(const void* owner) {
  std::lock_guard lock(mutex_);
  for (auto it = due_.begin(); it != due_.end(); ++it) {
    if (it->second.owner == owner) {
      due_.erase(it);
      return true;
    }
  }
  return false;
}

void SyntheticEnvironmentServiceImpl::Timer::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (due_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const auto next = due_.begin();
    // A copy: the entry may be cancelled while this thread waits.
    const std::chrono::steady_clock::time_point when = next->first;
    if (when > std::chrono::steady_clock::now()) {
      wake_.wait_until(lock, when);
      continue;
    }
    std::function<void()> callback = std::move(next->second.callback);
    due_.erase(next);
    // Run without the timer's lock: a callback may schedule or take other locks.
    lock.unlock();
    callback();
    lock.lock();
  }
}

grpc::ServerReadReactor<kavren::UpdateEyeViewRequest>* SyntheticEnvironmentServiceImpl::SendEyeViews(
    grpc::CallbackServerContext* context, google::protobuf::Empty*) {
  return new EyeViewsReader(*this, clientKey(*context));
}

}  // namespace ambrel
