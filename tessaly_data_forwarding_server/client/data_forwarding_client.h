#pragma once

// The runtime's client of the headset's forwarding application: asks once for
// the description of the headset's controllers, then reads the stream of their
// states on a thread of its own and hands every state to a callback, while a
// second thread watches whether states keep arriving (paused after 100 ms
// without one).

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data_forwarding.grpc.pb.h"
#include "data_forwarding.pb.h"

namespace data_forwarding {

struct DeviceDescription {
  std::string interactionProfilePath;
  std::vector<std::string> inputComponentPaths;
};

struct DeviceState {
  std::vector<dataforwarding::DeviceComponentState> componentStates;
};

class Client {
 public:
  using Callback = std::function<void(const DeviceState&)>;

  // `target`: host and port, as "127.0.0.1:33796". Nothing is contacted here.
  explicit Client(const std::string& target);
  virtual ~Client();

  // The Connect call with a 3 s deadline; false when it failed or a stream is live.
  virtual bool connect(DeviceDescription* description);
  // Ends a previous stream, then reads the Start stream on the listen thread.
  virtual void start(Callback callback);
  // Cancels the stream and waits for both threads; returns promptly even while
  // the server is silent. No state is handed on after it.
  virtual void disconnect();
  virtual bool hasConnection();
  virtual bool isConnectionPaused();

 private:
  void listen();
  void watchConnectionStatus();
  void stopThreads();

  std::unique_ptr<dataforwarding::DataForwarding::Stub> stub;
  Callback callback;
  std::thread listenThread;
  std::thread watchThread;
  std::atomic<bool> connected{false};
  std::atomic<bool> paused{false};
  std::atomic<bool> dataReceived{false};
  // The context of the running Start call, so that disconnect can cancel it.
  std::mutex contextMutex;
  grpc::ClientContext* streamContext = nullptr;
  bool stopRequested = false;
};

}  // namespace data_forwarding
