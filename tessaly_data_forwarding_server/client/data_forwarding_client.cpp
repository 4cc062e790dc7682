/*
 * Receives device states over a gRPC stream and passes them to a callback, using two threads.
 * connect() is a separate call that only fetches the device description; start() opens the stream.
 * The listen thread reads messages, while the watch thread turns a lack of them into the paused
 * state. Clearing the connected flag ends both loops, and contextMutex guards the stop request and
 * the context pointer used for cancelling.
 */
#include "data_forwarding_client.h"

#include <google/protobuf/empty.pb.h>

#include <chrono>

namespace data_forwarding {

Client::Client(const std::string& target)
    : stub(dataforwarding::DataForwarding::NewStub(
          grpc::CreateChannel(target, grpc::InsecureChannelCredentials()))) {}

Client::~Client() { stopThreads(); }

bool Client::connect(DeviceDescription* description) {
  if (connected.load()) return false;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::microseconds(3'000'000));
  google::protobuf::Empty request;
  dataforwarding::ConnectionResponse response;
  const grpc::Status status = stub->Connect(&context, request, &response);
  if (!status.ok()) return false;
  description->interactionProfilePath = response.interactionprofilepath();
  for (const dataforwarding::InputComponent& component : response.inputcomponents()) {
    description->inputComponentPaths.push_back(component.path());
  }
  return true;
}

void Client::start(Callback newCallback) {
  // Joins the old threads first: assigning to a joinable std::thread terminates the program, and
  // the old listener may still be using the callback.
  disconnect();
  callback = std::move(newCallback);
  // The flags are set before the threads start, so that the watch thread
  // never finds the connection cleared before the listen thread ran.
  {
    std::lock_guard lock(contextMutex);
    stopRequested = false;
  }
  paused.store(false);
  dataReceived.store(false);
  connected.store(true);
  listenThread = std::thread([this] { listen(); });
  watchThread = std::thread([this] { watchConnectionStatus(); });
}

void Client::listen() {
  grpc::ClientContext context;
  {
    std::lock_guard lock(contextMutex);
    // A stop can arrive before the context is published, when there is nothing to cancel yet; this
    // test catches it.
    if (stopRequested) {
      connected.store(false);
      return;
    }
    streamContext = &context;
  }
  google::protobuf::Empty request;
  std::unique_ptr<grpc::ClientReader<dataforwarding::DeviceState>> reader = stub->Start(&context, request);
  dataforwarding::DeviceState message;
  while (true) {
    if (!reader->Read(&message)) {
      connected.store(false);
      break;
    }
    if (!connected.load()) break;
    dataReceived.store(true);
    DeviceState state;
    state.componentStates.assign(message.componentstates().begin(), message.componentstates().end());
    // Runs on the listen thread, so the callback must not call start() or disconnect(), which
    // would join that same thread.
    callback(state);
  }
  std::lock_guard lock(contextMutex);
  // Cleared under the lock before the local context is destroyed, so stopThreads() cannot cancel a
  // dead one.
  streamContext = nullptr;
  reader.reset();
}

void Client::watchConnectionStatus() {
  while (connected.load()) {
    // With a single message at 30 ms, the check near 100 ms clears paused and the one near 200 ms
    // sets it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (dataReceived.load()) {
      dataReceived.store(false);
      paused.store(false);
    } else {
      paused.store(true);
    }
  }
}

void Client::stopThreads() {
  connected.store(false);
  paused.store(false);
  {
    std::lock_guard lock(contextMutex);
    stopRequested = true;
    // Read() can block for as long as the server is silent; cancelling makes it return false so
    // that the join below can finish.
    if (streamContext != nullptr) streamContext->TryCancel();
  }
  if (listenThread.joinable()) listenThread.join();
  if (watchThread.joinable()) watchThread.join();
}

void Client::disconnect() { stopThreads(); }

bool Client::hasConnection() { return connected.load(); }

bool Client::isConnectionPaused() { return connected.load() && paused.load(); }

}  // namespace data_forwarding
